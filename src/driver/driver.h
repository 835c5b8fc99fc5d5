// The upgrade driver: arguments, banner, configuration prefix, the refusals
// met at start-up, PASSWORD mode, the walk along the stage chain, and the
// closing note.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/chain.h"
#include "support/console.h"
#include "support/run_lock.h"

namespace korvel {

inline constexpr int kExitOk = 0;         // normal end, nothing to do, or PASSWORD mode succeeded
inline constexpr int kExitNoConfig = 1;   // refused at start: arguments, korvel.dat cannot be used
inline constexpr int kExitFailed = 2;     // a stage, stamp, replacement or conversion failed

inline constexpr const char* kProductName = "Korvel BBS Data File Updater v1.12 A43";

// What the command line asks for. The first argument is PASSWORD (in any
// letter case) or one of the options; anything else, and anything behind a
// first argument that takes nothing more, is refused before anything is read,
// so that a typing slip never starts a run.
struct Arguments {
  enum class Mode { Upgrade, Check, Help, Version } mode = Mode::Upgrade;
  bool password = false;    // first argument "PASSWORD" in any letter case
  bool verbose = false;     // --check --verbose: every warning's files listed
  std::string refused;      // why the command line is refused; empty when it is not
  // --backup DIR and --restore DIR, taken out of the arguments wherever they
  // stand (with --check they only say what would happen); the rest are
  // taken as without them.
  std::string backup;
  std::string restore;
};
[[nodiscard]] Arguments ParseArguments(const std::vector<std::string>& args);

// Reads ConfigPrefix from korvel.dat; when it cannot, writes the error line
// (and its cause on standard error) and returns false.
[[nodiscard]] bool LoadConfigPrefix();
// The lines that name the installed and the latest revision; the stamp is
// shown with any byte a terminal cannot show escaped.
void WriteVersionLines();

// A reason for the run to refuse an installation: the line on standard
// output, and its cause on standard error when there is one.
struct Refusal {
  int status = kExitNoConfig;
  std::string line;
  std::optional<Cause> cause;
};
// The refusals the run meets after reading ConfigPrefix and before opening
// any data file, in that order; the first one found: an installation that is
// not the one korvel.dat names, a lock on the data directory that another run
// holds, a name the stages still to run act on that another account can
// change while the run stays root, a base directory inside another
// installation, and, when a stage of `chain` from the stamp on works in the
// message bases' directories, every base whose directory does not exist.
// `lock` takes the lock (exclusive for a run, shared for --check) and keeps it
// while it lives. The run and --check both call it, so --check answers with
// every refusal of the run.
[[nodiscard]] std::optional<Refusal> RefusalAtStart(RunLock& lock, bool exclusive, const Chain& chain);
// Opens the directories the run works in once, before any data file is
// opened: the root directory (also by its RootPath), the data directory and
// the base directories of the stages from the installed revision on. Every
// file is then named relative to them (see support/held_dirs.h), so a rename
// of the installation while the run works changes nothing it does. The run
// and --check both call it after RefusalAtStart; ReleaseDirectories lets go.
void HoldRunDirectories(const Chain& chain);

// After any interrupted run was taken up: a stamp that matches no revision
// this updater converts.
[[nodiscard]] std::optional<Refusal> RefusalOfRevision(const Chain& chain, const std::string& stamp);
// Writes a refusal's line and cause.
void Report(const Refusal& refusal);

// Whether `stamp` is a revision of the chain or the latest one.
[[nodiscard]] bool KnownRevision(const Chain& chain, const std::string& stamp);

// The usage text, as written by --help (on standard output) and after a
// refused argument (on standard error).
[[nodiscard]] std::vector<std::string> UsageLines();

// Runs the updater in the working directory. `args` are the command-line
// arguments after the program name.
[[nodiscard]] int RunUpgrade(const std::vector<std::string>& args, const Chain& chain,
                             const PasswordMode& passwordMode);

}  // namespace korvel
