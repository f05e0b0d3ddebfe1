/*
 * Parses command-line words into typed variables and prints the help text for them. Each defining
 * method wraps a target variable in a Value and hands it to define, which records it under its
 * name with the default as text. Parse copies the words into args_, and parseOne takes flags off
 * the front, storing each through its Value and marking its name in actual_, until a word that is
 * not a flag. What remains in args_ is the result. Flags must be defined before Parse, since an
 * unknown name ends it with an error.
 */
#include "flags/flags.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "commons/parse_int.h"

namespace fg::flags {

namespace {

constexpr std::string_view kNotBool = "not true or false";
constexpr std::string_view kNotInt = "not a whole number";
constexpr std::string_view kRangeError = "out of range";

// Writes through p_, which is the caller's variable or, when none is given, own_ inside the
// object. In the second case p_ points into the object itself, so the object must stay at its
// address; the flag set holds it by unique_ptr.
class BoolValue final : public Value {
 public:
  BoolValue(bool* p, bool def) : p_(p ? p : &own_) { *p_ = def; }
  Status Set(std::string_view text) override {
    auto v = ParseBool(text);
    // A refused text returns before the store, so the variable keeps its earlier value.
    if (!v) return Fail(v.error());
    *p_ = *v;
    return Ok();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBool() const override { return true; }
  std::string_view TypeName() const override { return ""; }
  // Compares with the spelling String() gives, because the text passed in by Defaults is a
  // recorded String() result.
  bool IsZero(std::string_view t) const override { return t == "false"; }
  bool* ptr() { return p_; }

 private:
  bool own_ = false;
  bool* p_;
};

template <class T>
class IntValue final : public Value {
 public:
  IntValue(T* p, T def) : p_(p ? p : &own_) { *p_ = def; }
  Status Set(std::string_view text) override {
    // The limit is the width of T, 64 bits for int64_t, so that the cast below has nothing to cut
    // off.
    auto v = ParseInt(text, static_cast<int>(sizeof(T) * CHAR_BIT));
    if (!v) return Fail(v.error());
    *p_ = static_cast<T>(*v);
    return Ok();
  }
  std::string String() const override { return fmt::format("{}", *p_); }
  std::string_view TypeName() const override { return "int"; }
  bool IsZero(std::string_view t) const override { return t == "0"; }
  T* ptr() { return p_; }

 private:
  T own_ = 0;
  T* p_;
};

class StringValue final : public Value {
 public:
  StringValue(std::string* p, std::string_view def) : p_(p ? p : &own_) { *p_ = std::string(def); }
  Status Set(std::string_view text) override {
    *p_ = std::string(text);
    return Ok();
  }
  std::string String() const override { return *p_; }
  std::string_view TypeName() const override { return "string"; }
  bool IsZero(std::string_view t) const override { return t.empty(); }
  bool QuoteDefault() const override { return true; }
  std::string* ptr() { return p_; }

