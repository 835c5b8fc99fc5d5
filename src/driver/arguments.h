// The command line: what it asks for, and the usage text that describes it.
#pragma once

#include <string>
#include <vector>

namespace korvel {

// What the command line asks for. The first argument is PASSWORD (in any
// letter case) or one of the options; anything else, and anything behind a
// first argument that takes nothing more, is refused before anything is read,
// so that a typing slip never starts a run.
struct Arguments {
  enum class Mode { Upgrade, Check, Verify, Help, Version } mode = Mode::Upgrade;
  bool password = false;    // "PASSWORD" in any letter case, first or after --check
  bool verbose = false;     // --check --verbose: every warning's files listed
  // --quiet, wherever it stands: standard output only when the status is not
  // 0 (with the run, PASSWORD, --backup, --restore and --verify).
  bool quiet = false;
  std::string refused;      // why the command line is refused; empty when it is not
  // --backup DIR and --restore DIR, taken out of the arguments wherever they
  // stand (with --check they only say what would happen); the rest are
  // taken as without them.
  std::string backup;
  std::string restore;
  // --verify DIR: the backup directory a run with --backup DIR made, whose
  // originals the installed files are compared with (empty: --verify alone).
  std::string verifyDir;
};
[[nodiscard]] Arguments ParseArguments(const std::vector<std::string>& args);

// The usage text, as written by --help (on standard output).
[[nodiscard]] std::vector<std::string> UsageLines();

// The line that follows the reason of a refused argument on standard error.
inline constexpr const char* kTryHelpLine = "Try 'korvel-upgrade --help' for more information.";

}  // namespace korvel
