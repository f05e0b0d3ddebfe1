#pragma once
// The argument and environment lists of the programs the system starts: "name=value" entries,
// looked up and merged by name, the environment a process was given, the expansion of "$NAME"
// references inside a value, and the NULL-terminated arrays that exec takes. Every start of a
// child builds its lists with these.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"

namespace fg::process {

// "name=value".
std::string EnvEntry(std::string_view name, std::string_view value);
// The name of an entry: its text before the first "=", or nothing when it has none.
std::optional<std::string_view> EnvName(std::string_view entry);
// The value of the last entry of that name (the one a program sees); nothing when none has it.
std::optional<std::string_view> EnvValue(const std::vector<std::string>& env, std::string_view name);

// The loopback hosts every process the system starts reaches without a proxy: the local API's
// address is among them (a proxy elsewhere cannot reach this host's loopback, and would get the
// caller's token). Most clients match a no_proxy entry by its text, so "localhost" does not stand
// for "127.0.0.1".
inline constexpr std::string_view kLoopbackNoProxy = "localhost,127.0.0.1,::1";
// A no_proxy list with the loopback hosts in front, but those the list already names.
std::string WithLoopbackNoProxy(std::string_view list);
// env with "no_proxy" and "NO_PROXY" each set once, in place of the last entry of its name (else
// at the end, other entries of the name dropped): its own value, or the other's when it has none,
// with the loopback hosts in front. Every other entry stays as it is.
std::vector<std::string> WithLoopbackNoProxyEntries(std::vector<std::string> env);

// The entries of an environment array (NULL-terminated); null: this process's own environment.
std::vector<std::string> EnvironmentOf(char** envp = nullptr);

// Replaces $NAME and ${NAME} in value with what the lookup gives for NAME (a letter or "_", then
// letters, digits and "_"). Only these two forms are references; any other "$" stays as it is,
// and so does a "${...}" whose text is no name. A "${" without its "}" is an error.
Result<std::string> ExpandReferences(std::string_view value,
                                     const std::function<std::string(std::string_view name)>& lookup);

// A list as the NULL-terminated array of C strings that exec takes. It points into the list,
// which must outlive it and stay unchanged; made before a fork, it is all the child needs.
class CStrings {
 public:
  explicit CStrings(const std::vector<std::string>& list);
  char* const* Get() const { return ptrs_.data(); }

 private:
  std::vector<char*> ptrs_;
};

}  // namespace fg::process
