// korvel-upgrade-faulty: the updater with a fault injected under its file
// layer, for the fault-injection tests. It behaves exactly as korvel-upgrade
// and, steered by its environment, counts the file operations of a run or
// makes one of them fail:
//
//   KORVEL_FAULT_COUNT=FILE   write the run's file operations to FILE, one
//                             letter each (o open, r read, w write, y fsync,
//                             n rename, and others for the rest)
//   KORVEL_FAULT=N:KIND       at the N-th file operation (counted from 1):
//       kill    stop the process there (SIGKILL), before the operation
//       eio     fail it with EIO      (open, read, write, fsync, rename)
//       enospc  fail it with ENOSPC   (write, fsync)
//       eacces  fail it with EACCES   (open, rename)
//       short   write only part of the bytes; the next write finds the disk
//               full (ENOSPC)
//   The caller picks for each kind only the operations it applies to, from
//   the letters of a counting run.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/chain.h"
#include "driver/driver.h"
#include "hash/hash_registry.h"
#include "support/sys.h"

namespace {

using korvel::RealSysCalls;
using korvel::Sys;

enum class Op { Open, Read, Write, Lseek, Close, Fstat, Stat, Unlink, Rename, Access, Utime, Fsync,
                Fchmod, Fchown, Ftruncate };
enum class Kind { None, Kill, Eio, Enospc, Eacces, Short };

long long target = 0;
Kind kind = Kind::None;
long long count = 0;
bool diskFull = false;
std::string trace;  // one letter per operation, when counting
bool tracing = false;

char Letter(Op op) { return "orwlcfsunatymhz"[static_cast<int>(op)]; }

// Counts the operation; true when it is the one to fail (errno is then set).
bool Hit(Op op) {
  ++count;
  if (tracing) trace += Letter(op);
  if (count != target) return false;
  if (kind == Kind::Kill) ::kill(::getpid(), SIGKILL);
  switch (kind) {
    case Kind::Eio: errno = EIO; return true;
    case Kind::Enospc: errno = ENOSPC; return true;
    case Kind::Eacces: errno = EACCES; return true;
    default: return false;
  }
}

int Open(const char* p, int f, mode_t m) { return Hit(Op::Open) ? -1 : RealSysCalls().open(p, f, m); }
ssize_t Read(int fd, void* b, std::size_t n) { return Hit(Op::Read) ? -1 : RealSysCalls().read(fd, b, n); }
ssize_t Write(int fd, const void* b, std::size_t n) {
  const bool shortHere = count + 1 == target && kind == Kind::Short;
  if (Hit(Op::Write)) return -1;
  if (diskFull) {
    errno = ENOSPC;
    return -1;
  }
  if (shortHere && n > 0) {
    diskFull = true;
    return RealSysCalls().write(fd, b, n / 2);
  }
  return RealSysCalls().write(fd, b, n);
}
off_t Lseek(int fd, off_t o, int w) { Hit(Op::Lseek); return RealSysCalls().lseek(fd, o, w); }
int Close(int fd) { Hit(Op::Close); return RealSysCalls().close(fd); }
int Fstat(int fd, struct stat* st) { Hit(Op::Fstat); return RealSysCalls().fstat(fd, st); }
int Stat(const char* p, struct stat* st) { Hit(Op::Stat); return RealSysCalls().stat(p, st); }
int Unlink(const char* p) { Hit(Op::Unlink); return RealSysCalls().unlink(p); }
int Rename(const char* a, const char* b) { return Hit(Op::Rename) ? -1 : RealSysCalls().rename(a, b); }
int Access(const char* p, int h) { Hit(Op::Access); return RealSysCalls().access(p, h); }
int Utime(const char* p, const struct utimbuf* t) { Hit(Op::Utime); return RealSysCalls().utime(p, t); }
int Fsync(int fd) { return Hit(Op::Fsync) ? -1 : RealSysCalls().fsync(fd); }
int Fchmod(int fd, mode_t m) { Hit(Op::Fchmod); return RealSysCalls().fchmod(fd, m); }
int Fchown(int fd, uid_t u, gid_t g) { Hit(Op::Fchown); return RealSysCalls().fchown(fd, u, g); }
int Ftruncate(int fd, off_t l) { Hit(Op::Ftruncate); return RealSysCalls().ftruncate(fd, l); }
void NoSleep(unsigned) {}

const char* countFile = nullptr;

void WriteTrace() {
  if (countFile == nullptr) return;
  if (FILE* f = std::fopen(countFile, "w")) {
    std::fputs(trace.c_str(), f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  korvel::InitHashRegistry();
  countFile = std::getenv("KORVEL_FAULT_COUNT");
  tracing = countFile != nullptr;
  if (const char* fault = std::getenv("KORVEL_FAULT")) {
    const char* colon = std::strchr(fault, ':');
    if (colon == nullptr) return 98;
    target = std::atoll(fault);
    const std::string k = colon + 1;
    kind = k == "kill" ? Kind::Kill : k == "eio" ? Kind::Eio : k == "enospc" ? Kind::Enospc
         : k == "eacces" ? Kind::Eacces : k == "short" ? Kind::Short : Kind::None;
    if (kind == Kind::None || target < 1) return 98;
  }
  korvel::SysCalls& s = Sys();
  s.open = Open; s.read = Read; s.write = Write; s.lseek = Lseek; s.close = Close; s.fstat = Fstat;
  s.stat = Stat; s.unlink = Unlink; s.rename = Rename; s.access = Access; s.utime = Utime;
  s.fsync = Fsync; s.fchmod = Fchmod; s.fchown = Fchown; s.ftruncate = Ftruncate; s.sleepMs = NoSleep;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = korvel::RunUpgrade(args, korvel::DefaultChain(), korvel::DefaultPasswordMode());
  WriteTrace();
  return status;
}
