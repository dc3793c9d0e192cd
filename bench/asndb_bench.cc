// ASN table benchmarks on a GeoLite2-shaped archive written by build/asngen.
//
//   build/bench/asndb_bench [benchmark flags]
//
// The archive is taken from $ASNGEN_DIR, or written by ../asngen (next to
// this program's folder) into a temporary folder. Before the benchmarks it
// prints the table's memory: the growth of the resident set across one
// import, and the bytes per network the table holds beyond organisation
// names. The import downloads both files from a loopback HTTP server started
// here; "unzip -p" of the same archive runs in the same process for the
// ratio. At the end it prints the ratios the targets are stated in.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include "asndb/asndb.h"
#include "asndb/maxmind.h"

namespace {

namespace asndb = captcha::asndb;
namespace net = captcha::net;
namespace fs = std::filesystem;

// Reads the whole file in binary. A missing or unreadable file gives an empty string, because the
// failed stream yields no characters.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A minimal HTTP/1.0 file server on 127.0.0.1: GET path -> body, else 404.
class LoopbackServer {
 public:
  // The zeroed sin_port asks the kernel for any free loopback port, and getsockname reads the
  // chosen one back into port_. A bind or listen failure ends the process. The serving thread
  // starts last, once fd_ and port_ are set.
  explicit LoopbackServer(std::map<std::string, std::string> files) : files_(std::move(files)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) {
      std::perror("loopback server");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // run() checks stop_ only between 100 ms polls, so the join can wait up to that long. The
  // listening socket is closed only after the thread has finished.
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/geoip", port_); }
  int port() const { return port_; }

 private:
  // Serves one connection at a time. It reads until the blank line that ends the headers and takes
  // the text between the first two spaces as the path. For example, "GET
  // /geoip/GeoLite2-ASN-CSV.zip HTTP/1.0" gives "/geoip/GeoLite2-ASN-CSV.zip". It then answers
  // with the mapped body or notFound_ and closes. The poll timeout is what lets the loop see
  // stop_.
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const std::size_t sp = request.find(' '), sp2 = request.find(' ', sp + 1);
      const std::string path = request.substr(sp + 1, sp2 - sp - 1);
      const auto it = files_.find(path);
      const std::string& body = it != files_.end() ? it->second : notFound_;
      // Content-Length is the body size in bytes, and the status line carries 200 only when the
      // path is a key of files_.
      const std::string head =
          fmt::format("HTTP/1.0 {}\r\nContent-Length: {}\r\n\r\n",
                      it != files_.end() ? "200 OK" : "404 Not Found", body.size());
      sendAll(c, head);
      sendAll(c, body);
      close(c);
    }
  }
  // Loops because send may write only part of the text. MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE, and any error or zero-byte send drops the rest.
  static void sendAll(int c, std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Keys are request paths exactly as they appear in the request line, including the "/geoip"
  // prefix that base() adds.
  std::map<std::string, std::string> files_;
  std::string notFound_ = "404 page not found";
  int fd_ = -1, port_ = 0;
  // Set by the thread that runs the destructor and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The fetch of the import, over a plain socket (stands in for the service's
// HTTP client, which is asynchronous and lives elsewhere).
asndb::Fetch loopbackFetch(int port) {
  // Accepts only URLs on this port's loopback origin, and the rest of the URL becomes the request
  // target. The reply is read whole until the server closes. The status is then the number at
  // offset 9, just past "HTTP/1.0 ", and the body is everything after the first blank line.
  return [port](const std::string& url) -> std::expected<asndb::FetchAnswer, std::string> {
    const std::string prefix = fmt::format("http://127.0.0.1:{}", port);
    if (!url.starts_with(prefix)) return std::unexpected("unexpected URL " + url);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return std::unexpected(std::string("connect: ") + std::strerror(errno));
    }
    const std::string req =
        fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", url.substr(prefix.size()));
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string all;
    // 8 MiB is reserved up front so that an archive-sized reply rarely makes the buffer grow.
    all.reserve(1 << 23);
    char buf[1 << 16];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      all.append(buf, static_cast<std::size_t>(n));
    close(fd);
    const std::size_t end = all.find("\r\n\r\n");
    // At least 12 bytes are needed so that the three status digits at offsets 9 to 11 exist.
    if (end == std::string::npos || all.size() < 12)
      return std::unexpected(std::string("bad answer"));
    asndb::FetchAnswer answer;
    answer.status = std::atoi(all.c_str() + 9);
    answer.body = all.substr(end + 4);
    return answer;
  };
}

// Shared state that setUp builds once before any benchmark runs and that every benchmark reads.
// The global pointer is never deleted.
struct World {
  fs::path dir;
  bool own_dir = false;  // written here: removed at the end
  std::unique_ptr<LoopbackServer> server;
  asndb::Fetch fetch;
  std::unique_ptr<asndb::ASNDB> db;
  std::vector<net::Address> probes;  // random lookup addresses
  // Upper ends of all networks, in the order Each visits them, both as raw bytes and as big-endian
  // 128-bit integers. The lower_bound baselines need this order to be ascending.
  std::vector<std::array<std::uint8_t, 16>> byteKeys;
  std::vector<unsigned __int128> wideKeys;
};
World* world = nullptr;

// Returns the VmRSS value, which the kernel gives in KiB. For "VmRSS:   123456 kB", stol skips the
// blanks and stops at the space, giving 123456. If the line is absent the result is 0.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// own is set only when a temporary folder is made here, so main removes only what this program
// wrote. asngen is looked for one folder above this executable's folder, so
// build/bench/asndb_bench finds build/asngen. Its output goes to stderr, and any failure exits.
fs::path archiveDir(bool& own) {
  if (const char* d = std::getenv("ASNGEN_DIR")) return d;
  own = true;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path tool = self.parent_path().parent_path() / "asngen";
  char tmpl[] = "/tmp/asndb-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::exit(1);
  const std::string cmd = fmt::format("'{}' '{}' >&2", tool.string(), tmpl);
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "asndb_bench: {} failed; set ASNGEN_DIR\n", cmd);
    std::exit(1);
  }
  return tmpl;
}

