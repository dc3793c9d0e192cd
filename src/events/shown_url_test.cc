#include "events/shown_url.h"

#include <gtest/gtest.h>

namespace captcha::events {
namespace {

TEST(ShownURL, LeavesOutUserInformationOfEachURL) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://alice:s3cret@127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://t0ken@nats.example:4222", "nats://nats.example:4222"},
      {"tls://alice:@nats.example", "tls://nats.example"},
      {"alice:s3cret@127.0.0.1:4222", "127.0.0.1:4222"},
      {"nats://a:p@h1:4222, nats://h2:4222 ,tls://t@h3",
       "nats://h1:4222, nats://h2:4222 ,tls://h3"},
      {" nats://a:b@h1", " nats://h1"},
      {"  a:b@h1,", "  h1,"},
      // A secret that holds "@" or "/" is left out whole.
      {"nats://alice:p@ss/w@rd@h:4222", "nats://h:4222"},
      {"nats://[::1]:4222", "nats://[::1]:4222"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shownURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace captcha::events
