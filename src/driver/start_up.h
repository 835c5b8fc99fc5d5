// What a run and --check both meet before any data file is opened:
// korvel.dat's prefix and the version lines, the refusals of an installation,
// and the directories the run holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "convert/causes.h"
#include "convert/config_prefix.h"
#include "driver/chain.h"
#include "driver/product.h"
#include "support/run_lock.h"

namespace korvel {

// What one mode's start has of its own; the rest every mode shares.
struct ModeStart {
  // The banner's line under the product's name: what the mode does.
  std::string_view purpose{};
  // The lock on the data directory: exclusive for a mode that changes files,
  // shared for one that only looks.
  bool exclusive = false;
  // Whether the mode holds the directories the run works in (see
  // HoldRunDirectories).
  bool holdDirectories = true;
  // Whether the version lines end the start.
  bool versionLines = true;
  // The line that closes a refused start, after an empty line; none when empty.
  std::string_view refusedVerdict{};
};
// The start of every mode: the banner, the rights of korvel.dat's owner,
// ConfigPrefix, the lock (taken into `lock`, which keeps it while it lives),
// the refusals, the held directories and the version lines, each as `mode`
// asks. Nothing when the mode goes on; else the start was refused, said so,
// and this is the exit status.
// The prefix is read into `prefix`, which the mode keeps for its run.
[[nodiscard]] std::optional<int> StartMode(const ModeStart& mode, const Chain& chain, RunLock& lock,
                                           ConfigPrefix& prefix);

// Reads ConfigPrefix from korvel.dat into `prefix`; when it cannot, writes the error line
// (and its cause on standard error) and returns false.
[[nodiscard]] bool LoadConfigPrefix(ConfigPrefix& prefix);
// The lines that name the installed and the latest revision; the stamp is
// shown with any byte a terminal cannot show escaped.
void WriteVersionLines(const ConfigPrefix& prefix);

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
[[nodiscard]] std::optional<Refusal> RefusalAtStart(RunLock& lock, bool exclusive, const Chain& chain,
                                                    const ConfigPrefix& prefix);
// Opens the directories the run works in once, before any data file is
// opened: the root directory (also by its RootPath), the data directory and
// every base directory of the stages from the installed revision on, however
// many there are and wherever their Paths lead (through a link, outside the
// root directory). Every file is then named relative to them (see
// support/held_dirs.h), so a rename of the installation while the run works
// changes nothing it does. The soft limit on open files is raised toward the
// hard one as the bases need; when even that cannot hold them all, beside the
// descriptors the run keeps for its files, the refusal names the first base
// that does not fit and nothing is converted. A base directory that cannot
// be opened for another reason (it does not exist, it cannot be searched) is
// held as unreachable: its files fail with that reason. The run and --check
// both call it after RefusalAtStart; ReleaseDirectories lets go.
[[nodiscard]] std::optional<Refusal> HoldRunDirectories(const Chain& chain, const ConfigPrefix& prefix);

// After any interrupted run was taken up: a stamp that matches no revision
// this updater converts (a later revision is said to be one).
[[nodiscard]] std::optional<Refusal> RefusalOfRevision(const Chain& chain, const std::string& stamp);
// Whether `stamp` names a revision later than the latest one: of the same
// version with a larger number ("1.12 A41"), or of a later version ("1.13",
// "2.0 A1"). Only this updater's newer releases convert such data.
[[nodiscard]] bool NewerThanLatest(const std::string& stamp);
// Writes a refusal's line and cause.
void Report(const Refusal& refusal);

// Whether `stamp` is a revision of the chain or the latest one.
[[nodiscard]] bool KnownRevision(const Chain& chain, const std::string& stamp);

}  // namespace korvel
