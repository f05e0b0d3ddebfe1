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
