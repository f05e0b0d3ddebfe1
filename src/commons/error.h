#pragma once
// Errors are values: an Error carries its text, the error it wraps (its cause), optional kind
// tags for the typed errors other code tells apart, an optional verbose form (message plus the
// call stack where it was made), an optional list of grouped errors, and an optional retry
// verdict. Copies share one immutable body, so "the same error" can be checked with SameAs.
#include <cerrno>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace fg {

// The kind of a typed error: code tells errors apart by kind, never by text. Each kind is one
// constant next to what returns it (inline constexpr ErrorKind kFooErr{"fooErr"}); kinds with
// the same name are the same kind, so a package below another can name a kind it receives.
// The name is static text.
struct ErrorKind {
  std::string_view name;
  friend constexpr bool operator==(ErrorKind a, ErrorKind b) { return a.name == b.name; }
};

class Error {
 public:
  explicit Error(std::string message);

  template <class... A>
  static Error Format(fmt::format_string<A...> f, A&&... args) {
    return Error(fmt::format(f, std::forward<A>(args)...));
  }
  // A wrapping error reads "<context>: <cause text>" and keeps the cause.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error with its own text that still names a cause (the chain is kept, the text is not joined).
  static Error WithCause(std::string message, const Error& cause);
  // An error built from errno, reading as strerror does.
  static Error FromErrno(int err);

  const std::string& Message() const;
  // The detailed form: the verbose text when one was attached, else the message.
  const std::string& Verbose() const;
  bool HasVerbose() const;

  // The error this one wraps, if any.
  const Error* Cause() const;
  // The last error of the cause chain (this error when it wraps nothing).
  const Error& Root() const;

  // Kind tags: typed errors are told apart by a kind and a payload text (a ZRN, a path ...).
  Error Tagged(ErrorKind kind, std::string payload = {}) const;
  // True when this error or any cause carries the kind.
  bool Is(ErrorKind kind) const;
  // The payload of the first error in the chain carrying the kind.
  std::optional<std::string> Payload(ErrorKind kind) const;

  // Retry verdict (an error that answers ShouldRetry).
  Error WithRetry(bool shouldRetry) const;
  std::optional<bool> ShouldRetry() const;

  // Grouped errors (an aggregated error).
  Error WithGroup(std::vector<Error> group) const;
  const std::vector<Error>& Group() const;

  Error WithVerbose(std::string verbose) const;
  // The errno an error was built from, 0 when none (followed through causes).
  int Errno() const;
  Error WithErrno(int err) const;

  bool SameAs(const Error& other) const { return body_ == other.body_; }

 private:
  struct Body;
  explicit Error(std::shared_ptr<const Body> b) : body_(std::move(b)) {}
  std::shared_ptr<const Body> body_;
};

// The outcome of an operation that can fail. It is [[nodiscard]]: a caller handles it, or
// discards it with (void) and a word on why ignoring the failure is right there.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(Error(std::move(message))); }
template <class... A>
std::unexpected<Error> Failf(fmt::format_string<A...> f, A&&... args) {
  return Fail(Error(fmt::format(f, std::forward<A>(args)...)));
}

// The error of a failed system call: "<what>: <strerror(err)>", what naming what was being done
// and on what ("remount /x with flags 0x4000", "pidfd_open 42"); it carries err. The default
// reads errno, so call it right after the failing call.
Error SysError(std::string_view what, int err = errno);
// The same for a call on a file: "<op> <path>: <strerror(err)>" ("open /etc/x: ...").
Error PathError(std::string_view op, std::string_view path, int err = errno);

// The text of an optional error: its message, or "<nil>" when absent.
std::string ErrorText(const std::optional<Error>& e);

}  // namespace fg

template <>
struct fmt::formatter<fg::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const fg::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
