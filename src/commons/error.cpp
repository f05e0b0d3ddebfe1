/*
 * Implements errors as handles to a shared, immutable body. The methods that add a detail copy the
 * body, change the copy and return a new Error, so existing copies of the old one never change.
 * Wrapping links bodies through their cause; kind and errno lookups walk that chain from the
 * outermost error inwards, while the retry verdict, group and verbose text are read from the
 * error's own body only.
 */
#include "commons/error.h"

#include <cstring>

namespace fg {

// Copying a body is shallow for its cause and group: the Errors in them go on sharing their own
// bodies.
struct Error::Body {
  std::string message;
  std::optional<Error> cause;
  ErrorKind kind;
  std::string payload;
  std::optional<bool> retry;
  std::vector<Error> group;
  std::optional<std::string> verbose;
  int err = 0;
};

namespace {
// Gives Group something to return by reference when an Error has no body, as after a move.
const std::vector<Error> kNoGroup;
}

Error::Error(std::string message) {
  auto b = std::make_shared<Body>();
  b->message = std::move(message);
  body_ = std::move(b);
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Message().size());
  text.append(context).append(": ").append(cause.Message());
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto b = std::make_shared<Body>();
  b->message = std::move(message);
  b->cause = cause;
  return Error(std::shared_ptr<const Body>(std::move(b)));
}

Error Error::FromErrno(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so the returned pointer
  // is used, not buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(std::string(text)).WithErrno(err);
}

const std::string& Error::Message() const { return body_->message; }
const std::string& Error::Verbose() const { return body_->verbose ? *body_->verbose : body_->message; }
bool Error::HasVerbose() const { return body_->verbose.has_value() && *body_->verbose != body_->message; }
const Error* Error::Cause() const { return body_->cause ? &*body_->cause : nullptr; }

// The reference points into this error's chain, so it must not outlive the error.
const Error& Error::Root() const {
  const Error* e = this;
  while (const Error* c = e->Cause()) e = c;
  return *e;
}

// A body holds one kind, so tagging again replaces the earlier kind and payload. An error that
// needs a second kind has to wrap the first.
Error Error::Tagged(ErrorKind kind, std::string payload) const {
  auto b = std::make_shared<Body>(*body_);
  b->kind = kind;
  b->payload = std::move(payload);
  return Error(std::shared_ptr<const Body>(std::move(b)));
}

bool Error::Is(ErrorKind kind) const { return Payload(kind).has_value(); }

std::optional<std::string> Error::Payload(ErrorKind kind) const {
  if (kind.name.empty()) return std::nullopt;  // untagged errors carry the empty kind
  for (const Error* e = this; e; e = e->Cause())
    if (e->body_->kind == kind) return e->body_->payload;
  return std::nullopt;
}

Error Error::WithRetry(bool shouldRetry) const {
  auto b = std::make_shared<Body>(*body_);
  b->retry = shouldRetry;
  return Error(std::shared_ptr<const Body>(std::move(b)));
}

std::optional<bool> Error::ShouldRetry() const { return body_->retry; }

Error Error::WithGroup(std::vector<Error> group) const {
  auto b = std::make_shared<Body>(*body_);
  b->group = std::move(group);
  return Error(std::shared_ptr<const Body>(std::move(b)));
}

const std::vector<Error>& Error::Group() const { return body_ ? body_->group : kNoGroup; }

Error Error::WithVerbose(std::string verbose) const {
  auto b = std::make_shared<Body>(*body_);
  b->verbose = std::move(verbose);
  return Error(std::shared_ptr<const Body>(std::move(b)));
}

// The nearest nonzero errno wins. For SysError("open x", 2) the outer body holds 0 and its cause
// holds 2, so the answer is 2.
int Error::Errno() const {
  for (const Error* e = this; e; e = e->Cause())
    if (e->body_->err) return e->body_->err;
  return 0;
}

Error Error::WithErrno(int err) const {
  auto b = std::make_shared<Body>(*body_);
  b->err = err;
  return Error(std::shared_ptr<const Body>(std::move(b)));
}

Error SysError(std::string_view what, int err) { return Error::Wrap(what, Error::FromErrno(err)); }

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string what;
  what.reserve(op.size() + 1 + path.size());
  what.append(op).append(" ").append(path);
  return SysError(what, err);
}

std::string ErrorText(const std::optional<Error>& e) { return e ? e->Message() : std::string("<nil>"); }

}  // namespace fg
