# The two commands that matter: `make run` and `make test`.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= 2

.PHONY: setup configure build run test test-asan test-tsan bench fuzz soak package clean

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
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target captcha
	RECAPTCHA_SECRET="$${RECAPTCHA_SECRET-6LeIxAcTAAAAAGG-vFI1TnRWxMZNFuojJ4WifJWe}" \
	  $(BUILD)/captcha -base-dir site -listen 127.0.0.1 -port 8080

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCAPTCHA_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	scripts/sanitized-ctest build-asan -j $(JOBS) --timeout 600 -LE browser

# The tests that exercise concurrency under ThreadSanitizer: the server and
# the HTTP client end to end, NATS supervision, the ASN refresh, templates.
test-tsan: setup
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAPTCHA_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	scripts/sanitized-ctest build-tsan -j $(JOBS) --timeout 600 \
	  -R '^(Routes|Static|Solve|Page|Nats|Asn|Hostile|ErrorHandOver|ASNDBTest|RefreshTest|Registry|Tmpl)'

bench: build
	bench/run

# Every libFuzzer target for FUZZ_SECONDS (default 60) seconds, one after
# another, in build-fuzz (clang-19, ASan and UBSan); fails on any finding.
fuzz: setup
	scripts/fuzz

# A bounded soak test (a few minutes; not part of make test).
soak: build
	scripts/soak

# A Debian package with the binary, the example site and the systemd unit.
package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
