// korvel-upgrade-faulty: the updater with faults injected under its file
// layer, for the fault-injection tests. It behaves exactly as korvel-upgrade
// and, steered by its environment, counts the file operations of a run or
// makes some of them fail:
//
//   KORVEL_FAULT_COUNT=FILE   write the run's file operations to FILE, one
//                             letter each (o open, r read, w write, y fsync,
//                             n rename, and others for the rest: see kLetters;
//                             i mkdir, j link, q readdir, p getcwd or realpath)
//   KORVEL_FAULT_LOG=FILE     write one line per operation to FILE: its number,
//                             its letter and the file it names or works on
//   KORVEL_FAULT=N:KIND[,M:KIND...]
//                             at the N-th file operation (counted from 1):
//       kill    stop the process there (SIGKILL), before the operation
//       eio     fail it with EIO
//       enospc  fail it with ENOSPC
//       eacces  fail it with EACCES
//               (any operation can be failed so; a failing close still
//               releases its descriptor)
//       short   write only part of the bytes; later writes find the disk
//               full (ENOSPC) for the rest of the run
//       powercut        stop there and leave the installation as a power cut
//                       would (see PowerCut below); the operation is not done.
//                       A file whose fsync failed earlier in the run comes
//                       back as of its last flush before the failure, as on
//                       Linux, where a failed flush leaves the pages clean
//       powercut-names  the same, but with every change of names (creations,
//                       renames, removals) on the disk: only file contents
//                       are kept as of their last flush
//       (with KORVEL_FAULT_TREES=DIR[:DIR...], the directories named, a
//       backup's place say, are cut as the installation is; a directory the
//       run makes there starts empty on the disk and keeps its name)
//       full    the disk is full from there on, and stays full for later runs
//               (see KORVEL_FAULT_DISK)
//       remove=PATH     remove the file PATH before the operation, as another
//                       process could (the operation itself is done)
//       move=FROM>TO    rename FROM to TO before the operation (the
//                       installation moved away while the run works)
//       sigint  SIGINT arrives there, as from a Ctrl-C, before the operation,
//               which then goes ahead
//     N may also be a letter and a number ("n2": the second rename), to act at
//     the N-th operation of one kind.
//     Several faults are separated by commas. A power cut at an operation
//     after the run's last one cuts the power as the run ends.
//   KORVEL_FAULT_DISK=FILE    the disk's capacity in bytes, kept in FILE (out of
//                             the installation) so that it lasts across runs.
//                             A "full" fault writes the bytes in use at that
//                             point; every run that finds FILE lets writes grow
//                             the installation's files only up to it (a write
//                             that does not fit is shortened, then fails with
//                             ENOSPC). Erasing files frees space as on a real
//                             disk; removing FILE makes the disk large again.
//   KORVEL_FAULT_RENUMBER=DEV[:FSID]
//                             the disk as a boot that numbered it otherwise
//                             shows it: DEV is added to the device number of
//                             everything the run looks at, and FSID (when
//                             given) to the file system identifier statvfs
//                             gives (another file system altogether)
//
// The caller picks for each kind only the operations it applies to, from the
// letters of a counting run. The installation is the working directory tree.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "convert/signals.h"
#include "driver/chain.h"
#include "driver/driver.h"
#include "hash/hash_registry.h"
#include "support/sys.h"

