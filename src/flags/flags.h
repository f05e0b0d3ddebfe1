#pragma once
// Command-line flags: one or two leading hyphens, "-name=value" or "-name value", booleans that
// never take the next word, parsing that stops at the first non-flag word (or after "--"), and
// on a bad command line the error plus the flag list on the output and exit status 2 (0 for a
// help request). Output and exit are hooks so tests can watch both without ending the process.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "commons/quote.h"

namespace fg::flags {

// A help request (-h, -help, --help when those are not defined) fails Parse with an error that
// reads kHelpText and carries the kind tag kHelpTag.
inline constexpr std::string_view kHelpText = "help asked for";
inline constexpr ErrorKind kHelpTag{"FlagHelp"};

// The value behind a flag. Set reads a command-line text; String gives the text shown as the
// default; TypeName is the word shown after the flag in the usage ("" for none).
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual bool IsBool() const { return false; }
  virtual std::string_view TypeName() const { return "value"; }
  // Whether `text` is what this kind of value prints for its zero value; such defaults are not shown.
  virtual bool IsZero(std::string_view text) const = 0;
  // Whether the default is shown quoted in the usage.
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string Name;
  std::string Usage;
  std::string DefValue;  // the value's text when the flag was defined
  Value* value = nullptr;
};

enum class ErrorHandling { ContinueOnError, ExitOnError };

// Readers of booleans and integers as the flags take them, exposed for other command lines.
// Booleans: 1 0 t f T F true false TRUE FALSE True False. Integers: optional sign, decimal,
// 0x/0X hex, 0o/0O or leading-0 octal, 0b/0B binary, "_" between digits; errors read
// "not true or false", "not a whole number" or "out of range".
Result<bool> ParseBool(std::string_view s);
Result<int64_t> ParseInt(std::string_view s, int bitSize);
// Double-quoted text, escapes included (the flag usage prints defaults with it).
using commons::Quote;

class FlagSet {
 public:
  using OutputFn = std::function<void(std::string_view)>;
  using ExitFn = std::function<void(int status)>;

  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::ExitOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Definitions. The *Var forms store the default into *p and parse into it; the others own the
  // value. Two definitions of one name, or a name starting with "-" or holding "=", is a
  // programming error: reported on the output, then the process aborts.
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  int* Int(std::string_view name, int def, std::string_view usage);
  void IntVar(int* p, std::string_view name, int def, std::string_view usage);
  int64_t* Int64(std::string_view name, int64_t def, std::string_view usage);
  void Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view def, std::string_view usage);
  // A flag of any other kind; the set keeps the value alive.
  void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  // Parses the arguments after the program name and returns the ones left after the flags.
  // On a bad command line or a help request the error and usage are written to the output; with
  // ExitOnError the exit hook then runs with 2 (0 for help). When it returns (tests), or with
  // ContinueOnError, the error is returned; a help request's error is tagged kHelpTag.
  Result<std::vector<std::string>> Parse(std::span<const std::string> args);
  // argv[1..argc) of main.
  Result<std::vector<std::string>> Parse(int argc, const char* const* argv);

  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  bool Parsed() const { return parsed_; }

  const Flag* Lookup(std::string_view name) const;
  // Whether the last Parse (or Set) gave the flag a value.
  bool IsSet(std::string_view name) const;
  // Sets a flag as the command line would.
  Status Set(std::string_view name, std::string_view value);

  // "Usage: <name> [flags]" (or "Usage: [flags]") followed by PrintDefaults.
  void Usage() const;
  // Every flag in name order: "  -name type" and "    \tusage (default v)" (a one-letter
  // boolean on one line: "  -x\tusage").
  void PrintDefaults() const;
  std::string Defaults() const;

  const std::string& Name() const { return name_; }
  // Where messages go; standard error by default.
  void SetOutput(OutputFn out);
  // How the process ends on ExitOnError; flushes stdio and _exit()s by default.
  void SetExit(ExitFn exit);

 private:
  void define(std::unique_ptr<Value> owned, Value* v, std::string_view name, std::string_view usage);
  // One flag from the front of the remaining arguments: 1 parsed, 0 done, error on failure.
  Result<bool> parseOne();
  Error fail(std::string message) const;
  void write(std::string_view text) const;

  std::string name_;
  ErrorHandling handling_;
  bool parsed_ = false;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::string> args_;
  OutputFn out_;
  ExitFn exit_;
};

}  // namespace fg::flags
