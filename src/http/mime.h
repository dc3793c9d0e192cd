// Content types of static files: by file extension, else sniffed from the
// first bytes.
#pragma once

#include <string_view>

namespace captcha::http {

/// The content type for a file extension such as ".css" (case-insensitive),
/// or "" when unknown.
std::string_view typeByExtension(std::string_view ext);

/// The content type of data by its first (up to 512) bytes: HTML, XML,
/// PDF, common image, font, archive and media signatures, else
/// "text/plain; charset=utf-8" for text and "application/octet-stream".
std::string_view sniffContentType(std::string_view data);

}  // namespace captcha::http