namespace {

namespace fs = std::filesystem;
using korvel::RealSysCalls;
using korvel::Sys;

// One entry per call of the seam; its letter is the same position in kLetters.
enum class Op { Open, Read, Write, Lseek, Close, Fstat, Stat, Unlink, Rename, Access, Utime, Fsync,
                Fchmod, Fchown, Ftruncate, Lstat, Readlink, Listxattr, Getxattr, Fgetxattr, Fsetxattr,
                Flock, Mkdir, Link, Readdir, Resolve, Count };
constexpr char kLetters[] = "orwlcfsunatymhzkdxgevbijqp";
static_assert(sizeof kLetters - 1 == static_cast<int>(Op::Count), "one letter per operation");

enum class Kind { None, Kill, Eio, Enospc, Eacces, Short, PowerCut, PowerCutNames, Full, Remove, Move, Sigint };
struct Fault {
  long long target;
  Kind kind;
  char letter = 0;     // with a letter, target counts only the operations of that letter
  std::string from;    // Remove, Move: the path acted on
  std::string to;      // Move: its new name
};

std::vector<Fault> faults;
long long count = 0;
std::map<char, long long> countOf;  // operations so far, by letter
bool diskFull = false;   // after a short write, for the rest of the run
bool shortNext = false;  // the write in hand is the short one
std::string trace;       // one letter per operation, when counting
bool tracing = false;
FILE* logFile = nullptr;
std::map<int, std::string> fdPaths;  // what each open descriptor names, for the log
std::string root;                    // the installation: the working directory
std::vector<std::string> trees;      // further directories a power cut covers (KORVEL_FAULT_TREES)

// ---------------------------------------------------------------------------
// The disk that stays full across runs.

const char* diskFile = nullptr;
long long capacity = -1;  // bytes the installation's files may take; -1: no limit

long long BytesInUse() {
  long long total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        it->path().parent_path().filename() != ".korvel-powercut-hold") {
      total += st.st_size;
    }
  }
  return total;
}

void FillDisk() {
  capacity = BytesInUse();
  if (diskFile == nullptr) return;
  if (FILE* f = std::fopen(diskFile, "w")) {
    std::fprintf(f, "%lld\n", capacity);
    std::fclose(f);
  }
}

// How many of n bytes written at the descriptor's position fit on the disk.
std::size_t Fits(int fd, std::size_t n) {
  if (capacity < 0) return n;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return n;
  const int flags = ::fcntl(fd, F_GETFL);
  const off_t at = (flags >= 0 && (flags & O_APPEND)) ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
  const long long growth = static_cast<long long>(at) + static_cast<long long>(n) - st.st_size;
  if (growth <= 0) return n;
  const long long room = std::max(0LL, capacity - BytesInUse());
  if (growth <= room) return n;
  const long long fit = static_cast<long long>(n) - (growth - room);
  return fit > 0 ? static_cast<std::size_t>(fit) : 0;
}

// ---------------------------------------------------------------------------
// The power cut.
//
// A shadow of what is on the disk for sure ("durable") is kept beside the real
// files, and at the cut the installation is rewritten to it:
//  - A file's contents are durable as of its last successful fsync. A file
//    that existed at the start and was never flushed keeps its contents of the
//    start: nothing written to it in place is taken to have reached the disk.
//    A file created in the run and never flushed comes back empty when its name
//    survives: file systems with delayed allocation do exactly that (the name
//    and the size may be committed with other metadata, the blocks not).
//  - A directory's entries are durable as of its last successful fsync; at the
//    start, its entries of the start. Creations, renames and removals made
//    since are lost: POSIX promises neither that flushing a file makes its name
//    durable nor that a rename reaches the disk before its directory is flushed.
//    With "powercut-names" every such change is taken to have reached the disk
//    instead (a file system's journal may commit them all on its own at any
//    moment), while file contents stay as of their last flush: the state in
//    which a rename puts a never-flushed, empty file over the real one.
// The two are the extremes of what a program may rely on; a real cut may also
// leave states between them (some renames through, others not) or a file
// written in place half old, half new, which are not produced here.
// A file that comes back is the same file (device, inode, modification time as
// of its last flush), as after a real cut: the updater's journal knows files by
// them. To that end a file whose name the run removes (or renames another file
// over) is kept by a link in a .korvel-powercut-hold until the cut, which
// removes it (a kill in the same run leaves it behind): the installation's, or
// for a file on another file system that of the first KORVEL_FAULT_TREES
// directory there. Files are
// told apart by device, inode and a generation that grows each time the run
// creates a file, so that an inode number reused after a removal is a new file.
// Only regular files are rewritten; the directories of the start stay.

