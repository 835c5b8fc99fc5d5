// The file operations behind a backup of the files a run replaces: a private
// directory made for it, a hard link or a flushed copy of each old file, and
// what is needed to tell later that a kept file is still the one that was
// kept (its identity, owner, mode, extended attributes and SHA-512).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/file_ops.h"

namespace korvel {

// An extended attribute: its name and value.
using Xattrs = std::vector<std::pair<std::string, std::string>>;

// What a name leads to without following a link.
struct NodeFacts {
  int error = 0;  // the code of a look that failed other than for a missing name
  bool exists = false;
  bool regular = false;
  bool directory = false;
  bool link = false;
  FileIdentity identity;  // of the node itself
  unsigned mode = 0;      // permission bits
  uid_t uid = 0;
  gid_t gid = 0;
};
[[nodiscard]] NodeFacts FactsOf(const std::string& path);

// Makes `path` as a new directory of mode 0700; something already at the name
// (a link included) is an error (code 5), and nothing is followed.
[[nodiscard]] FileResult MakePrivateDirectory(const std::string& path);
// True when `path` is a directory (not a link) of this process's user that no
// one else may enter.
[[nodiscard]] bool IsPrivateDirectory(const std::string& path);

// Lists the directory: `only` is true when it holds no name but those in
// `allowed`. A directory that cannot be listed (or only part way) answers with
// the code of the failure, and `only` is false.
[[nodiscard]] FileResult HoldsOnly(const std::string& dir, const std::vector<std::string>& allowed, bool& only);

// True when no account but this process's user and root can change what the
// absolute name `path` leads to: every directory above it belongs to one of
// the two and no one else may write in it, or is sticky with the name below
// it belonging to one of the two (so no one else may rename it away and put
// a link in its place). For a process that works as root, root alone.
[[nodiscard]] bool OnlyThisAccountOrRootCanChange(const std::string& path);

// A second name `keptName` for the file `existing` (a hard link; no link is
// followed). EXDEV when the names lie on different file systems.
[[nodiscard]] FileResult LinkFile(const std::string& existing, const std::string& keptName);
// True when the two names lie on the same file system.
[[nodiscard]] bool SameFileSystem(const std::string& a, const std::string& b);

// Copies the regular file `source` (never through a link) into `target`,
// created new and private, and flushes it to disk.
[[nodiscard]] FileResult CopyFlushed(const std::string& source, const std::string& target);

// The SHA-512 of the regular file at `path`, in hexadecimal; a link, FIFO or
// anything else that is not a regular file gives code 106 and is not opened
// for long (a FIFO is never waited on).
[[nodiscard]] FileResult HashOfFile(const std::string& path, std::string& hex);

// The whole of the regular file at `path` (never through a link, never
// waiting on a FIFO) as it stood while it was read: `facts` are its facts
// before the read, which FactsOf gives again after it; a file that changed in
// between, or is larger than `limit` bytes, is not read (false).
[[nodiscard]] bool ReadSteadyFile(const std::string& path, std::size_t limit, NodeFacts& facts,
                                  std::vector<unsigned char>& bytes);

// Takes the SHA-512 of byte strings it is handed on a thread of its own, so
// that the caller goes on with its file work meanwhile. The thread touches no
// file: it only hashes what it is given. Jobs are numbered by the caller.
class DigestWorker {
 public:
  DigestWorker();
  ~DigestWorker();
  DigestWorker(const DigestWorker&) = delete;
  DigestWorker& operator=(const DigestWorker&) = delete;
  void Hand(std::uint64_t job, std::vector<unsigned char> bytes);
  // The digest of `job` in hexadecimal, once the thread has it; false for a
  // job never handed or already taken or dropped.
  [[nodiscard]] bool Take(std::uint64_t job, std::string& hex);
  // Forgets the jobs numbered below `job`, done or not.
  void DropBelow(std::uint64_t job);
  // The bytes handed and not yet hashed.
  [[nodiscard]] std::size_t Pending() const;

 private:
  struct Shared;
  Shared* shared_;
};

// The extended attributes of the file at `path` (links followed), sorted by name.
[[nodiscard]] FileResult ReadXattrs(const std::string& path, Xattrs& attributes);

// Gives the regular file at `path` (not through a link) the mode, the owner
// and group (root), or the group (another account: the system allows one the
// account is in, else it fails), the extended attributes and the
// modification time of an original, and flushes it.
[[nodiscard]] FileResult ApplyFacts(const std::string& path, unsigned mode, uid_t uid, gid_t gid, const Xattrs& attributes,
                             std::int64_t mtimeNs);

// `path` as an absolute name: its directory part with links, "." and ".."
// resolved (it must exist), its last name as it stands (trailing '/' cut).
// Empty when that cannot be done, or the last name is "." or "..".
[[nodiscard]] std::string AbsolutePath(const std::string& path);
// The working directory with its links resolved; empty when it cannot be
// named (`failure`, when given, then receives what getcwd answered).
[[nodiscard]] std::string WorkingDirectory(FileResult* failure = nullptr);

// Free bytes on the file system that holds `path` (or its directory); -1 when unknown.
[[nodiscard]] std::int64_t FreeBytesAt(const std::string& path);
// `bytes` in whole blocks of 4096 bytes, as a file of that size takes them on disk.
[[nodiscard]] constexpr std::int64_t WholeBlocks(std::int64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

}  // namespace korvel
