#include "support/tree_snapshot.h"

#include <sys/stat.h>

#include <filesystem>

namespace korvel::test {

namespace fs = std::filesystem;

TreeSnapshot Snap(const std::string& dir) {
  TreeSnapshot tree;
  for (const auto& it : fs::recursive_directory_iterator(dir)) {
    if (IsRunLog(it.path().string())) continue;  // every run adds to it
    struct stat st {};
    if (::lstat(it.path().c_str(), &st) != 0) continue;
    TreeEntry e{st.st_mode, st.st_uid, st.st_gid, {}, {}};
    if (S_ISREG(st.st_mode)) e.bytes = ReadFile(it.path().string());
    if (S_ISLNK(st.st_mode)) e.link = fs::read_symlink(it.path()).string();
    tree[it.path().lexically_relative(dir).string()] = e;
  }
  return tree;
}

std::string TreeDifferences(const TreeSnapshot& before, const TreeSnapshot& after) {
  std::string out;
  for (const auto& [name, e] : before) {
    const auto it = after.find(name);
    if (it == after.end()) out += "\n  " + name + " is gone";
    else if (!(it->second == e)) out += "\n  " + name + " changed";
  }
  for (const auto& [name, e] : after) {
    if (!before.contains(name)) out += "\n  " + name + " appeared";
  }
  return out;
}

}  // namespace korvel::test
