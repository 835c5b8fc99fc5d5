/*
 * Swaps the entries of the shared system-call table for functions that can fail on demand. A
 * system call is counted first, then Match looks for a rule that takes it; a hit fails with the
 * rule's errno, a miss goes on to the table saved at construction. The replacements carry no
 * object, so they find theirs through one global pointer. Constructor and destructor change table
 * and pointer together, so nested objects must end in the reverse order of their making. Nothing
 * here locks.
 */
#include "support/seam_faults.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

namespace korvel::test {

namespace {

// The innermost living object, null when there is none. The replacements use it unchecked, as they
// are in the table only while an object lives.
SeamFaults* current = nullptr;

// The name an open descriptor was opened by, as the system keeps it.
std::string DescriptorName(int fd) {
  char name[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink writes no terminating NUL, so the length must come from its result. A failure gives
  // an empty name, which no non-empty ending matches.
  const ssize_t n = ::readlink(link.c_str(), name, sizeof name);
  return n > 0 ? std::string(name, static_cast<std::size_t>(n)) : std::string();
}

template <typename T = int>
T Fail(int err) {
  errno = err;
  return -1;
}

int Open(const char* path, int flags, mode_t mode) {
  SeamFaults& s = *current;
  s.Count(Call::Open, path);
  if (const auto* r = s.Match(Call::Open, path, -1, flags, 0)) return Fail(r->fault.err);
  const int fd = s.Below().open(path, flags, mode);
  // Only a call that really went through counts as a success, so an injected failure never wakes a
  // fault that waits with Once.
  if (fd >= 0) s.Succeeded(Call::Open);
  return fd;
}

ssize_t Read(int fd, void* buf, std::size_t count) {
  SeamFaults& s = *current;
  s.Count(Call::Read, nullptr);
  if (const auto* r = s.Match(Call::Read, nullptr, fd, 0, count)) return Fail<ssize_t>(r->fault.err);
  return s.Below().read(fd, buf, count);
}

ssize_t Write(int fd, const void* buf, std::size_t count) {
  SeamFaults& s = *current;
  s.Count(Call::Write, nullptr);
  if (auto* r = s.Match(Call::Write, nullptr, fd, 0, count)) {
    // With Takes(4096), a write of 5000 bytes puts down 4096 and returns 4096; the rule is then
    // full, and the next matching write fails with `err`.
    if (r->fault.takes != 0 && !r->full) {
      r->full = true;
      return s.Below().write(fd, buf, r->fault.takes);
    }
    if (r->fault.err == 0) return 0;
    return Fail<ssize_t>(r->fault.err);
  }
  return s.Below().write(fd, buf, count);
}

int Fsync(int fd) {
  SeamFaults& s = *current;
  s.Count(Call::Fsync, nullptr);
  if (const auto* r = s.Match(Call::Fsync, nullptr, fd, 0, 0)) return Fail(r->fault.err);
  return s.Below().fsync(fd);
}

int Fchmod(int fd, mode_t mode) {
  SeamFaults& s = *current;
  s.Count(Call::Fchmod, nullptr);
  if (const auto* r = s.Match(Call::Fchmod, nullptr, fd, 0, 0)) return Fail(r->fault.err);
  return s.Below().fchmod(fd, mode);
}

int Rename(const char* from, const char* to) {
  SeamFaults& s = *current;
  s.Count(Call::Rename, from);
  const SeamFaults::Rule* r = s.Match(Call::Rename, from, -1, 0, 0);
  // The target is tried only when no rule took the source, so a fault can name either the
  // temporary or the final file.
  if (r == nullptr) r = s.Match(Call::Rename, to, -1, 0, 0);
  if (r != nullptr) return Fail(r->fault.err);
  const int rc = s.Below().rename(from, to);
  if (rc == 0) s.Succeeded(Call::Rename);
  return rc;
}

int Stat(const char* path, struct stat* st) {
  SeamFaults& s = *current;
  s.Count(Call::Stat, path);
  if (const auto* r = s.Match(Call::Stat, path, -1, 0, 0)) return Fail(r->fault.err);
  return s.Below().stat(path, st);
}

int Lstat(const char* path, struct stat* st) {
  SeamFaults& s = *current;
  s.Count(Call::Lstat, path);
  if (const auto* r = s.Match(Call::Lstat, path, -1, 0, 0)) return Fail(r->fault.err);
  return s.Below().lstat(path, st);
}

ssize_t Readlink(const char* path, char* buf, std::size_t size) {
  SeamFaults& s = *current;
  s.Count(Call::Readlink, path);
  if (const auto* r = s.Match(Call::Readlink, path, -1, 0, 0)) return Fail<ssize_t>(r->fault.err);
  return s.Below().readlink(path, buf, size);
}

ssize_t Readlinkat(int dir, const char* path, char* buf, std::size_t size) {
  SeamFaults& s = *current;
  s.Count(Call::Readlinkat, path);
  if (const auto* r = s.Match(Call::Readlinkat, path, -1, 0, 0)) return Fail<ssize_t>(r->fault.err);
  return s.Below().readlinkat(dir, path, buf, size);
}

void SleepMs(unsigned ms) {
  SeamFaults& s = *current;
  s.Slept(ms);
  if (!s.SkipsSleeps()) s.Below().sleepMs(ms);
}

}  // namespace

// The table is copied before any entry is replaced; otherwise Below() would lead back into these
// functions without end.
SeamFaults::SeamFaults(std::vector<Fault> faults) : below_(Sys()), outer_(current) {
  for (Fault& f : faults) Add(std::move(f));
  current = this;
  SysCalls& sys = Sys();
  sys.open = Open;
  sys.read = Read;
  sys.write = Write;
  sys.fsync = Fsync;
  sys.fchmod = Fchmod;
  sys.rename = Rename;
  sys.stat = Stat;
  sys.lstat = Lstat;
  sys.readlink = Readlink;
  sys.readlinkat = Readlinkat;
  sys.sleepMs = SleepMs;
}

SeamFaults::~SeamFaults() {
  Sys() = below_;
  current = outer_;
}

SeamFaults& SeamFaults::Add(Fault fault) {
  rules_.push_back(Rule{std::move(fault)});
  return *this;
}

// The replacements stay installed and SkipSleeps stays as it was set.
void SeamFaults::Reset() {
  rules_.clear();
  calls_.clear();
  names_.clear();
  done_.clear();
  sleeps_ = 0;
  sleptMs_ = 0;
}

int SeamFaults::Calls(Call call) const {
  const auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

const std::map<std::string, int>& SeamFaults::Names(Call call) const {
  // A kind never called has no entry, so a shared empty map gives the returned reference something
  // lasting to refer to.
  static const std::map<std::string, int> none;
  const auto it = names_.find(call);
  return it == names_.end() ? none : it->second;
}

void SeamFaults::Count(Call call, const char* path) {
  ++calls_[call];
  if (path != nullptr) ++names_[call][path];
}

void SeamFaults::Succeeded(Call call) { done_[call] = true; }

// The first rule that takes the call wins. The pointer leads into rules_, so it holds only until
// the next Add or Reset.
SeamFaults::Rule* SeamFaults::Match(Call call, const char* path, int fd, int flags, std::size_t count) {
  std::string fdName;
  bool fdNamed = false;
  for (Rule& r : rules_) {
    const Fault& f = r.fault;
    if (f.call != call) continue;
    if (f.once != Call::None && !done_[f.once]) continue;
    // The access mode is a value, not a set of bits (O_RDONLY is 0), so it is masked and compared
    // whole.
    if (f.accessMode >= 0 && (flags & O_ACCMODE) != f.accessMode) continue;
    if (f.creates && (flags & O_CREAT) == 0) continue;
    if (!f.on.empty()) {
      // The lookup is made at most once a call, and only if a rule needs it; the flag is separate
      // because an empty name is also a result.
      if (path == nullptr && !fdNamed) {
        fdName = DescriptorName(fd);
        fdNamed = true;
      }
      const std::string_view name = path != nullptr ? std::string_view(path) : std::string_view(fdName);
      if (!name.ends_with(f.on)) continue;
    }
    // These rules return or move on before the counters below, so After and Times do not touch
    // them.
    if (f.takes != 0) {
      // Writes up to the size go through until one is cut short; then the disk is full.
      if (r.full) return &r;
      if (count <= f.takes) continue;
      return &r;
    }
    // With After(2).Times(1), calls 1 and 2 pass, call 3 fails, and call 4 passes because `failed`
    // has reached 1. A passed call is still offered to later rules.
    if (++r.seen <= f.after) continue;
    if (f.times != kEvery && r.failed >= f.times) continue;
    ++r.failed;
    return &r;
  }
  return nullptr;
}

}  // namespace korvel::test