using Inode = std::tuple<dev_t, ino_t, unsigned>;
struct Content {
  std::string bytes;
  mode_t mode = 0644;
  struct timespec mtime {};
};
bool shadowing = false;
std::map<std::pair<dev_t, ino_t>, unsigned> generations;
std::map<Inode, Content> durable;                           // contents as of their last flush
std::map<std::string, std::map<std::string, Inode>> names;  // directory -> name -> file, as flushed
// Links that keep removed files for the cut: one hold a file system, at the
// top of the first tree that lies on it (a link cannot cross to another).
std::vector<std::pair<dev_t, std::string>> holdDirs;
std::map<Inode, std::string> held;
// Files whose flush failed: as on Linux, the pages that did not reach the disk
// count as written from then on, so a later flush that succeeds makes nothing
// more durable, and a cut brings back what was flushed before the failure.
std::set<Inode> flushFailed;

Inode InodeOf(const struct stat& st) {
  const auto g = generations.find({st.st_dev, st.st_ino});
  return {st.st_dev, st.st_ino, g == generations.end() ? 0u : g->second};
}

bool ReadAll(int fd, std::string& out) {
  out.clear();
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

Content Capture(int fd, const struct stat& st) {
  Content c;
  c.mode = st.st_mode & 07777;
  c.mtime = st.st_mtim;
  (void)ReadAll(fd, c.bytes);
  return c;
}

// The regular files named in a directory now.
std::map<std::string, Inode> Entries(const std::string& dir) {
  std::map<std::string, Inode> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    const std::string path = dir + "/" + e->d_name;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[e->d_name] = InodeOf(st);
  }
  ::closedir(d);
  return out;
}

void StartShadow() {
  shadowing = true;
  std::vector<std::string> dirs;
  std::vector<std::string> tops{root};
  tops.insert(tops.end(), trees.begin(), trees.end());
  for (const std::string& top : tops) {
    std::error_code ec;
    if (!fs::is_directory(top, ec)) continue;
    struct stat topStat {};
    if (::stat(top.c_str(), &topStat) == 0 &&
        std::none_of(holdDirs.begin(), holdDirs.end(), [&](const auto& h) { return h.first == topStat.st_dev; })) {
      holdDirs.emplace_back(topStat.st_dev, top + "/.korvel-powercut-hold");
    }
    dirs.push_back(top);
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == ".korvel-powercut-hold") {
        it.disable_recursion_pending();
      } else if (it->is_directory(ec) && !it->is_symlink(ec)) {
        dirs.push_back(it->path().string());
      }
    }
  }
  for (const std::string& dir : dirs) {
    names[dir] = Entries(dir);
    for (const auto& [name, inode] : names[dir]) {
      const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      struct stat st {};
      if (fd >= 0 && ::fstat(fd, &st) == 0) durable[inode] = Capture(fd, st);
      if (fd >= 0) ::close(fd);
    }
  }
}

// Before a call that may create a file: whether the name is free.
bool Free(const char* path, int flags) {
  struct stat st {};
  return shadowing && (flags & O_CREAT) && ::lstat(path, &st) != 0 && errno == ENOENT;
}

// After it: a file made by the run is a new generation of its inode, with
// nothing durable yet.
void Created(int fd) {
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) ++generations[{st.st_dev, st.st_ino}];
}

