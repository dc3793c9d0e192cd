// captcha: the human-check gate. This file holds the start-up sequence and
// nothing else.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/flags.h"
#include "http/engine.h"
#include "http/server.h"
#include "log/log.h"

extern char** environ;

namespace {

using namespace captcha;

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string program = argc > 0 ? argv[0] : "captcha";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);

  auto resolved = config::resolveOptions(args, env);
  if (!resolved) {
    std::string text;
    if (!resolved.error().message.empty()) text = resolved.error().message + "\n";
    text += config::usageText(program);
    writeAll(STDERR_FILENO, text);
    return 2;
  }
  const config::Options& options = *resolved;
  log::SetTrace(options.trace);

  if (options.version) {
    writeAll(STDOUT_FILENO, config::versionBanner());
    return 0;
  }

  // One event loop per core, each run by its own thread.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<boost::asio::io_context*> workers;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<boost::asio::io_context>(1));
    workers.push_back(loops.back().get());
  }
  boost::asio::io_context& io = *workers.front();

  http::Engine engine([](std::string_view line) { writeAll(STDOUT_FILENO, line); });

  http::Group group(engine, options.url_prefix);
  group.Static("/assets", options.assets_dir);
  group.GET("/", [](http::Exchange& x) -> http::Task {
    x.response.headers.set("Content-Type", "text/plain; charset=utf-8");
    x.response.body = "captcha\n";
    co_return;
  });
  group.POST("/ok", [](http::Exchange& x) -> http::Task {
    http::renderJSON(x.response, 200, {{"status", "error"}, {"message", "not ready"}});
    co_return;
  });

  auto server = http::Server::listen(workers, options.listen + ":" + options.port, engine);
  if (!server) {
    log::Printf("{}\n", server.error());
    return 1;
  }
  log::Printf("Listening and serving HTTP on {}\n", (*server)->localAddress());
  (*server)->start([&io](std::string error) {
    log::Printf("http: the listener failed: {}\n", error);
    std::_Exit(1);
  });

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) {
    pool.emplace_back([loop = workers[i]] {
      auto guard = boost::asio::make_work_guard(*loop);
      loop->run();
    });
  }
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
