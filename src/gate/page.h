// The challenge page: GET <prefix>/ with the page the visitor asked for in
// "r", and the logos it shows.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "gate/app.h"
#include "http/router.h"

namespace captcha::gate {

/// The logo names: the base names of <assets>/logos/*.png with every ".png"
/// removed, in byte order of those names. A missing or unreadable directory gives
/// none; a malformed pattern gives the fatal text "Failed to scan logos in
/// <pattern>: <error>\n".
std::expected<std::vector<std::string>, std::string> loadLogoNames(const std::string& assets_dir);

/// The first logo name that occurs in `website` (byte for byte), else
/// "quorvane".
std::string logoName(const std::vector<std::string>& names, std::string_view website);

/// The host of r without a numeric port and without IPv6 brackets, case
/// kept; "" when r is empty, has no host or does not parse (which logs
/// "Failed to parse URI <r>: <error>\n").
std::string websiteOf(std::string_view r);

/// Publishes the "index" event and renders the page "index/index" with the
/// ten keys of the page data.
http::Task index(const App& app, http::Exchange& exchange);

}  // namespace captcha::gate
