/*
 * Passes publish failures from any thread to one waiting consumer under a single mutex: Offer
 * queues or drops without waiting, Take blocks on the condition variable, and
 * BeginReconnect/EndReconnect bracket a span in which only the latest connection-closed error is
 * kept aside.
 */
#include "events/error_hand_over.h"

namespace captcha::events {

bool ErrorHandOver::Offer(PublishFailure failure) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  bool closed_error = failure.error.isConnectionClosed();
  if (reconnecting_ || queue_.size() >= kCapacity) {
    if (!closed_error) return false;
    closed_aside_ = std::move(failure);
    if (!reconnecting_) ready_.notify_one();
    // When only the queue is full, Take delivers the kept error after the queue drains, hence
    // true; while reconnecting, EndReconnect's caller gets it instead, hence false.
    return !reconnecting_;
  }
  queue_.push_back(std::move(failure));
  ready_.notify_one();
  return true;
}

std::optional<PublishFailure> ErrorHandOver::Take() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty() || closed_aside_.has_value(); });
  // Close wins over pending errors: any still queued are never returned.
  if (closed_) return std::nullopt;
  if (!queue_.empty()) {
    PublishFailure f = std::move(queue_.front());
    queue_.pop_front();
    return f;
  }
  std::optional<PublishFailure> f = std::move(closed_aside_);
  // Moving from the optional leaves it engaged, so the reset is what makes a later call find
  // nothing.
  closed_aside_.reset();
  return f;
}

void ErrorHandOver::BeginReconnect() {
  std::lock_guard lock(mu_);
  reconnecting_ = true;
}

std::optional<PublishFailure> ErrorHandOver::EndReconnect() {
  std::lock_guard lock(mu_);
  reconnecting_ = false;
  std::optional<PublishFailure> f = std::move(closed_aside_);
  closed_aside_.reset();
  return f;
}

void ErrorHandOver::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  ready_.notify_all();
}

}  // namespace captcha::events
