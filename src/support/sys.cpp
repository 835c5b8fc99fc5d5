/*
 * Holds the process-wide table of system calls, filled at first with thin wrappers around the real
 * ones. Callers reach a call through Sys(), whose table can be written to, and the wrapper behind
 * the entry hands its arguments on and returns the system's result. Apart from the pause, the
 * wrappers neither retry nor translate errors, so short counts, EINTR and errno reach the caller
 * as the system left them. A constant master table stays unchanged beside the writable copy, so
 * replaced entries can still forward to the real calls.
 */
#include "support/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace korvel {
namespace {

// The system's open is variadic, so its address does not fit the table's three-argument pointer.
// The mode is passed on each time and counts only when the flags can create a file.
int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t RealRead(int fd, void* buf, std::size_t count) { return ::read(fd, buf, count); }
ssize_t RealWrite(int fd, const void* buf, std::size_t count) { return ::write(fd, buf, count); }
off_t RealLseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int RealClose(int fd) { return ::close(fd); }
int RealFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int RealStat(const char* path, struct stat* st) { return ::stat(path, st); }
int RealUnlink(const char* path) { return ::unlink(path); }
int RealRename(const char* from, const char* to) { return ::rename(from, to); }
int RealAccess(const char* path, int how) { return ::access(path, how); }
int RealUtime(const char* path, const struct utimbuf* times) { return ::utime(path, times); }
int RealFsync(int fd) { return ::fsync(fd); }
int RealFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int RealFchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int RealFtruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int RealLstat(const char* path, struct stat* st) { return ::lstat(path, st); }
// The target is not null-terminated, so the caller must use the returned length; a result equal to
// size may mean that it was cut.
ssize_t RealReadlink(const char* path, char* buf, std::size_t size) { return ::readlink(path, buf, size); }
ssize_t RealListxattr(const char* path, char* list, std::size_t size) { return ::listxattr(path, list, size); }
ssize_t RealGetxattr(const char* path, const char* name, void* value, std::size_t size) {
  return ::getxattr(path, name, value, size);
}
ssize_t RealFgetxattr(int fd, const char* name, void* value, std::size_t size) {
  return ::fgetxattr(fd, name, value, size);
}
int RealFsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) {
  return ::fsetxattr(fd, name, value, size, flags);
}
int RealFlock(int fd, int operation) { return ::flock(fd, operation); }
void RealSleepMs(unsigned ms) {
  struct timespec ts;
  // Splitting keeps tv_nsec below one second, as nanosleep demands: 1500 ms gives 1 s and
  // 500000000 ns.
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // On a signal nanosleep writes the time left into ts, so the next turn sleeps only the
  // remainder. Any other error ends the pause early.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int RealOpenat(int dir, const char* path, int flags, mode_t mode) { return ::openat(dir, path, flags, mode); }
int RealFstatat(int dir, const char* path, struct stat* st, int flags) { return ::fstatat(dir, path, st, flags); }
int RealUnlinkat(int dir, const char* path, int flags) { return ::unlinkat(dir, path, flags); }
int RealRenameat(int fromDir, const char* from, int toDir, const char* to) {
  return ::renameat(fromDir, from, toDir, to);
}
int RealFaccessat(int dir, const char* path, int how, int flags) { return ::faccessat(dir, path, how, flags); }
ssize_t RealReadlinkat(int dir, const char* path, char* buf, std::size_t size) {
  return ::readlinkat(dir, path, buf, size);
}
int RealUtimensat(int dir, const char* path, const struct timespec times[2], int flags) {
  return ::utimensat(dir, path, times, flags);
}

int RealMkdirat(int dir, const char* path, mode_t mode) { return ::mkdirat(dir, path, mode); }
int RealLinkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  return ::linkat(fromDir, from, toDir, to, flags);
}
int RealFutimens(int fd, const struct timespec times[2]) { return ::futimens(fd, times); }
// On success the stream owns fd: closedir closes it, and the caller must not close it as well.
DIR* RealFdopendir(int fd) { return ::fdopendir(fd); }
// Null means either the end or an error; only errno, cleared before the call, tells them apart.
struct dirent* RealReaddir(DIR* dir) { return ::readdir(dir); }
int RealClosedir(DIR* dir) { return ::closedir(dir); }
char* RealGetcwd(char* buf, std::size_t size) { return ::getcwd(buf, size); }
char* RealRealpath(const char* path, char* resolved) { return ::realpath(path, resolved); }
int RealStatvfs(const char* path, struct statvfs* vfs) { return ::statvfs(path, vfs); }
int RealFstatvfs(int fd, struct statvfs* vfs) { return ::fstatvfs(fd, vfs); }
int RealGetNofile(struct rlimit* limit) { return ::getrlimit(RLIMIT_NOFILE, limit); }
int RealSetNofile(const struct rlimit* limit) { return ::setrlimit(RLIMIT_NOFILE, limit); }
int RealStatx(int dir, const char* path, int flags, unsigned mask, struct statx* stx) {
  return ::statx(dir, path, flags, mask, stx);
}

// Filled by position, so the order must match the members of SysCalls. The compiler misses a swap
// of entries with the same signature, such as RealStat and RealLstat, and a name left off the end
// leaves a null pointer.
const SysCalls kReal{RealOpen,  RealRead,   RealWrite, RealLseek, RealClose,  RealFstat,
                     RealStat,  RealUnlink, RealRename, RealAccess, RealUtime, RealFsync,
                     RealFchmod, RealFchown, RealFtruncate, RealLstat, RealReadlink,
                     RealListxattr, RealGetxattr, RealFgetxattr, RealFsetxattr, RealFlock,
                     RealSleepMs, RealOpenat, RealFstatat, RealUnlinkat, RealRenameat, RealFaccessat,
                     RealReadlinkat, RealUtimensat, RealMkdirat, RealLinkat, RealFutimens, RealFdopendir,
                     RealReaddir, RealClosedir, RealGetcwd, RealRealpath, RealStatvfs, RealFstatvfs,
                     RealGetNofile, RealSetNofile, RealStatx};

}  // namespace

SysCalls& Sys() {
  // Copied from kReal at the first call; later changes to the entries touch this copy alone.
  static SysCalls table = kReal;
  return table;
}

const SysCalls& RealSysCalls() { return kReal; }

}  // namespace korvel
