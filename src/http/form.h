// Form bodies: application/x-www-form-urlencoded and multipart/form-data.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "net/escape.h"

namespace captcha::http {

/// A media type with its parameters: type lower-cased, parameter names
/// lower-cased, quoted values unquoted.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
std::optional<MediaType> parseMediaType(std::string_view value);

/// The form values of a POST, PUT or PATCH body, by its Content-Type:
/// URL-encoded bodies are decoded like a query, multipart bodies give their
/// parts without a file name. Anything else (or a malformed body) gives no
/// values. Files in multipart bodies are skipped.
net::Values parseFormBody(const Request& request);

/// The non-file parts of a multipart/form-data body. nullopt when the body
/// is malformed (missing boundary, unterminated part).
std::optional<net::Values> parseMultipart(std::string_view body, std::string_view boundary);

}  // namespace captcha::http
