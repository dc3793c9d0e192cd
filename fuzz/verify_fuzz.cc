// libFuzzer target for the verification answer decoding: judgeVerification
// on arbitrary bodies gives one of its three verdicts, and agrees with a
// plain reading of the body whenever the body is one complete JSON value.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>

#include "fuzz_util.h"
#include "gate/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = captcha::fuzz::text(data, size);
  const std::string verdict = captcha::gate::judgeVerification(body);
  FUZZ_CHECK(verdict.empty() || verdict == "json error" || verdict == "recaptcha no success");

  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(body, ec);
  if (!ec) {
    std::string want;
    if (v.is_null()) {
      want = "recaptcha no success";
    } else if (!v.is_object()) {
      want = "json error";
    } else {
      const boost::json::value* s = v.as_object().if_contains("success");
      want = s != nullptr && s->is_bool() && s->get_bool() ? "" : "recaptcha no success";
    }
    FUZZ_CHECK(verdict == want);
  }
  // Whatever follows a complete answer is not read.
  if (verdict.empty()) {
    FUZZ_CHECK(captcha::gate::judgeVerification(std::string(body) + "}garbage") == "");
  }
  return 0;
}