 private:
  std::string own_;
  std::string* p_;
};

// A back-quoted word in the usage names the argument and loses its quotes; otherwise the
// value's own type word is used.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  const std::string& u = f.Usage;
  auto first = u.find('`');
  if (first != std::string::npos) {
    auto second = u.find('`', first + 1);
    if (second != std::string::npos) {
      // "write to `file` now" gives the name "file" and the usage "write to file now". A single
      // back-quote with no partner leaves the usage as it is.
      std::string name = u.substr(first + 1, second - first - 1);
      std::string usage = u.substr(0, first) + name + u.substr(second + 1);
      return {name, usage};
    }
  }
  return {std::string(f.value->TypeName()), u};
}

// Continues after the inserted text, not inside it: Defaults replaces a line break with text that
// itself holds a line break, and searching that again would never end. For the same reason `from`
// must not be empty.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail(std::string(kNotBool));
}

Result<int64_t> ParseInt(std::string_view s, int bitSize) {
  auto v = commons::ParseInt(s, 0, bitSize);
  // Reduces the parser's error to one of two short texts, which parseOne puts at the end of its
  // "bad value" message.
  if (!v) return Fail(std::string(v.error().Is(commons::kErrRange) ? kRangeError : kNotInt));
  return v;
}


FlagSet::FlagSet(std::string name, ErrorHandling handling) : name_(std::move(name)), handling_(handling) {}
FlagSet::~FlagSet() = default;

// Refuses names the command line could never reach: parseOne strips the leading dashes and cuts
// the name at "=". v must not be null; when `owned` is empty, the caller has to keep v alive.
void FlagSet::define(std::unique_ptr<Value> owned, Value* v, std::string_view name, std::string_view usage) {
  std::string problem;
  if (name.starts_with('-')) {
    problem = fmt::format("flag {} begins with -", name);
  } else if (name.find('=') != std::string_view::npos) {
    problem = fmt::format("flag {} contains =", name);
  } else if (formal_.contains(name)) {
    problem = name_.empty() ? fmt::format("flag redefined: {}", name)
                            : fmt::format("{} flag redefined: {}", name_, name);
  }
  if (!problem.empty()) {
    // A definition mistake is a bug in the program, not in its command line.
    write(problem + "\n");
    std::abort();
  }
  if (owned) owned_.push_back(std::move(owned));
  // String() is read now, while the variable still holds its default, so the help shows the
  // default even after a flag was set.
  formal_.emplace(std::string(name), Flag{std::string(name), std::string(usage), v->String(), v});
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  auto v = std::make_unique<BoolValue>(nullptr, def);
  // Both pointers are taken before the move. They stay valid after it, as moving a unique_ptr
  // leaves the object where it is; the result lives as long as the set owns the value.
  bool* p = v->ptr();
  Value* raw = v.get();
  define(std::move(v), raw, name, usage);
  return p;
}

// The default is stored in *p right here, before any parsing, and replaces what the variable held.
// The variable must outlive every later Set or Parse.
void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  auto v = std::make_unique<BoolValue>(p, def);
  Value* raw = v.get();
  define(std::move(v), raw, name, usage);
}

int* FlagSet::Int(std::string_view name, int def, std::string_view usage) {
  auto v = std::make_unique<IntValue<int>>(nullptr, def);
  int* p = v->ptr();
  Value* raw = v.get();
  define(std::move(v), raw, name, usage);
  return p;
}

void FlagSet::IntVar(int* p, std::string_view name, int def, std::string_view usage) {
  auto v = std::make_unique<IntValue<int>>(p, def);
  Value* raw = v.get();
  define(std::move(v), raw, name, usage);
}

int64_t* FlagSet::Int64(std::string_view name, int64_t def, std::string_view usage) {
  auto v = std::make_unique<IntValue<int64_t>>(nullptr, def);
  int64_t* p = v->ptr();
  Value* raw = v.get();
  define(std::move(v), raw, name, usage);
  return p;
}

void FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage) {
  auto v = std::make_unique<IntValue<int64_t>>(p, def);
  Value* raw = v.get();
  define(std::move(v), raw, name, usage);
}

std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  auto v = std::make_unique<StringValue>(nullptr, def);
  std::string* p = v->ptr();
  Value* raw = v.get();
  define(std::move(v), raw, name, usage);
  return p;
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage) {
  auto v = std::make_unique<StringValue>(p, def);
  Value* raw = v.get();
  define(std::move(v), raw, name, usage);
}

// The value's text at this moment becomes the default shown in the help.
void FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  Value* raw = value.get();
  define(std::move(value), raw, name, usage);
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// True also when the flag was given its default value: it tells whether a value was stored by Set
// or Parse, not whether it changed.
bool FlagSet::IsSet(std::string_view name) const { return actual_.contains(name); }

Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Failf("no such flag -{}", name);
  // A refused value returns its error without printing the usage, and does not mark the flag as
  // set.
  if (auto st = it->second.value->Set(value); !st) return st;
  actual_[std::string(name)] = true;
  return Ok();
}

void FlagSet::SetOutput(OutputFn out) { out_ = std::move(out); }
void FlagSet::SetExit(ExitFn exit) { exit_ = std::move(exit); }

