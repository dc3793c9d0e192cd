/*
 * Serializes a CaptchaLog into its fixed JSON wire form by appending the keys in order, strings
 * through appendJSONString and integers as bare decimals; encodeEvent wraps this in a new string.
 */
#include "events/captcha_log.h"

#include <charconv>

#include "log/json.h"

namespace captcha::events {

namespace {

void appendInt(std::string& out, std::int64_t v) {
  // 24 bytes hold the 20 characters of the int64 minimum, so the conversion always fits.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

void appendEventJSON(std::string& out, const CaptchaLog& record) {
  out.append("{\"ip\":");
  appendJSONString(out, record.IP);
  out.append(",\"expires\":");
  appendInt(out, record.ExpiresAt);
  out.append(",\"created\":");
  appendInt(out, record.CreatedAt);
  out.append(",\"status\":");
  appendJSONString(out, record.Status);
  out.append(",\"url\":");
  appendJSONString(out, record.URL);
  out.push_back('}');
}

std::string encodeEvent(const CaptchaLog& record) {
  std::string out;
  out.reserve(64 + record.IP.size() + record.Status.size() + record.URL.size());
  appendEventJSON(out, record);
  return out;
}

}  // namespace captcha::events
