// ASN filtering of header candidates: the database is imported once at
// start-up, shared by every request, and refreshed in the background; a
// failed refresh keeps the current table.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "asndb/asndb.h"
#include "asndb/ignore.h"
#include "http/client.h"
#include "http/engine.h"

namespace captcha::gate {

class AsnFiltering {
 public:
  /// Imports the database from `base` (through `client`, which must be
  /// driven by running event loops) and starts the refresh task, which
  /// checks the checksum text every `refresh_every` and imports again only
  /// when it changed. Error: "failed to load ASN DB: <error>\n".
  static std::expected<std::unique_ptr<AsnFiltering>, std::string> Start(
      asndb::IgnoreSet ignored, std::string base, http::HttpClient& client,
      std::chrono::milliseconds refresh_every);
  /// Stops and joins the refresh task.
  ~AsnFiltering();

  /// The ASN middleware: gives each request the filter over the table that
  /// is current when the request arrives.
  http::Middleware middleware() const;

  const asndb::ASNDB& database() const { return *db_; }

 private:
  AsnFiltering(asndb::IgnoreSet ignored, std::string base, asndb::Fetch fetch,
               std::unique_ptr<asndb::ASNDB> db, std::chrono::milliseconds refresh_every);
  void refreshLoop();

  // Constant after construction.
  const asndb::IgnoreSet ignored_;
  const std::string base_;
  const asndb::Fetch fetch_;
  const std::unique_ptr<asndb::ASNDB> db_;  // swaps its table itself
  const std::chrono::milliseconds refresh_every_;

  std::mutex mutex_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread refresher_;
};

/// The download base: the setting ASN_DOWNLOAD_URL, or the historical home
/// of the GeoLite2 files.
std::string asnDownloadBase();

}  // namespace captcha::gate
