// The checks that the installation korvel.dat describes is the one the run
// stands in, made before anything is read or written: a copy of the root
// directory still names the original's directories, and a data directory on
// a disk that is not mounted would make every file look missing; the same
// holds for the directory of a message base whose files a stage still has to
// convert.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

// The line that refuses the run (status 1), or empty when it may go on.
[[nodiscard]] std::string InstallationRefusal();

// A message base whose directory (where its last-read and scan files lie)
// does not exist: its record number in mbases.dat, its FileName, the
// directory, and the reason the directory was not found.
struct MissingBaseDirectory {
  std::int64_t record = 0;
  std::string name;
  std::string directory;
  std::string reason;
};
// Every such base of mbases.dat (old layout), in file order; none when
// mbases.dat cannot be read (its conversion reports that). A base whose names
// are not plain names is left to its conversion, which refuses it.
[[nodiscard]] std::vector<MissingBaseDirectory> MissingBaseDirectories();
// The text that refuses a run for them: one line per base, then the remedy.
[[nodiscard]] std::string MissingBaseDirectoriesText(const std::vector<MissingBaseDirectory>& missing);

// The line that refuses a run because another one holds the installation.
[[nodiscard]] std::string LockHeldText(long holderPid);

}  // namespace korvel
