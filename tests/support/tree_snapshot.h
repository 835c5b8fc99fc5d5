// A snapshot of a directory tree as lstat sees it (each name's mode, owner,
// group, a regular file's bytes and a link's target), and the names that
// differ between two snapshots: for the tests that check that nothing
// outside an installation changed.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "support/test_util.h"

namespace korvel::test {

struct TreeEntry {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  Bytes bytes;
  std::string link;
  bool operator==(const TreeEntry&) const = default;
};
using TreeSnapshot = std::map<std::string, TreeEntry>;

// Every name below `dir`, relative to it.
[[nodiscard]] TreeSnapshot Snap(const std::string& dir);
// One line per name that is gone, changed or appeared; empty when none did.
[[nodiscard]] std::string TreeDifferences(const TreeSnapshot& before, const TreeSnapshot& after);

}  // namespace korvel::test
