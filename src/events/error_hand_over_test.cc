/*
 * Tests ErrorHandOver's delivery rules (order, dropping during a reconnect, the capacity limit,
 * Close) and the identity rules of NatsError. Failures carry the address of a local int as their
 * via pointer, so the tests compare origins by address.
 */
#include "events/error_hand_over.h"

#include <gtest/gtest.h>

#include <thread>

namespace captcha::events {
namespace {

PublishFailure failure(NatsError e, int* origin) {
  // The no-op deleter leaves the int alone; the shared_ptr only carries its address.
  return {std::move(e), std::shared_ptr<const void>(origin, [](const void*) {})};
}

TEST(ErrorHandOver, ReachesTheWatchdogInOrderWhileItIsNotReconnecting) {
  ErrorHandOver q;
  int conn = 0;
  NatsError write_error = NatsError::Make("nats: write failed");
  EXPECT_TRUE(q.Offer(failure(NatsError::FromStatus(NATS_INVALID_SUBJECT), &conn)));
  EXPECT_TRUE(q.Offer(failure(write_error, &conn)));
  EXPECT_TRUE(q.Offer(failure(NatsError::ConnectionClosed(), &conn)));

  auto a = q.Take();
  auto b = q.Take();
  auto c = q.Take();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->error.text(), "nats: invalid subject");
  EXPECT_TRUE(b->error == write_error);
  EXPECT_TRUE(c->error.isConnectionClosed());
  EXPECT_EQ(c->via.get(), &conn);
}

TEST(ErrorHandOver, WhileReconnectingDropsErrorsButKeepsTheLatestClosedOne) {
  ErrorHandOver q;
  int old_conn = 0, new_conn = 0;
  q.BeginReconnect();
  // While reconnecting, a plain error is dropped and a closed one is kept aside, yet Offer reports
  // false for both.
  EXPECT_FALSE(q.Offer(failure(NatsError::FromStatus(NATS_MAX_PAYLOAD), &old_conn)));
  EXPECT_FALSE(q.Offer(failure(NatsError::ConnectionClosed(), &old_conn)));
  // The later closed error replaces the earlier one, so EndReconnect hands back the one from
  // new_conn, and a second EndReconnect finds nothing.
  EXPECT_FALSE(q.Offer(failure(NatsError::ConnectionClosed(), &new_conn)));
  auto aside = q.EndReconnect();
  ASSERT_TRUE(aside.has_value());
  EXPECT_EQ(aside->via.get(), &new_conn);
  EXPECT_FALSE(q.EndReconnect().has_value());

  // Nothing else is waiting: Take() blocks until an offer or Close().
  std::optional<PublishFailure> taken;
  // The thread blocks in Take until the offer below wakes it; join then guarantees that taken has
  // been written.
  std::thread watchdog([&] { taken = q.Take(); });
  EXPECT_TRUE(q.Offer(failure(NatsError::ConnectionClosed(), &new_conn)));
  watchdog.join();
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->error.isConnectionClosed());
}

TEST(ErrorHandOver, NeverBlocksAndNeverLosesAClosedErrorWhenFull) {
  ErrorHandOver q;
  int conn = 0;
  for (std::size_t i = 0; i < ErrorHandOver::kCapacity; ++i) {
    EXPECT_TRUE(q.Offer(failure(NatsError::Make("nats: write failed"), &conn)));
  }
  // At kCapacity a plain error is refused, but a connection-closed error is still accepted and
  // comes out after all 64 queued ones.
  EXPECT_FALSE(q.Offer(failure(NatsError::Make("nats: one too many"), &conn)));
  EXPECT_TRUE(q.Offer(failure(NatsError::ConnectionClosed(), &conn)));
  for (std::size_t i = 0; i < ErrorHandOver::kCapacity; ++i) {
    auto f = q.Take();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->error.text(), "nats: write failed");
  }
  auto last = q.Take();
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->error.isConnectionClosed());
}

TEST(ErrorHandOver, CloseWakesTheWatchdog) {
  ErrorHandOver q;
  // taken starts engaged, so the check below proves that Take returned nullopt rather than never
  // assigning.
  std::optional<PublishFailure> taken = PublishFailure{};
  std::thread watchdog([&] { taken = q.Take(); });
  q.Close();
  watchdog.join();
  EXPECT_FALSE(taken.has_value());
  int conn = 0;
  // After Close even a connection-closed error is refused.
  EXPECT_FALSE(q.Offer(failure(NatsError::ConnectionClosed(), &conn)));
}

TEST(NatsError, FixedConditionsAreSharedValuesOthersAreDistinct) {
  EXPECT_TRUE(NatsError::FromStatus(NATS_CONNECTION_CLOSED) == NatsError::ConnectionClosed());
  EXPECT_TRUE(NatsError::FromStatus(NATS_INVALID_SUBJECT) ==
              NatsError::FromStatus(NATS_INVALID_SUBJECT));
  EXPECT_FALSE(NatsError::FromStatus(NATS_INVALID_SUBJECT) ==
               NatsError::FromStatus(NATS_MAX_PAYLOAD));
  // I/O errors have no shared value, so two results for the same status differ; identity, not
  // status or text, decides equality.
  EXPECT_FALSE(NatsError::FromStatus(NATS_IO_ERROR) == NatsError::FromStatus(NATS_IO_ERROR));
  EXPECT_FALSE(NatsError::Make("nats: x") == NatsError::Make("nats: x"));
  // Two empty errors compare equal because neither holds a representation.
  EXPECT_TRUE(NatsError() == NatsError());

  struct Case {
    natsStatus status;
    const char* text;
  };
  const Case cases[] = {
      {NATS_CONNECTION_CLOSED, "nats: connection closed"},
      {NATS_INSUFFICIENT_BUFFER, "nats: outbound buffer limit exceeded"},
      {NATS_MAX_PAYLOAD, "nats: maximum payload exceeded"},
      {NATS_INVALID_SUBJECT, "nats: invalid subject"},
      {NATS_NO_SERVER, "nats: no servers available for connection"},
      {NATS_SECURE_CONNECTION_WANTED, "nats: secure connection not available"},
  };
  for (const Case& c : cases) EXPECT_EQ(NatsError::FromStatus(c.status).text(), c.text);
}

}  // namespace
}  // namespace captcha::events
