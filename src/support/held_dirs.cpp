#include "support/held_dirs.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>

#include "support/sys.h"

namespace korvel {
namespace {

// Spelling -> held directory. Two spellings of one directory share its
// descriptor; `owned` says which entry closes it.
struct Held {
  Dir dir;
  bool owned = false;
};

std::map<std::string, Held>& Table() {
  static std::map<std::string, Held> table;
  return table;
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

}  // namespace

bool HoldDirectory(const std::string& display) {
  if (!Spelling(display)) return false;
  if (Table().count(display)) return true;
  const int fd = OpenDirectory(display);
  if (fd < 0) return false;
  Table()[display] = Held{Holding(fd, display), true};
  return true;
}

bool HoldDirectoryAlias(const std::string& display, const std::string& of) {
  if (!Spelling(display) || display.empty()) return false;
  const auto held = Table().find(of);
  if (held == Table().end()) return false;
  if (Table().count(display)) return true;
  const int fd = OpenDirectory(display);
  if (fd < 0) return false;
  struct stat mine {}, theirs {};
  const bool same = Sys().fstat(fd, &mine) == 0 && Sys().fstat(held->second.dir.fd, &theirs) == 0 &&
                    mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
  Sys().close(fd);
  if (!same) return false;
  Dir alias = held->second.dir;
  alias.display = display;
  Table()[display] = Held{alias, false};
  return true;
}

void ReleaseDirectories() {
  for (auto& [display, held] : Table()) {
    if (held.owned) Sys().close(held.dir.fd);
  }
  Table().clear();
}

const Dir* HeldDirectoryOf(const std::string& path) {
  const Dir* best = nullptr;
  for (const auto& [display, held] : Table()) {
    if (display.empty()) {
      if (best == nullptr && !path.empty() && path.front() != '/') best = &held.dir;
      continue;
    }
    const bool inside = path.starts_with(display) || path + "/" == display;
    if (inside && (best == nullptr || display.size() > best->display.size())) best = &held.dir;
  }
  return best;
}

Located Locate(const std::string& path) {
  const Dir* dir = HeldDirectoryOf(path);
  if (dir == nullptr) return {AT_FDCWD, path};
  if (path.size() <= dir->display.size()) return {dir->fd, "."};
  return {dir->fd, path.substr(dir->display.size())};
}

int OpenName(const std::string& path, int flags, mode_t mode) {
  const Located at = Locate(path);
  if (at.dir == AT_FDCWD) return Sys().open(path.c_str(), flags, mode);
  return Sys().openat(at.dir, at.name.c_str(), flags, mode);
}

int StatName(const std::string& path, struct stat* st) {
  const Located at = Locate(path);
  if (at.dir == AT_FDCWD) return Sys().stat(path.c_str(), st);
  return Sys().fstatat(at.dir, at.name.c_str(), st, 0);
}

int LstatName(const std::string& path, struct stat* st) {
  const Located at = Locate(path);
  if (at.dir == AT_FDCWD) return Sys().lstat(path.c_str(), st);
  return Sys().fstatat(at.dir, at.name.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int UnlinkName(const std::string& path) {
  const Located at = Locate(path);
  if (at.dir == AT_FDCWD) return Sys().unlink(path.c_str());
  return Sys().unlinkat(at.dir, at.name.c_str(), 0);
}

int RenameName(const std::string& from, const std::string& to) {
  const Located a = Locate(from);
  const Located b = Locate(to);
  if (a.dir == AT_FDCWD && b.dir == AT_FDCWD) return Sys().rename(from.c_str(), to.c_str());
  return Sys().renameat(a.dir, a.name.c_str(), b.dir, b.name.c_str());
}

int AccessName(const std::string& path, int how) {
  const Located at = Locate(path);
  if (at.dir == AT_FDCWD) return Sys().access(path.c_str(), how);
  return Sys().faccessat(at.dir, at.name.c_str(), how, 0);
}

ssize_t ReadlinkName(const std::string& path, char* buf, std::size_t size) {
  const Located at = Locate(path);
  if (at.dir == AT_FDCWD) return Sys().readlink(path.c_str(), buf, size);
  return Sys().readlinkat(at.dir, at.name.c_str(), buf, size);
}

int SetModTimeName(const std::string& path, time_t modified) {
  const Located at = Locate(path);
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
