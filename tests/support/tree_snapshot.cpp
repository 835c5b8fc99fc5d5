/*
 * Walks a directory tree into a map keyed by relative name, then compares two such maps and words
 * what differs. Snap builds each map, TreeChanges matches two of them name by name with Describe
 * wording the entries, and TreeDifferences joins its lines. Both snapshots need the same limit and
 * flags, since a difference in what was kept reads as a change in the tree.
 */
#include "support/tree_snapshot.h"

#include <sys/stat.h>

#include <filesystem>

namespace korvel::test {

namespace fs = std::filesystem;

TreeSnapshot Snap(const std::string& dir, std::size_t maxBytes, unsigned keeps) {
  TreeSnapshot tree;
  for (const auto& it : fs::recursive_directory_iterator(dir)) {
    if ((keeps & kTreeRunLog) == 0 && IsRunLog(it.path().string())) continue;
    struct stat st {};
    // A name that vanishes between the listing and lstat is left out of the map.
    if (::lstat(it.path().c_str(), &st) != 0) continue;
    TreeEntry e{st.st_mode, st.st_uid, st.st_gid, S_ISDIR(st.st_mode) ? 0 : st.st_size, {}, {}};
    // Over the limit bytes stays empty, so a rewrite at the same size shows only when times are
    // kept.
    if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= maxBytes) e.bytes = ReadFile(it.path().string());
    if (S_ISLNK(st.st_mode)) e.link = fs::read_symlink(it.path()).string();
    if ((keeps & kTreeTimes) != 0) {
      e.mtimeNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
      e.ctimeNs = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    }
    tree[it.path().lexically_relative(dir).string()] = e;
  }
  return tree;
}

std::string Describe(const TreeEntry& e) {
  const char type = S_ISREG(e.mode)    ? 'f'
                    : S_ISLNK(e.mode)  ? 'l'
                    : S_ISDIR(e.mode)  ? 'd'
                    : S_ISFIFO(e.mode) ? 'p'
                                       : '?';
  // The mask drops the file type and the rest prints in decimal, so 0640 reads as 416.
  return std::string(1, type) + " mode " + std::to_string(e.mode & 07777) + " owner " + std::to_string(e.uid) + ":" +
         std::to_string(e.gid) + " size " + std::to_string(e.size) + (e.link.empty() ? "" : " -> " + e.link);
}

std::vector<std::string> TreeChanges(const TreeSnapshot& before, const TreeSnapshot& after, const std::string& where) {
  std::vector<std::string> out;
  for (const auto& [name, e] : before) {
    const auto it = after.find(name);
    if (it == after.end()) {
      out.push_back(where + name + " is gone");
    } else if (!(it->second == e)) {
      out.push_back(where + name + " changed: " + Describe(e) + " became " + Describe(it->second) +
                    (e.bytes != it->second.bytes ? " (bytes differ)" : "") +
                    (e.mtimeNs != it->second.mtimeNs || e.ctimeNs != it->second.ctimeNs ? " (times differ)" : ""));
    }
  }
  // Names in both maps were compared above, so this pass adds only new ones, after the gone and
  // changed lines.
  for (const auto& [name, e] : after) {
    if (!before.contains(name)) out.push_back(where + name + " appeared (" + Describe(e) + ")");
  }
  return out;
}

std::string TreeDifferences(const TreeSnapshot& before, const TreeSnapshot& after) {
  std::string out;
  for (const std::string& line : TreeChanges(before, after)) out += "\n  " + line;
  return out;
}

}  // namespace korvel::test
