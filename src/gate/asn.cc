#include "gate/asn.h"

#include <cstdlib>

#include "asndb/maxmind.h"
#include "gate/client_ip.h"
#include "log/log.h"

namespace captcha::gate {

namespace {

// The filter of one request: lookups on the table current when it arrived.
class RequestFilter final : public AsnFilter {
 public:
  RequestFilter(const asndb::IgnoreSet& ignored, const asndb::ASNDB& db)
      : ignored_(ignored), db_(db), table_(db.Current()) {}
  bool passOver(const net::Address& candidate) const override {
    return asndb::isIgnored(ignored_, db_, table_, candidate);
  }

 private:
  const asndb::IgnoreSet& ignored_;
  const asndb::ASNDB& db_;
  const std::shared_ptr<const asndb::Table> table_;
};

}  // namespace

std::string asnDownloadBase() {
  const char* v = std::getenv("ASN_DOWNLOAD_URL");
  if (v && *v) return v;
  return "https://geolite.maxmind.com/download/geoip/database";
}

std::expected<std::unique_ptr<AsnFiltering>, std::string> AsnFiltering::Start(
    asndb::IgnoreSet ignored, std::string base, http::HttpClient& client,
    std::chrono::milliseconds refresh_every) {
  asndb::Fetch fetch = [&client](const std::string& url)
      -> std::expected<asndb::FetchAnswer, std::string> {
    http::ClientRequest request;
    request.url = url;
    request.connect_timeout = std::chrono::seconds(10);
    request.timeout = std::chrono::minutes(10);
    request.max_body = std::size_t{1} << 30;
    auto answer = client.fetchSync(std::move(request));
    if (!answer) return std::unexpected(answer.error());
    return asndb::FetchAnswer{answer->status, std::move(answer->body)};
  };
  log::Printf("loading the ASN database from {}\n", base);
  auto db = asndb::New(base, fetch);
  if (!db) return std::unexpected("failed to load ASN DB: " + db.error() + "\n");
  log::Printf("ASN database loaded: {} networks\n", (*db)->Size());
  return std::unique_ptr<AsnFiltering>(new AsnFiltering(std::move(ignored), std::move(base),
                                                        std::move(fetch), std::move(*db),
                                                        refresh_every));
}

AsnFiltering::AsnFiltering(asndb::IgnoreSet ignored, std::string base, asndb::Fetch fetch,
                           std::unique_ptr<asndb::ASNDB> db, std::chrono::milliseconds refresh_every)
    : ignored_(std::move(ignored)),
      base_(std::move(base)),
      fetch_(std::move(fetch)),
      db_(std::move(db)),
      refresh_every_(refresh_every) {
  refresher_ = std::thread([this] { refreshLoop(); });
}

AsnFiltering::~AsnFiltering() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  refresher_.join();
}

void AsnFiltering::refreshLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, refresh_every_, [this] { return stopping_; })) return;
    lock.unlock();
    auto refreshed = asndb::Refresh(*db_, base_, fetch_);
    if (!refreshed) {
      log::Printf("ASN database refresh failed, keeping the current table: {}\n", refreshed.error());
    } else if (*refreshed) {
      log::Printf("ASN database refreshed: {} networks\n", db_->Size());
    }
    lock.lock();
  }
}

http::Middleware AsnFiltering::middleware() const {
  return [this](http::Exchange& x) {
    x.set(kAsnContextKey,
          std::shared_ptr<const AsnFilter>(std::make_shared<RequestFilter>(ignored_, *db_)));
  };
}

}  // namespace captcha::gate