std::string DescriptorPath(int fd) {
  char buffer[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// After a successful fsync: what it made durable.
void Flushed(int fd) {
  if (!shadowing) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    const std::string dir = DescriptorPath(fd);
    if (names.count(dir)) names[dir] = Entries(dir);
  } else if (S_ISREG(st.st_mode)) {
    // The descriptor may be open for writing only: read through a new one.
    if (flushFailed.count(InodeOf(st))) return;
    const int rd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (rd < 0) return;
    durable[InodeOf(st)] = Capture(rd, st);
    ::close(rd);
  }
}

// Before a name goes (a removal, or a rename over it): a link in the hold
// keeps its file, so that a cut that takes the removal back finds that very
// file again, with its device, inode and times, as a real disk would.
void Hold(const char* path) {
  struct stat st {};
  if (!shadowing || ::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const Inode inode = InodeOf(st);
  if (held.count(inode)) return;
  const auto hold = std::find_if(holdDirs.begin(), holdDirs.end(), [&](const auto& h) { return h.first == st.st_dev; });
  if (hold == holdDirs.end()) return;
  ::mkdir(hold->second.c_str(), 0700);
  const std::string link = hold->second + "/" + std::to_string(held.size());
  if (::link(path, link.c_str()) == 0) held[inode] = link;
}

// Puts `content` into the file at `path`, leaving bytes that are already
// right alone.
void Restore(const std::string& path, const Content* content) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string want = content != nullptr ? content->bytes : std::string();
  std::string have;
  if (!ReadAll(fd, have) || have != want) {
    (void)::ftruncate(fd, 0);
    for (std::size_t put = 0; put < want.size();) {
      const ssize_t n = ::pwrite(fd, want.data() + put, want.size() - put, static_cast<off_t>(put));
      if (n <= 0) break;
      put += static_cast<std::size_t>(n);
    }
  }
  if (content != nullptr) {
    ::fchmod(fd, content->mode);
    const struct timespec times[2] = {content->mtime, content->mtime};
    ::futimens(fd, times);
  }
  ::close(fd);
}

[[noreturn]] void PowerCut(bool everyName) {
  std::map<std::string, std::map<std::string, Inode>> kept = names;
  if (everyName) {
    for (auto& [dir, entries] : kept) entries = Entries(dir);
  }
  // Every file named now goes to the hold, then the names that survive are
  // linked back to their files and each file is given its durable contents.
  for (const auto& [dir, entries] : kept) {
    for (const auto& [name, inode] : Entries(dir)) {
      const std::string path = dir + "/" + name;
      Hold(path.c_str());
      ::unlink(path.c_str());
    }
  }
  for (const auto& [dir, entries] : kept) {
    for (const auto& [name, inode] : entries) {
      const std::string path = dir + "/" + name;
      const auto h = held.find(inode);
      if (h != held.end()) (void)::link(h->second.c_str(), path.c_str());
      const auto c = durable.find(inode);
      Restore(path, c != durable.end() ? &c->second : nullptr);
    }
  }
  for (const auto& [inode, link] : held) ::unlink(link.c_str());
  for (const auto& hold : holdDirs) ::rmdir(hold.second.c_str());
  ::sync();
  if (logFile != nullptr) std::fflush(logFile);
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

// ---------------------------------------------------------------------------
// Counting and faults.

void Log(Op op, const std::string& what) {
  if (logFile != nullptr) {
    std::fprintf(logFile, "%lld %c %s\n", count, kLetters[static_cast<int>(op)], what.c_str());
  }
}

// Counts the operation; returns the errno it is to fail with, or 0.
int Hit(Op op, const std::string& what) {
  ++count;
  const char letter = kLetters[static_cast<int>(op)];
  const long long ofKind = ++countOf[letter];
  if (tracing) trace += letter;
  Log(op, what);
  int err = 0;
  for (const Fault& f : faults) {
    if (f.letter != 0 ? f.letter != letter || f.target != ofKind : f.target != count) continue;
    switch (f.kind) {
      case Kind::Remove: ::unlink(f.from.c_str()); break;
      case Kind::Move: ::rename(f.from.c_str(), f.to.c_str()); break;
      case Kind::Kill: ::kill(::getpid(), SIGKILL); break;
      case Kind::Sigint: ::raise(SIGINT); break;
      case Kind::PowerCut: PowerCut(false);
      case Kind::PowerCutNames: PowerCut(true);
      case Kind::Full: FillDisk(); break;
      case Kind::Short: shortNext = op == Op::Write; break;
      case Kind::Eio: err = EIO; break;
      case Kind::Enospc: err = ENOSPC; break;
      case Kind::Eacces: err = EACCES; break;
      case Kind::None: break;
    }
  }
  return err;
}
int Hit(Op op, const char* path) { return Hit(op, std::string(path)); }
int Hit(Op op, int fd) {
  if (logFile == nullptr) return Hit(op, std::string());
  const auto p = fdPaths.find(fd);
  return Hit(op, p == fdPaths.end() ? "fd " + std::to_string(fd) : p->second);
}

// Fails the call in hand when its operation is hit: `return Fail(e) ? -1 : real call`.
bool Fail(int err) {
  if (err == 0) return false;
  errno = err;
  return true;
}

ssize_t NoRoom() {
  errno = ENOSPC;
  return -1;
}

const korvel::SysCalls& Real() { return RealSysCalls(); }

// One wrapper per entry of the seam. A new entry gets a letter, an Op and a
// wrapper of one line that counts it (Hit) and, where the call can fail,
// passes on the injected errno (Fail).
int Open(const char* p, int f, mode_t m) {
  if (Fail(Hit(Op::Open, p))) return -1;
  const bool creating = Free(p, f);
  const int fd = Real().open(p, f, m);
  if (fd >= 0 && creating) Created(fd);
  if (fd >= 0 && logFile != nullptr) fdPaths[fd] = p;
  return fd;
}
ssize_t Read(int fd, void* b, std::size_t n) { return Fail(Hit(Op::Read, fd)) ? -1 : Real().read(fd, b, n); }
ssize_t Write(int fd, const void* b, std::size_t n) {
  if (Fail(Hit(Op::Write, fd))) return -1;
  if (diskFull) return NoRoom();
  if (shortNext && n > 0) {
    shortNext = false;
    diskFull = true;
    n /= 2;
  }
  const std::size_t fit = Fits(fd, n);
  if (fit == 0 && n > 0) return NoRoom();
  return Real().write(fd, b, fit);
}
off_t Lseek(int fd, off_t o, int w) { return Fail(Hit(Op::Lseek, fd)) ? -1 : Real().lseek(fd, o, w); }
int Close(int fd) {
  // A failing close still releases the descriptor, as on Linux.
  const int err = Hit(Op::Close, fd);
  fdPaths.erase(fd);
  const int rc = Real().close(fd);
  return Fail(err) ? -1 : rc;
}
// KORVEL_FAULT_RENUMBER: what is added to each device number and file system
// identifier the run is shown.
unsigned long long deviceShift = 0, fileSystemShift = 0;
int Shifted(int result, struct stat* st) {
  if (result == 0) st->st_dev += static_cast<dev_t>(deviceShift);
  return result;
}
int Shifted(int result, struct statvfs* v) {
  if (result == 0) v->f_fsid += static_cast<unsigned long>(fileSystemShift);
  return result;
}

int Fstat(int fd, struct stat* st) { return Fail(Hit(Op::Fstat, fd)) ? -1 : Shifted(Real().fstat(fd, st), st); }
int Stat(const char* p, struct stat* st) { return Fail(Hit(Op::Stat, p)) ? -1 : Shifted(Real().stat(p, st), st); }
int Unlink(const char* p) {
  if (Fail(Hit(Op::Unlink, p))) return -1;
  Hold(p);
  return Real().unlink(p);
}
int Rename(const char* a, const char* b) {
  if (Fail(Hit(Op::Rename, std::string(a) + " -> " + b))) return -1;
  Hold(b);
  return Real().rename(a, b);
}
int Access(const char* p, int h) { return Fail(Hit(Op::Access, p)) ? -1 : Real().access(p, h); }
int Utime(const char* p, const struct utimbuf* t) {
  return Fail(Hit(Op::Utime, p)) ? -1 : Real().utime(p, t);
}
int Fsync(int fd) {
  if (Fail(Hit(Op::Fsync, fd))) {
    struct stat st {};
    if (shadowing && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) flushFailed.insert(InodeOf(st));
    return -1;
  }
  const int rc = Real().fsync(fd);
  if (rc == 0) Flushed(fd);
  return rc;
}
int Fchmod(int fd, mode_t m) { return Fail(Hit(Op::Fchmod, fd)) ? -1 : Real().fchmod(fd, m); }
int Fchown(int fd, uid_t u, gid_t g) { return Fail(Hit(Op::Fchown, fd)) ? -1 : Real().fchown(fd, u, g); }
int Ftruncate(int fd, off_t l) { return Fail(Hit(Op::Ftruncate, fd)) ? -1 : Real().ftruncate(fd, l); }
int Lstat(const char* p, struct stat* st) { return Fail(Hit(Op::Lstat, p)) ? -1 : Shifted(Real().lstat(p, st), st); }
ssize_t Readlink(const char* p, char* b, std::size_t n) {
  return Fail(Hit(Op::Readlink, p)) ? -1 : Real().readlink(p, b, n);
}
ssize_t Listxattr(const char* p, char* l, std::size_t n) {
  return Fail(Hit(Op::Listxattr, p)) ? -1 : Real().listxattr(p, l, n);
}
ssize_t Getxattr(const char* p, const char* k, void* v, std::size_t n) {
  return Fail(Hit(Op::Getxattr, p)) ? -1 : Real().getxattr(p, k, v, n);
}
ssize_t Fgetxattr(int fd, const char* k, void* v, std::size_t n) {
  return Fail(Hit(Op::Fgetxattr, fd)) ? -1 : Real().fgetxattr(fd, k, v, n);
}
int Fsetxattr(int fd, const char* k, const void* v, std::size_t n, int f) {
  return Fail(Hit(Op::Fsetxattr, fd)) ? -1 : Real().fsetxattr(fd, k, v, n, f);
}
int Flock(int fd, int how) { return Fail(Hit(Op::Flock, fd)) ? -1 : Real().flock(fd, how); }

// The calls on a name relative to a held directory count as the calls on the
// name itself (an openat is an open, an fstatat a stat or lstat), and what
// they name is the full path the directory's descriptor leads to now.
std::string FullPath(int dir, const char* p) {
  if (dir == AT_FDCWD || p[0] == '/') return p;
  const std::string d = DescriptorPath(dir);
  return std::string(p) == "." ? d : d + "/" + p;
}
int Openat(int dir, const char* p, int f, mode_t m) {
  const std::string full = FullPath(dir, p);
  if (Fail(Hit(Op::Open, full))) return -1;
  const bool creating = Free(full.c_str(), f);
  const int fd = Real().openat(dir, p, f, m);
  if (fd >= 0 && creating) Created(fd);
  if (fd >= 0 && logFile != nullptr) fdPaths[fd] = full;
  return fd;
}
int Fstatat(int dir, const char* p, struct stat* st, int f) {
  const Op op = (f & AT_SYMLINK_NOFOLLOW) ? Op::Lstat : Op::Stat;
  return Fail(Hit(op, FullPath(dir, p))) ? -1 : Shifted(Real().fstatat(dir, p, st, f), st);
}
// A look at a name's attributes counts as the stat or lstat it is beside.
int Statx(int dir, const char* p, int f, unsigned m, struct statx* x) {
  const Op op = (f & AT_SYMLINK_NOFOLLOW) ? Op::Lstat : Op::Stat;
  return Fail(Hit(op, FullPath(dir, p))) ? -1 : Real().statx(dir, p, f, m, x);
}
int Unlinkat(int dir, const char* p, int f) {
  const std::string full = FullPath(dir, p);
  if (Fail(Hit(Op::Unlink, full))) return -1;
  Hold(full.c_str());
  return Real().unlinkat(dir, p, f);
}
int Renameat(int da, const char* a, int db, const char* b) {
  const std::string to = FullPath(db, b);
  if (Fail(Hit(Op::Rename, FullPath(da, a) + " -> " + to))) return -1;
  Hold(to.c_str());
  return Real().renameat(da, a, db, b);
}
int Faccessat(int dir, const char* p, int h, int f) {
  return Fail(Hit(Op::Access, FullPath(dir, p))) ? -1 : Real().faccessat(dir, p, h, f);
}
ssize_t Readlinkat(int dir, const char* p, char* b, std::size_t n) {
  return Fail(Hit(Op::Readlink, FullPath(dir, p))) ? -1 : Real().readlinkat(dir, p, b, n);
}
int Utimensat(int dir, const char* p, const struct timespec t[2], int f) {
  return Fail(Hit(Op::Utime, FullPath(dir, p))) ? -1 : Real().utimensat(dir, p, t, f);
}
// A new directory and a second name are names the run creates; the times of
// an open file count as a utime, opening a listing as an fstat, closing it as
// a close, a look at a file system's free space as a stat.
int Mkdirat(int dir, const char* p, mode_t m) {
  const std::string full = FullPath(dir, p);
  if (Fail(Hit(Op::Mkdir, full))) return -1;
  const int rc = Real().mkdirat(dir, p, m);
  // A directory made in a tree the cut covers holds nothing durable yet.
  if (rc == 0 && shadowing) {
    std::error_code ec;
    const std::string made = fs::weakly_canonical(full, ec).string();
    for (const auto& [known, entries] : names) {
      if (made.starts_with(known + "/")) {
        names[made] = {};
        break;
      }
    }
  }
  return rc;
}
int Linkat(int da, const char* a, int db, const char* b, int f) {
  return Fail(Hit(Op::Link, FullPath(da, a) + " -> " + FullPath(db, b))) ? -1 : Real().linkat(da, a, db, b, f);
}
int Futimens(int fd, const struct timespec t[2]) { return Fail(Hit(Op::Utime, fd)) ? -1 : Real().futimens(fd, t); }
DIR* Fdopendir(int fd) { return Fail(Hit(Op::Fstat, fd)) ? nullptr : Real().fdopendir(fd); }
struct dirent* Readdir(DIR* d) {
  return Fail(Hit(Op::Readdir, ::dirfd(d))) ? nullptr : Real().readdir(d);
}
int Closedir(DIR* d) {
  // As a failing close, a failing closedir still releases the listing.
  const int fd = ::dirfd(d);
  const int err = Hit(Op::Close, fd);
  fdPaths.erase(fd);
  const int rc = Real().closedir(d);
  return Fail(err) ? -1 : rc;
}
char* Getcwd(char* b, std::size_t n) { return Fail(Hit(Op::Resolve, "(working directory)")) ? nullptr : Real().getcwd(b, n); }
char* Realpath(const char* p, char* r) { return Fail(Hit(Op::Resolve, p)) ? nullptr : Real().realpath(p, r); }
int Statvfs(const char* p, struct statvfs* v) { return Fail(Hit(Op::Stat, p)) ? -1 : Shifted(Real().statvfs(p, v), v); }
int Fstatvfs(int fd, struct statvfs* v) { return Fail(Hit(Op::Fstat, fd)) ? -1 : Shifted(Real().fstatvfs(fd, v), v); }
void NoSleep(unsigned) {}

const char* countFile = nullptr;

void WriteTrace() {
  if (countFile == nullptr) return;
  if (FILE* f = std::fopen(countFile, "w")) {
    std::fputs(trace.c_str(), f);
    std::fclose(f);
  }
}

Kind KindNamed(const std::string& k) {
  static const std::map<std::string, Kind> kinds = {
      {"kill", Kind::Kill},       {"eio", Kind::Eio},           {"enospc", Kind::Enospc},
      {"eacces", Kind::Eacces},   {"short", Kind::Short},       {"powercut", Kind::PowerCut},
      {"powercut-names", Kind::PowerCutNames},                  {"full", Kind::Full},
      {"sigint", Kind::Sigint}};
  const auto k2 = kinds.find(k);
  return k2 == kinds.end() ? Kind::None : k2->second;
}

// "N:KIND[,M:KIND...]"; false when malformed.
bool ParseFaults(const std::string& text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string one = text.substr(at, comma - at);
    const std::size_t colon = one.find(':');
    if (colon == std::string::npos) return false;
    Fault f{0, Kind::None, 0, {}, {}};
    const bool byLetter = colon > 0 && std::strchr(kLetters, one[0]) != nullptr;
    if (byLetter) f.letter = one[0];
    f.target = std::atoll(one.c_str() + (byLetter ? 1 : 0));
    const std::string kind = one.substr(colon + 1);
    if (kind.starts_with("remove=")) {
      f.kind = Kind::Remove;
      f.from = kind.substr(7);
    } else if (kind.starts_with("move=") && kind.find('>') != std::string::npos) {
      f.kind = Kind::Move;
      f.from = kind.substr(5, kind.find('>') - 5);
      f.to = kind.substr(kind.find('>') + 1);
    } else {
      f.kind = KindNamed(kind);
    }
    if (f.kind == Kind::None || f.target < 1) return false;
    faults.push_back(f);
    at = comma + 1;
  }
  return !faults.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (!korvel::OpenClosedStandardDescriptors()) return korvel::kExitNoConfig;
  korvel::InitHashRegistry();
  korvel::InstallSignalHandlers();
  std::error_code ec;
  root = fs::current_path(ec).string();
  countFile = std::getenv("KORVEL_FAULT_COUNT");
  tracing = countFile != nullptr;
  if (const char* log = std::getenv("KORVEL_FAULT_LOG")) logFile = std::fopen(log, "w");
  if (const char* fault = std::getenv("KORVEL_FAULT")) {
    if (!ParseFaults(fault)) return 98;
  }
  if (const char* extra = std::getenv("KORVEL_FAULT_TREES")) {
    for (std::string list = extra; !list.empty();) {
      const std::size_t colon = std::min(list.find(':'), list.size());
      if (colon > 0) trees.push_back(fs::weakly_canonical(list.substr(0, colon), ec).string());
      list.erase(0, std::min(colon + 1, list.size()));
    }
  }
  if (const char* renumber = std::getenv("KORVEL_FAULT_RENUMBER")) {
    char* end = nullptr;
    deviceShift = std::strtoull(renumber, &end, 10);
    if (end != nullptr && *end == ':') fileSystemShift = std::strtoull(end + 1, &end, 10);
    if (end == nullptr || *end != '\0' || deviceShift == 0) return 98;
  }
  diskFile = std::getenv("KORVEL_FAULT_DISK");
  if (diskFile != nullptr) {
    if (FILE* f = std::fopen(diskFile, "r")) {
      if (std::fscanf(f, "%lld", &capacity) != 1) capacity = -1;
      std::fclose(f);
    }
  }
  for (const Fault& f : faults) {
    if (f.kind == Kind::PowerCut || f.kind == Kind::PowerCutNames) {
      if (!shadowing) StartShadow();
    }
  }
  korvel::SysCalls& s = Sys();
  s.open = Open; s.read = Read; s.write = Write; s.lseek = Lseek; s.close = Close; s.fstat = Fstat;
  s.stat = Stat; s.unlink = Unlink; s.rename = Rename; s.access = Access; s.utime = Utime;
  s.fsync = Fsync; s.fchmod = Fchmod; s.fchown = Fchown; s.ftruncate = Ftruncate; s.lstat = Lstat;
  s.readlink = Readlink; s.listxattr = Listxattr; s.getxattr = Getxattr; s.fgetxattr = Fgetxattr;
  s.fsetxattr = Fsetxattr; s.flock = Flock; s.sleepMs = NoSleep;
  s.openat = Openat; s.fstatat = Fstatat; s.unlinkat = Unlinkat; s.renameat = Renameat;
  s.faccessat = Faccessat; s.readlinkat = Readlinkat; s.utimensat = Utimensat;
  s.mkdirat = Mkdirat; s.linkat = Linkat; s.futimens = Futimens; s.fdopendir = Fdopendir; s.readdir = Readdir;
  s.closedir = Closedir; s.getcwd = Getcwd; s.realpath = Realpath; s.statvfs = Statvfs;
  s.fstatvfs = Fstatvfs;
  s.statx = Statx;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = korvel::RunUpgrade(args, korvel::DefaultChain(), korvel::DefaultPasswordMode());
  WriteTrace();
  if (logFile != nullptr) std::fclose(logFile);
  logFile = nullptr;
  for (const Fault& f : faults) {
    if (f.target > count && (f.kind == Kind::PowerCut || f.kind == Kind::PowerCutNames)) {
      std::fflush(stdout);
      PowerCut(f.kind == Kind::PowerCutNames);
    }
  }
  return status;
}
