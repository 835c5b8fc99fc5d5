// Whose names a run acts on. A run that stays root (korvel.dat belongs to
// root) must not act on a name another account can change: that account could
// put a link there, or a base Path, that turns root's writes onto files it
// could not write itself. And no run converts the files of another
// installation, which a copy's mbases.dat still names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "convert/causes.h"
#include "convert/config_prefix.h"
#include "driver/chain.h"

namespace korvel {

// The line that refuses the run at the start (status 1), and its cause.
struct NameRefusal {
  std::string line;
  Cause cause;
};

// Only for a process whose effective user is root: walks every name the
// stages still to run (from the stamp of `prefix` on) go through, read, write
// or replace, one name at a time as the system resolves it (each directory, each link
// and then its target), and refuses the first that root does not own or that
// its group or others can write, or that does not exist in a directory others
// can write. A sticky directory others can write is passed through only to an
// existing name of root's (the sticky bit keeps others from renaming that),
// and never holds a file the run reads or replaces. mbases.dat and fbases.dat
// are read for the bases' files only after their own names passed.
[[nodiscard]] std::optional<NameRefusal> RootRunRefusal(const Chain& chain, const ConfigPrefix& prefix);

// A directory as a walk reached it: whether it is there, and its device
// and inode, to tell it from a directory put in its place later.
struct ReachedDirectory {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Only for a process whose effective user is root (else nothing): walks each
// of `names` as RootRunRefusal walks a run's and refuses the first that
// another account can change, its line ending with the remedy (the caller
// says that nothing changed). When all pass, `directories` holds, for each
// name's directory part as spelled (DirectoryPart: "" for the working
// directory), the directory a walk along that spelling reaches.
[[nodiscard]] std::optional<NameRefusal> RootNamesRefusal(const ConfigPrefix& prefix, const std::vector<std::string>& names,
                                                          std::map<std::string, ReachedDirectory>& directories);

// A base directory of the stages still to run (the data directory included)
// that lies inside another installation: the nearest directory at or above it
// that holds a korvel.dat holds one that is not this one (by device and
// inode).
[[nodiscard]] std::optional<NameRefusal> OtherInstallationRefusal(const Chain& chain, const ConfigPrefix& prefix);

}  // namespace korvel
