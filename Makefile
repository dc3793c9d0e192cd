# The two commands that matter: `make run` and `make test`.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= 2

.PHONY: setup configure build run test bench fuzz soak package clean

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

configure: setup $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Starts the service on the shipped example site at 127.0.0.1:8080. The
# reCAPTCHA secret defaults to Google's published test secret (every answer
# passes); production needs the operator's own keys.
run: build
	RECAPTCHA_SECRET="$${RECAPTCHA_SECRET-6LeIxAcTAAAAAGG-vFI1TnRWxMZNFuojJ4WifJWe}" \
	  $(BUILD)/captcha -base-dir site -listen 127.0.0.1 -port 8080

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	bench/run

clean:
	rm -rf $(BUILD)
