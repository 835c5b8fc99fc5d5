/*
 * Takes a non-waiting flock on a directory and keeps the descriptor open for as long as the lock
 * is wanted. A refused attempt closes its descriptor, and only a refusal because of another lock
 * leads to the search of the system's lock list for a process to name.
 */
#include "support/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "support/sys.h"

namespace korvel {
namespace {

// The process holding a whole-file lock on the file with this identity, as
// the system lists it ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF").
long FindHolder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::string line;
  while (std::getline(locks, line)) {
    char k[16] = {}, d[64] = {};
    long holder = 0;
    // The sample line gives k "FLOCK", holder 1234 and d "08:01:5678". A line for a waiter has an
    // extra "->" field, so the number fails to parse and the line is passed over.
    if (std::sscanf(line.c_str(), "%*s %15s %*s %*s %ld %63s", k, &holder, d) == 3 && std::string(k) == "FLOCK" &&
        std::string(d) == wanted && holder > 0 && holder != static_cast<long>(::getpid())) {
      return holder;
    }
  }
  return 0;
}

}  // namespace

RunLock::~RunLock() { Release(); }

RunLock::Result RunLock::Take(const std::string& directory, bool exclusive) {
  // A lock already held is given up first, even if the new attempt then fails.
  Release();
  error_ = 0;
  const std::string dir = directory.empty() ? "." : directory;
  int fd;
  do {
    fd = Sys().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error_ = errno;
    return Result::Failed;
  }
  int rc;
  do {
    rc = Sys().flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved at once, because fstat, the list search and close may change errno.
    error_ = errno;
    const bool held = error_ == EWOULDBLOCK;
    struct stat st {};
    if (held && Sys().fstat(fd, &st) == 0) holder_ = FindHolder(st);
    Sys().close(fd);
    return held ? Result::Held : Result::Failed;
  }
  fd_ = fd;
  return Result::Taken;
}

void RunLock::Release() {
  if (fd_ < 0) return;
  Sys().close(fd_);  // closing the last descriptor releases the lock
  fd_ = -1;
}

}  // namespace korvel
