#pragma once
// The system functions the daemon runs, each a Sysparts process selected by its Name. The table
// is one process-wide value: the command line sets each record's Enabled before the first group
// load, and every load reads it.
#include <span>
#include <string>

namespace fg::group {

struct SystemLumo {
  std::string Zrn;
  std::string Name;         // the runAs value and the daemon's command-line flag
  std::string Description;  // the flag's help reads "enable " followed by it
  bool Enabled = true;
  std::string Runtime = "BYOR";
  std::string Handler;
};

// The seven records in their fixed order.
std::span<SystemLumo> SystemLumos();

}  // namespace fg::group
