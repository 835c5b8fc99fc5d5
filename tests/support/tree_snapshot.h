// A snapshot of a directory tree as lstat sees it (each name's mode, owner,
// group, a regular file's size and bytes, a link's target and, when asked
// for, its modification and change times), and the names
// that differ between two snapshots: for the tests that check that nothing
// outside an installation changed, or nothing in it that must stay.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace korvel::test {

struct TreeEntry {
  mode_t mode = 0;  // st_mode: the kind of file and its permissions
  uid_t uid = 0;
  gid_t gid = 0;
  off_t size = 0;  // of anything but a directory (whose size follows its entries)
  Bytes bytes;     // of a regular file no larger than the snapshot's limit
  std::string link;
  std::int64_t mtimeNs = 0;  // when the snapshot keeps times
  std::int64_t ctimeNs = 0;
  bool operator==(const TreeEntry&) const = default;
};
using TreeSnapshot = std::map<std::string, TreeEntry>;

inline constexpr std::size_t kWholeFiles = std::numeric_limits<std::size_t>::max();
// What a snapshot keeps besides each name's kind, mode, owner, bytes and link.
enum TreeKeeps : unsigned {
  kTreeTimes = 1,   // modification and change times
  kTreeRunLog = 2,  // the run log, which every run adds to (left out otherwise)
};

// Every name below `dir`, relative to it; links are not followed. A regular
// file larger than `maxBytes` (a sparse journal, say) is taken by its size.
[[nodiscard]] TreeSnapshot Snap(const std::string& dir, std::size_t maxBytes = kWholeFiles, unsigned keeps = 0);

// What an entry is: "f mode 420 owner 0:0 size 12", "l ... -> target".
[[nodiscard]] std::string Describe(const TreeEntry& e);

// One line per name that is gone, changed or appeared, each begun with `where`.
[[nodiscard]] std::vector<std::string> TreeChanges(const TreeSnapshot& before, const TreeSnapshot& after,
                                                   const std::string& where = "");
// The same on one text, each line begun with "\n  "; empty when none changed.
[[nodiscard]] std::string TreeDifferences(const TreeSnapshot& before, const TreeSnapshot& after);

}  // namespace korvel::test