void FlagSet::write(std::string_view text) const {
  if (out_) {
    out_(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string FlagSet::Defaults() const {
  std::string all;
  for (const auto& [name, f] : formal_) {
    // The flag "v" makes "  -v", four characters, so a boolean of that name keeps its usage on the
    // line; "  -n int" has eight and moves it to the next.
    std::string b = fmt::format("  -{}", name);
    auto [argName, usage] = unquoteUsage(f);
    if (!argName.empty()) {
      b += ' ';
      b += argName;
    }
    // A one-letter boolean fits its usage on the same line.
    b += b.size() <= 4 ? "\t" : "\n    \t";
    // Further lines of a usage get the same indent as its first line has when it stands below the
    // flag.
    replaceAll(usage, "\n", "\n    \t");
    b += usage;
    if (!f.value->IsZero(f.DefValue)) {
      b += fmt::format(" (default {})", f.value->QuoteDefault() ? Quote(f.DefValue) : f.DefValue);
    }
    all += b;
    all += '\n';
  }
  return all;
}

void FlagSet::PrintDefaults() const { write(Defaults()); }

void FlagSet::Usage() const {
  write(name_.empty() ? std::string("Usage: [flags]\n") : fmt::format("Usage: {} [flags]\n", name_));
  PrintDefaults();
}

Error FlagSet::fail(std::string message) const {
  write(message + "\n");
  Usage();
  return Error(std::move(message));
}

// True when a flag was consumed, false when the flags have ended, an error otherwise.
Result<bool> FlagSet::parseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" counts as an ordinary argument and, unlike "--", stays in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Catches "---x" and "-=x". The word is still in args_ at this point.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(fail(fmt::format("malformed flag: {}", s)));
  }
  args_.erase(args_.begin());

  bool hasValue = false;
  std::string value;
  // Cuts at the first "=" only: "-name=a=b" gives the value "a=b". "-name=" counts as having a
  // value, the empty one, so the next word is not taken.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the set defines no flag of that name; a defined "h" or "help" is handled
    // like other flags.
    if (name == "help" || name == "h") {
      Usage();
      return Fail(Error(std::string(kHelpText)).Tagged(kHelpTag));
    }
    return Fail(fail(fmt::format("unknown flag: -{}", name)));
  }
  Value* v = it->second.value;
  if (v->IsBool()) {
    // A boolean never takes the next word: "-x false" leaves "false" as an argument.
    if (hasValue) {
      if (auto st = v->Set(value); !st) {
        return Fail(fail(fmt::format("bad value {} for flag -{}: {}", Quote(value), name, st.error())));
      }
    } else if (auto st = v->Set("true"); !st) {
      return Fail(fail(fmt::format("bad value for flag -{}: {}", name, st.error())));
    }
  } else {
    // The value may be the next word, even one that starts with "-".
    if (!hasValue && !args_.empty()) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    // Happens only when the flag is the last word.
    if (!hasValue) return Fail(fail(fmt::format("flag -{} needs a value", name)));
    if (auto st = v->Set(value); !st) {
      return Fail(fail(fmt::format("bad value {} for flag -{}: {}", Quote(value), name, st.error())));
    }
  }
  // Marked after the value was accepted. Flags stored before a later word fails keep their new
  // values.
  actual_[name] = true;
  return true;
}

// Marks from an earlier Parse or Set are not cleared, so IsSet adds up over calls.
Result<std::vector<std::string>> FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  args_.assign(args.begin(), args.end());
  for (;;) {
    auto seen = parseOne();
    if (seen && *seen) continue;
    if (seen) break;
    if (handling_ == ErrorHandling::ExitOnError) {
      // Asking for help ends with status 0, a bad command line with 2.
      const int status = seen.error().Is(kHelpTag) ? 0 : 2;
      // A replaced exit function may return; the error is then handed to the caller as under other
      // handling.
      if (exit_) {
        exit_(status);
      } else {
        // _exit does not flush stdio buffers, so pending output would be lost without this.
        std::fflush(nullptr);
        _exit(status);
      }
    }
    return Fail(seen.error());
  }
  return args_;
}

Result<std::vector<std::string>> FlagSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program's name in argv[0].
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  return Parse(args);
}

}  // namespace fg::flags
