// The one seam between the file layer and the operating system. Every system
// call the file layer makes goes through this table, so that a test can count
// the calls, fail one of them with a chosen errno, shorten a write or stop the
// process at a given call. Nothing outside src/support calls POSIX for files.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <utime.h>

#include <cstddef>

namespace korvel {

struct SysCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, std::size_t count);
  ssize_t (*write)(int fd, const void* buf, std::size_t count);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*close)(int fd);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*unlink)(const char* path);
  int (*rename)(const char* from, const char* to);
  int (*access)(const char* path, int how);
  int (*utime)(const char* path, const struct utimbuf* times);
  int (*fsync)(int fd);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*ftruncate)(int fd, off_t length);
  int (*lstat)(const char* path, struct stat* st);
  ssize_t (*readlink)(const char* path, char* buf, std::size_t size);
  // Extended attributes: read from a file by name (following links), written
  // to an open file.
  ssize_t (*listxattr)(const char* path, char* list, std::size_t size);
  ssize_t (*getxattr)(const char* path, const char* name, void* value, std::size_t size);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, std::size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, std::size_t size, int flags);
  // An advisory whole-file lock (flock), for the run's lock on the data directory.
  int (*flock)(int fd, int operation);
  // A pause of the calling thread, used between retries of a locked file.
  void (*sleepMs)(unsigned milliseconds);
  // The calls on a name taken relative to an open directory (see
  // support/held_dirs.h), as the system's *at calls; flags as theirs.
  int (*openat)(int dir, const char* path, int flags, mode_t mode);
  int (*fstatat)(int dir, const char* path, struct stat* st, int flags);
  int (*unlinkat)(int dir, const char* path, int flags);
  int (*renameat)(int fromDir, const char* from, int toDir, const char* to);
  int (*faccessat)(int dir, const char* path, int how, int flags);
  ssize_t (*readlinkat)(int dir, const char* path, char* buf, std::size_t size);
  int (*utimensat)(int dir, const char* path, const struct timespec times[2], int flags);
  // The calls behind a backup: a new directory and a second name for a file
  // (relative to an open directory, as mkdirat and linkat), the times of an
  // open file, the names in a directory opened by descriptor (fdopendir,
  // readdir, closedir), and where names lead (getcwd, realpath, statvfs).
  int (*mkdirat)(int dir, const char* path, mode_t mode);
  int (*linkat)(int fromDir, const char* from, int toDir, const char* to, int flags);
  int (*futimens)(int fd, const struct timespec times[2]);
  DIR* (*fdopendir)(int fd);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  char* (*getcwd)(char* buf, std::size_t size);
  char* (*realpath)(const char* path, char* resolved);
  int (*statvfs)(const char* path, struct statvfs* vfs);
  // The file system an open descriptor (an O_PATH one too) lies on, for the
  // identifier it gives each file's identity.
  int (*fstatvfs)(int fd, struct statvfs* vfs);
  // The process's limit on open descriptors (RLIMIT_NOFILE), which the held
  // directories count against.
  int (*getNofile)(struct rlimit* limit);
  int (*setNofile)(const struct rlimit* limit);
  // What the system says of a name beyond stat's facts (statx), relative to
  // an open directory: the mount it lies on (two mounts of one file system, a
  // bind mount, share a device number, but a hard link cannot cross from one
  // to the other), and the attributes that forbid a rename or removal
  // (immutable, append-only), which the restore reads.
  int (*statx)(int dir, const char* path, int flags, unsigned mask, struct statx* stx);
};

// The table in force. Production code never changes it; tests may replace
// entries and must restore them (see ScopedSysCalls).
SysCalls& Sys();

// The real calls, for a test that wraps them.
const SysCalls& RealSysCalls();

// Restores the table it found when it goes out of scope.
class ScopedSysCalls {
 public:
  ScopedSysCalls() : saved_(Sys()) {}
  ~ScopedSysCalls() { Sys() = saved_; }
  ScopedSysCalls(const ScopedSysCalls&) = delete;
  ScopedSysCalls& operator=(const ScopedSysCalls&) = delete;

 private:
  SysCalls saved_;
};

}  // namespace korvel
