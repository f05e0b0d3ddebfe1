/*
 * Implements a one-shot completion whose fields all sit behind one mutex. Waiters sleep on the
 * condition variable until done_ turns true; Complete turns it once and wakes all of them. Results
 * have to be stored with SetConnack or SetResults before Complete, because both ignore a token
 * that is already done.
 */
#include "cloudmqtt/connection/connection.h"

namespace fg::cloudmqtt::connection {

std::string_view Token::KindName() const {
  switch (kind_) {
    case TokenKind::Connect: return "*client.ConnectToken";
    case TokenKind::Subscribe: return "*client.SubscribeToken";
    case TokenKind::Publish: return "*client.PublishToken";
    case TokenKind::Unsubscribe: return "*client.UnsubscribeToken";
  }
  return "*client.Token";
}

void Token::Wait() const {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return done_; });
}

bool Token::WaitTimeout(std::chrono::nanoseconds limit) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return done_; });
}

bool Token::Done() const {
  std::lock_guard l(mu_);
  return done_;
}

// Empty while the operation still runs as well as after it succeeded, so a caller needs Done or a
// wait to tell the two apart.
std::optional<Error> Token::Err() const {
  std::lock_guard l(mu_);
  return err_;
}

uint8_t Token::ReturnCode() const {
  std::lock_guard l(mu_);
  return returnCode_;
}

bool Token::SessionPresent() const {
  std::lock_guard l(mu_);
  return sessionPresent_;
}

std::map<std::string, uint8_t> Token::Results() const {
  std::lock_guard l(mu_);
  return results_;
}

void Token::SetConnack(uint8_t returnCode, bool sessionPresent) {
  std::lock_guard l(mu_);
  if (done_) return;
  returnCode_ = returnCode;
  sessionPresent_ = sessionPresent;
}

void Token::SetResults(std::map<std::string, uint8_t> results) {
  std::lock_guard l(mu_);
  if (done_) return;
  results_ = std::move(results);
}

void Token::Complete(std::optional<Error> err) {
  {
    std::lock_guard l(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
  }
  cv_.notify_all();
}

}  // namespace fg::cloudmqtt::connection
