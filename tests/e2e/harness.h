// Shared fixtures of the end-to-end tests: start the real captcha binary on
// a free loopback port with its own base directory, talk raw HTTP to it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace captcha::e2e {

/// A child process with its standard output and error captured to files.
class Process {
 public:
  /// Starts `argv[0]` with `argv` in a clean environment (PATH, HOME, TZ)
  /// plus `env` ("NAME=value"), so the machine's variables never leak in.
  Process(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  /// Waits for the exit (at most `limit`); the exit status, or nullopt on
  /// time-out or death by a signal.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void kill();
  bool running();
  int pid() const { return pid_; }

  std::string out() const;  // everything written to standard output so far
  std::string err() const;

  /// Waits until standard error holds `text`; false on time-out.
  bool waitForErr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool waitForOut(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int pid_ = -1;
  std::filesystem::path dir_;
};

/// A temporary directory removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  /// Writes `content` to path()/relative, creating parent directories.
  void write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // case-insensitive, first, "" if absent
  std::vector<std::string> headerValues(const std::string& name) const;
};

/// Sends `raw` to host:port and reads until the peer closes (or `limit`).
std::string exchangeRaw(int port, const std::string& raw, const std::string& host = "127.0.0.1",
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

/// Parses one HTTP/1.1 response from the front of `raw` (Content-Length
/// framed, or to the end); `rest` gets what follows it.
std::optional<Response> parseResponse(const std::string& raw, bool head = false,
                                      std::string* rest = nullptr);

/// One request with "Connection: close": method, target, extra header lines.
Response request(int port, const std::string& method, const std::string& target,
                 const std::vector<std::string>& headers = {}, const std::string& body = "");

/// A running captcha service on a free loopback port.
class Service {
 public:
  /// Starts build/captcha with `-listen 127.0.0.1 -port ""` plus `args` and
  /// waits until it listens.
  explicit Service(std::vector<std::string> args, std::vector<std::string> env = {});
  int port() const { return port_; }
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

std::string binary();  // path of build/captcha
std::string sourceDir();

/// Runs build/captcha to its end and returns {status, stdout, stderr}.
struct Outcome {
  std::optional<int> status;
  std::string out, err;
};
Outcome runCaptcha(std::vector<std::string> args, std::vector<std::string> env = {});

}  // namespace captcha::e2e