// Must run after benchmark::Initialize and before any benchmark, since every benchmark reads
// world.
void setUp() {
  world = new World;
  world->dir = archiveDir(world->own_dir);
  world->server = std::make_unique<LoopbackServer>(std::map<std::string, std::string>{
      {"/geoip/GeoLite2-ASN-CSV.zip", readFile(world->dir / "GeoLite2-ASN-CSV.zip")},
      {"/geoip/GeoLite2-ASN-CSV.zip.md5", readFile(world->dir / "GeoLite2-ASN-CSV.zip.md5")},
  });
  world->fetch = loopbackFetch(world->server->port());

  // Memory: resident set before and after one import (freed heap returned
  // first), against what the table says it holds.
  malloc_trim(0);
  // The heap is trimmed before each reading so that the RSS growth reflects only what the import
  // keeps. For example, 60000 KiB of growth over 500000 networks prints 60000 * 1024 / 500000 =
  // 122.9 bytes per network.
  const long before = rssKiB();
  auto table = asndb::FromMaxMind(world->server->base(), world->fetch);
  if (!table) {
    fmt::print(stderr, "import failed: {}\n", table.error());
    std::exit(1);
  }
  malloc_trim(0);
  const long after = rssKiB();
  // held and names come from the table's own accounting. held minus names, divided by the network
  // count, is the figure printed as "beyond organisation names".
  const double n = static_cast<double>((*table)->Size());
  const double held = static_cast<double>((*table)->MemoryUsage());
  const double names = static_cast<double>((*table)->OrganizationBytes());
  fmt::print("networks: {}\n", (*table)->Size());
  fmt::print("RSS before import {} KiB, after {} KiB: {:.1f} bytes per network\n", before, after,
             static_cast<double>(after - before) * 1024 / n);
  fmt::print(
      "table holds {:.1f} MB: {:.1f} bytes per network, {:.1f} beyond organisation names ({:.1f} "
      "MB)\n",
      held / 1e6, held / n, (held - names) / n, names / 1e6);

  world->db = std::make_unique<asndb::ASNDB>(std::move(*table));
  // The callback returns true on every record, so the whole table is visited.
  world->db->Each([](const asndb::ASN& r) {
    const net::Address to = r.To();
    const auto& b = to.bytes();
    std::array<std::uint8_t, 16> k;
    std::copy(b.begin(), b.end(), k.begin());
    world->byteKeys.push_back(k);
    unsigned __int128 w = 0;
    for (std::uint8_t x : b) w = (w << 8) | x;
    world->wideKeys.push_back(w);
    return true;
  });
  // Lookups as a service sees them: mostly IPv4, some IPv6 in 2000::/3.
  std::mt19937_64 rng(3);
  // There are 2^20 probes because the benchmarks index them with i & (size - 1). That mask reaches
  // every probe only while the count is a power of two.
  for (int i = 0; i < (1 << 20); ++i) {
    net::Address::Bytes b{};
    if (rng() % 5 != 0) {
      b[10] = b[11] = 0xff;
      const auto v = static_cast<std::uint32_t>(rng());
      for (int k = 0; k < 4; ++k) b[12 + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
    } else {
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      b[0] = static_cast<std::uint8_t>(0x20 + rng() % 12);
    }
    world->probes.push_back(net::Address::FromBytes(b));
  }
}

// Gives b minus a in seconds. A negative nanosecond part is absorbed by the sum: 1.9 s to 2.1 s
// gives 1 + (-0.8) = 0.2.
double seconds(const timespec& a, const timespec& b) {
  return static_cast<double>(b.tv_sec - a.tv_sec) +
         static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

// Cumulative user plus system CPU time of waited-for children. Callers take the difference around
// a single system() call.
double childCPU() {
  rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Import and "unzip -p" alternated round by round, so that a busy machine
// weighs on both alike; wall time and CPU time (this process for the
// import, the child for unzip), medians of the rounds.
void compareImportWithUnzip(int rounds) {
  const std::string cmd =
      fmt::format("unzip -p '{}' > /dev/null", (world->dir / "GeoLite2-ASN-CSV.zip").string());
  std::vector<double> wallImport, wallUnzip, cpuImport, cpuUnzip;
  // Each round times the import first and unzip second, each with its own clock readings.
  for (int r = 0; r < rounds; ++r) {
    timespec w0, w1, c0, c1;
    clock_gettime(CLOCK_MONOTONIC, &w0);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    auto t = asndb::FromMaxMind(world->server->base(), world->fetch);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    clock_gettime(CLOCK_MONOTONIC, &w1);
    if (!t) std::exit(1);
    // The table is freed before unzip runs, so the import's memory is not held during the other
    // half of the round.
    t->reset();
    wallImport.push_back(seconds(w0, w1));
    cpuImport.push_back(seconds(c0, c1));
    const double before = childCPU();
    clock_gettime(CLOCK_MONOTONIC, &w0);
    if (std::system(cmd.c_str()) != 0) std::exit(1);
    clock_gettime(CLOCK_MONOTONIC, &w1);
    wallUnzip.push_back(seconds(w0, w1));
    cpuUnzip.push_back(childCPU() - before);
  }
  // Upper median: with 7 rounds it is index 3 of the sorted times, and with an even count it is
  // the larger of the middle two. main never calls this with zero rounds, so the vector is never
  // empty.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  fmt::print(
      "import vs unzip -p, {} alternating rounds (medians): wall {:.0f} ms / {:.0f} ms = {:.2f}; "
      "CPU {:.0f} ms / {:.0f} ms = {:.2f}\n",
      rounds, median(wallImport) * 1e3, median(wallUnzip) * 1e3,
      median(wallImport) / median(wallUnzip), median(cpuImport) * 1e3, median(cpuUnzip) * 1e3,
      median(cpuImport) / median(cpuUnzip));
}

// Fixed at 5 iterations of real time, since each iteration is a full download and parse through
// the loopback server.
void BM_Import(benchmark::State& state) {
  for (auto _ : state) {
    auto t = asndb::FromMaxMind(world->server->base(), world->fetch);
    if (!t) state.SkipWithError(t.error().c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_UnzipToDevNull(benchmark::State& state) {
  const std::string cmd =
      fmt::format("unzip -p '{}' > /dev/null", (world->dir / "GeoLite2-ASN-CSV.zip").string());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("unzip failed");
  }
}
BENCHMARK(BM_UnzipToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// i keeps growing, and the mask wraps it to 0 to 2^20-1, which avoids a division per lookup.
void BM_Lookup(benchmark::State& state) {
  const auto& probes = world->probes;
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = world->db->Lookup(probes[i++ & (probes.size() - 1)]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Lookup);

// The current table is taken once, outside the loop, so each timed step is a lookup against a held
// snapshot.
void BM_LookupOnSnapshot(benchmark::State& state) {
  const auto& probes = world->probes;
  const auto table = world->db->Current();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = world->db->Lookup(table, probes[i++ & (probes.size() - 1)]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LookupOnSnapshot);

// Copies each probe into a 16-byte array and compares with memcmp. This is the plain byte-order
// baseline for Lookup.
void BM_LowerBoundBytes(benchmark::State& state) {
  const auto& probes = world->probes;
  const auto& keys = world->byteKeys;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& b = probes[i++ & (probes.size() - 1)].bytes();
    std::array<std::uint8_t, 16> k;
    std::copy(b.begin(), b.end(), k.begin());
    auto it = std::lower_bound(keys.begin(), keys.end(), k, [](const auto& x, const auto& y) {
      return std::memcmp(x.data(), y.data(), 16) < 0;
    });
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_LowerBoundBytes);

// The probe is folded into a 128-bit integer inside the timed loop, so the baseline includes that
// conversion.
void BM_LowerBoundWide(benchmark::State& state) {
  const auto& probes = world->probes;
  const auto& keys = world->wideKeys;
  std::size_t i = 0;
  for (auto _ : state) {
    unsigned __int128 w = 0;
    for (std::uint8_t x : probes[i++ & (probes.size() - 1)].bytes()) w = (w << 8) | x;
    auto it = std::lower_bound(keys.begin(), keys.end(), w);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_LowerBoundWide);

// The client address value on the request path, next to the C library's
// parser and printer of the same texts.
const char* const kTexts[] = {"203.0.113.9",         "198.51.100.254",    "2001:db8::1",
                              "2a02:26f0:1c0:3::7c", "::ffff:192.0.2.33", "fe80::1:2:3:4"};

// Cycles through the six texts of kTexts in order, IPv4 and IPv6 alike.
void BM_AddressParse(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto a = net::Address::Parse(kTexts[i++ % std::size(kTexts)]);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_AddressParse);

// Picks the family the way the texts are written: a colon means IPv6.
void BM_InetPton(benchmark::State& state) {
  std::size_t i = 0;
  unsigned char out[16];
  for (auto _ : state) {
    const char* t = kTexts[i++ % std::size(kTexts)];
    const bool v6 = std::strchr(t, ':') != nullptr;
    benchmark::DoNotOptimize(inet_pton(v6 ? AF_INET6 : AF_INET, t, out));
  }
}
BENCHMARK(BM_InetPton);

// The texts are parsed once, outside the loop, and dereferenced directly, so every entry of kTexts
// must parse. ClobberMemory makes the written buffer count as used.
void BM_AddressFormat(benchmark::State& state) {
  std::vector<net::Address> as;
  for (const char* t : kTexts) as.push_back(*net::Address::Parse(t));
  std::size_t i = 0;
  char buf[net::Address::kMaxTextSize];
  for (auto _ : state) {
    benchmark::DoNotOptimize(as[i++ % as.size()].Format(buf));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AddressFormat);

// IPv4 addresses are held IPv4-mapped, so inet_ntop is given only their last four bytes.
void BM_InetNtop(benchmark::State& state) {
  std::vector<net::Address> as;
  for (const char* t : kTexts) as.push_back(*net::Address::Parse(t));
  std::size_t i = 0;
  char buf[INET6_ADDRSTRLEN];
  for (auto _ : state) {
    const net::Address& a = as[i++ % as.size()];
    benchmark::DoNotOptimize(a.Is4() ? inet_ntop(AF_INET, a.bytes().data() + 12, buf, sizeof buf)
                                     : inet_ntop(AF_INET6, a.bytes().data(), buf, sizeof buf));
  }
}
BENCHMARK(BM_InetNtop);

// Collects real times to print the ratios the targets are stated in.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Records only per-iteration runs, not aggregates, keyed by function name. A later run with the
  // same name overwrites the earlier one. The times are in each benchmark's own unit, so only
  // pairs that share a unit give meaningful ratios.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration)
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // A pair is printed only if both of its benchmarks ran, so a filter that selects just one prints
  // nothing for that pair. For example, 40 ms of import over 20 ms of unzip prints 2.00.
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto ratio = [&](const char* a, const char* b) {
      if (times_.count(a) && times_.count(b))
        fmt::print("{} / {} = {:.2f}\n", a, b, times_[a] / times_[b]);
    };
    ratio("BM_Import", "BM_UnzipToDevNull");
    ratio("BM_Lookup", "BM_LowerBoundBytes");
    ratio("BM_Lookup", "BM_LowerBoundWide");
    ratio("BM_LookupOnSnapshot", "BM_LowerBoundBytes");
    ratio("BM_LookupOnSnapshot", "BM_LowerBoundWide");
    ratio("BM_AddressParse", "BM_InetPton");
    ratio("BM_AddressFormat", "BM_InetNtop");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// Benchmark flags are consumed before setUp runs. If ASNDB_BENCH_ROUNDS is unset, the comparison
// uses 7 rounds. If it is zero, negative or not a number, atoi gives a value of 0 or less and the
// comparison is skipped.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setUp();
  if (std::getenv("ASNDB_BENCH_ROUNDS") == nullptr ||
      std::atoi(std::getenv("ASNDB_BENCH_ROUNDS")) > 0) {
    const char* rounds = std::getenv("ASNDB_BENCH_ROUNDS");
    compareImportWithUnzip(rounds ? std::atoi(rounds) : 7);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The server thread is stopped before the temporary folder is removed. The table and world live
  // on until the process exits.
  world->server.reset();
  if (world->own_dir) fs::remove_all(world->dir);
  return 0;
}
