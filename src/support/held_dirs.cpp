#include "support/held_dirs.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <algorithm>
#include <map>
#include <utility>

#include "support/sys.h"

namespace korvel {
namespace {

// A held spelling. Two spellings of one directory share its descriptor;
// `owned` says which entry closes it.
struct Held {
  Dir dir;
  bool owned = false;
};

// The held spellings by their text without the trailing '/' ("data" for
// "data/", "" for the root directory "/"), so that a path's prefix up to a
// '/' and a path that names a directory without its '/' are both looked up as
// they stand. The working directory is kept apart: no prefix of a name is
// empty but that of an absolute one.
struct Table {
  std::map<std::string, Held, std::less<>> spelled;
  Held working;
  bool workingHeld = false;
};

Table& Held_() {
  static Table table;
  return table;
}

std::string_view KeyOf(std::string_view display) { return display.substr(0, display.size() - 1); }

Held* Find(std::string_view display) {
  Table& t = Held_();
  if (display.empty()) return t.workingHeld ? &t.working : nullptr;
  const auto found = t.spelled.find(KeyOf(display));
  return found == t.spelled.end() ? nullptr : &found->second;
}

void Put(const std::string& display, Held held) {
  Table& t = Held_();
  if (display.empty()) {
    t.working = std::move(held);
    t.workingHeld = true;
  } else {
    t.spelled.emplace(std::string(KeyOf(display)), std::move(held));
  }
}

int OpenDirectory(const std::string& display) {
  // The working directory is no link; any other one is held as the run has
  // always reached it, through a link at its name too.
  const char* name = display.empty() ? "." : display.c_str();
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (display.empty() ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = Sys().open(name, flags, 0);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The trailing '/' is what lets HeldDirectoryOf compare by plain prefix: "data/" does not claim
// "database/x", while "data" would.
bool Spelling(const std::string& display) { return display.empty() || display.back() == '/'; }

// A held directory with the file system it lies on.
Dir Holding(int fd, const std::string& display) {
  Dir dir{fd, display};
  struct stat st {};
  struct statvfs vfs {};
  if (Sys().fstat(fd, &st) == 0 && Sys().fstatvfs(fd, &vfs) == 0) {
    dir.device = static_cast<std::uint64_t>(st.st_dev);
    dir.fileSystem = static_cast<std::uint64_t>(vfs.f_fsid);
  }
  return dir;
}

// The soft limit on open descriptors; -1 when there is none to keep to.
long long SoftLimit() {
  struct rlimit limit {};
  if (Sys().getNofile(&limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long long>(limit.rlim_cur);
}

// The descriptors in use at least: descriptors are handed out lowest first,
// so every number below the highest held one is taken.
long long InUse() {
  long long highest = 2;
  const Table& t = Held_();
  if (t.workingHeld) highest = std::max<long long>(highest, t.working.dir.fd);
  for (const auto& [key, held] : t.spelled) highest = std::max<long long>(highest, held.dir.fd);
  return highest + 1;
}

}  // namespace

bool HoldDirectory(const std::string& display, int spare, int* error) {
  const auto failed = [error] {
    if (error != nullptr) *error = errno;
    return false;
  };
  if (!Spelling(display)) return failed();
  if (const Held* held = Find(display); held != nullptr) {
    if (held->dir.fd >= 0) return true;
    errno = held->dir.error;
    return failed();
  }
  const int fd = OpenDirectory(display);
  if (fd < 0) return failed();
  if (spare > 0) {
    const long long soft = SoftLimit();
    if (soft >= 0 && fd + 1LL + spare > soft) {
      Sys().close(fd);
      errno = EMFILE;
      return failed();
    }
  }
  Put(display, Held{Holding(fd, display), true});
  return true;
}

void HoldUnreachable(const std::string& display, int error) {
  if (!Spelling(display) || Find(display) != nullptr) return;
  Put(display, Held{Dir{.fd = -1, .display = display, .error = error != 0 ? error : ENOENT}, false});
}

bool HoldDirectoryAlias(const std::string& display, const std::string& of) {
  if (!Spelling(display) || display.empty()) return false;
  const Held* held = Find(of);
  if (held == nullptr || held->dir.fd < 0) return false;
  if (Find(display) != nullptr) return true;
  const int fd = OpenDirectory(display);
  if (fd < 0) return false;
  struct stat mine {}, theirs {};
  const bool same = Sys().fstat(fd, &mine) == 0 && Sys().fstat(held->dir.fd, &theirs) == 0 &&
                    mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
  Sys().close(fd);
  if (!same) return false;
  Dir alias = held->dir;
  alias.display = display;
  alias.error = 0;
  Put(display, Held{alias, false});
  return true;
}

void ReleaseDirectories() {
  Table& t = Held_();
  for (auto& [key, held] : t.spelled) {
    if (held.owned) Sys().close(held.dir.fd);
  }
  t.spelled.clear();
  if (t.workingHeld && t.working.owned) Sys().close(t.working.dir.fd);
  t.working = {};
  t.workingHeld = false;
}

void MakeRoomToHold(std::size_t more, int spare) {
  struct rlimit limit {};
  if (Sys().getNofile(&limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const rlim_t wanted = static_cast<rlim_t>(InUse()) + static_cast<rlim_t>(more) + static_cast<rlim_t>(spare);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  (void)Sys().setNofile(&limit);  // when it cannot be raised, the holds say which base does not fit
}

const Dir* HeldDirectoryOf(std::string_view path) {
  const Table& t = Held_();
  const Dir* working = t.workingHeld && !path.empty() && path.front() != '/' ? &t.working.dir : nullptr;
  if (t.spelled.empty() || path.empty()) return working;
  // The path itself, when it names a directory without its '/'.
  if (path.back() != '/') {
    if (const auto found = t.spelled.find(path); found != t.spelled.end()) return &found->second.dir;
  }
  // Then each prefix that ends at a '/', from the longest down.
  for (std::size_t end = path.rfind('/'); end != std::string_view::npos; end = path.rfind('/', end - 1)) {
    if (const auto found = t.spelled.find(path.substr(0, end)); found != t.spelled.end()) return &found->second.dir;
    if (end == 0) break;
  }
  return working;
}

bool IsHeldSpelling(std::string_view display) {
  if (display.empty()) return Held_().workingHeld;
  if (display.back() != '/') return false;
  const Held* held = Find(display);
  return held != nullptr;
}

Located Locate(const std::string& path) {
  const Dir* dir = HeldDirectoryOf(path);
  if (dir == nullptr) return {AT_FDCWD, path, 0};
  // What follows the directory's spelling, without the '/' that parts them
  // (a name relative to the descriptor never begins with one, which would
  // make the system resolve it from the top).
  std::size_t from = std::min(dir->display.size(), path.size());
  while (from < path.size() && path[from] == '/') ++from;
  if (from >= path.size()) return {dir->fd, ".", dir->error};
  return {dir->fd, path.substr(from), dir->error};
}

namespace {

// A name in a directory held as unreachable: errno is set as the start found it.
bool Unreachable(const Located& at) {
  if (at.error == 0) return false;
  errno = at.error;
  return true;
}

}  // namespace

int OpenName(const std::string& path, int flags, mode_t mode) {
  const Located at = Locate(path);
  if (Unreachable(at)) return -1;
  if (at.dir == AT_FDCWD) return Sys().open(path.c_str(), flags, mode);
  return Sys().openat(at.dir, at.name.c_str(), flags, mode);
}

int StatName(const std::string& path, struct stat* st) {
  const Located at = Locate(path);
  if (Unreachable(at)) return -1;
  if (at.dir == AT_FDCWD) return Sys().stat(path.c_str(), st);
  return Sys().fstatat(at.dir, at.name.c_str(), st, 0);
}

int LstatName(const std::string& path, struct stat* st) {
  const Located at = Locate(path);
  if (Unreachable(at)) return -1;
  if (at.dir == AT_FDCWD) return Sys().lstat(path.c_str(), st);
  return Sys().fstatat(at.dir, at.name.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int UnlinkName(const std::string& path) {
  const Located at = Locate(path);
  if (Unreachable(at)) return -1;
  if (at.dir == AT_FDCWD) return Sys().unlink(path.c_str());
  return Sys().unlinkat(at.dir, at.name.c_str(), 0);
}

int RenameName(const std::string& from, const std::string& to) {
  const Located a = Locate(from);
  const Located b = Locate(to);
  if (Unreachable(a) || Unreachable(b)) return -1;
  if (a.dir == AT_FDCWD && b.dir == AT_FDCWD) return Sys().rename(from.c_str(), to.c_str());
  return Sys().renameat(a.dir, a.name.c_str(), b.dir, b.name.c_str());
}

int AccessName(const std::string& path, int how) {
  const Located at = Locate(path);
  if (Unreachable(at)) return -1;
  if (at.dir == AT_FDCWD) return Sys().access(path.c_str(), how);
  return Sys().faccessat(at.dir, at.name.c_str(), how, 0);
}

ssize_t ReadlinkName(const std::string& path, char* buf, std::size_t size) {
  const Located at = Locate(path);
  if (Unreachable(at)) return -1;
  if (at.dir == AT_FDCWD) return Sys().readlink(path.c_str(), buf, size);
  return Sys().readlinkat(at.dir, at.name.c_str(), buf, size);
}

int AttributesOfName(const std::string& path, std::uint64_t& attributes) {
  attributes = 0;
  const Located at = Locate(path);
  if (Unreachable(at)) return -1;
  struct statx stx {};
  const char* name = at.dir == AT_FDCWD ? path.c_str() : at.name.c_str();
  if (Sys().statx(at.dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &stx) != 0) return -1;
  attributes = stx.stx_attributes & stx.stx_attributes_mask;
  return 0;
}

int SetModTimeName(const std::string& path, time_t modified) {
  const Located at = Locate(path);
  if (Unreachable(at)) return -1;
  if (at.dir == AT_FDCWD) {
    struct utimbuf times {};
    times.actime = std::time(nullptr);
    times.modtime = modified;
    return Sys().utime(path.c_str(), &times);
  }
  struct timespec times[2] = {};
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = modified;
  return Sys().utimensat(at.dir, at.name.c_str(), times, 0);
}

std::string AttributeName(const std::string& path) {
  const Located at = Locate(path);
  // No name reaches a file in a directory the start could not hold.
  if (at.error != 0) return std::string();
  if (at.dir == AT_FDCWD) return path;
  // Without /proc the name is all there is.
  static const bool haveProc = Sys().access("/proc/self/fd", F_OK) == 0;
  if (!haveProc) return path;
  return "/proc/self/fd/" + std::to_string(at.dir) + "/" + at.name;
}

std::uint64_t FileSystemOfName(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return 0;
  const Dir* dir = HeldDirectoryOf(path);
  if (dir != nullptr && dir->fileSystem != 0 && dir->device == static_cast<std::uint64_t>(st.st_dev)) {
    return dir->fileSystem;
  }
  struct statvfs vfs {};
  if (Sys().statvfs(AttributeName(path).c_str(), &vfs) != 0) return 0;
  return static_cast<std::uint64_t>(vfs.f_fsid);
}

}  // namespace korvel
