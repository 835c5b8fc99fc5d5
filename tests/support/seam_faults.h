// Faults made through the system-call seam (support/sys.h). While a
// SeamFaults lives, the calls its faults name fail as they say, and every call
// of the kinds below is counted; the table it found is back in force when it
// goes. One may live inside another: calls the inner one lets through go to
// the table the outer one made.
#pragma once

#include <cerrno>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "support/sys.h"

namespace korvel::test {

// The calls of the seam a fault can be on.
enum class Call { Open, Read, Write, Fsync, Fchmod, Rename, Stat, Lstat, Readlink, Readlinkat, None };

inline constexpr int kEvery = -1;

// A fault on one kind of call: Fault(Call::Write, ENOSPC).On("users.new").Times(1).
struct Fault {
  // `err` is the errno a failed call sets. For a write, 0 makes the call take
  // nothing and return 0 (a device that takes no more).
  Fault(Call c, int e) : call(c), err(e) {}

  // Only calls on a name that ends so (for a call on a descriptor, the name
  // the descriptor was opened by; for a rename, either name).
  Fault On(std::string ending) const { return With(&Fault::on, std::move(ending)); }
  // `n` matching calls go through before the first failure.
  Fault After(int n) const { return With(&Fault::after, n); }
  // Only `n` matching calls fail (kEvery: every one).
  Fault Times(int n) const { return With(&Fault::times, n); }
  // Open: only opens whose O_ACCMODE is `mode`.
  Fault AccessMode(int mode) const { return With(&Fault::accessMode, mode); }
  // Open: only opens with O_CREAT.
  Fault Creating() const { return With(&Fault::creates, true); }
  // Write: the first write of more than `n` bytes takes only `n`, and every
  // write after it fails with `err`: a disk that fills up.
  Fault Takes(std::size_t n) const { return With(&Fault::takes, n); }
  // Only once a call of kind `c` has succeeded (a file looked at after it was
  // put in place).
  Fault Once(Call c) const { return With(&Fault::once, c); }

  Call call;
  int err;
  std::string on;
  int after = 0;
  int times = kEvery;
  int accessMode = -1;
  bool creates = false;
  std::size_t takes = 0;
  Call once = Call::None;

 private:
  template <typename T, typename V>
  Fault With(T Fault::*member, V value) const {
    Fault f = *this;
    f.*member = std::move(value);
    return f;
  }
};

class SeamFaults {
 public:
  explicit SeamFaults(std::vector<Fault> faults = {});
  ~SeamFaults();
  SeamFaults(const SeamFaults&) = delete;
  SeamFaults& operator=(const SeamFaults&) = delete;

  // Adds a fault; faults are tried in the order they were added.
  SeamFaults& Add(Fault fault);
  // Drops every fault and sets every count back to zero.
  void Reset();
  // Pauses between retries are counted, not slept.
  void SkipSleeps() { skipSleeps_ = true; }

  // Calls of a kind made while this lived (failed ones too).
  [[nodiscard]] int Calls(Call call) const;
  // Calls of a kind on a name, by the name as the caller gave it (the calls
  // that take a name: open, rename by its first name, stat, lstat, readlink).
  [[nodiscard]] const std::map<std::string, int>& Names(Call call) const;
  [[nodiscard]] int Sleeps() const { return sleeps_; }
  [[nodiscard]] unsigned SleptMs() const { return sleptMs_; }

  // Used by the calls this installs.
  struct Rule {
    Fault fault;
    int seen = 0;
    int failed = 0;
    bool full = false;  // a `takes` write was cut short
  };
  Rule* Match(Call call, const char* path, int fd, int flags, std::size_t count);
  void Count(Call call, const char* path);
  void Succeeded(Call call);
  void Slept(unsigned ms) {
    ++sleeps_;
    sleptMs_ += ms;
  }
  [[nodiscard]] bool SkipsSleeps() const { return skipSleeps_; }
  [[nodiscard]] const SysCalls& Below() const { return below_; }

 private:
  SysCalls below_;
  SeamFaults* outer_;
  std::vector<Rule> rules_;
  std::map<Call, int> calls_;
  std::map<Call, std::map<std::string, int>> names_;
  std::map<Call, bool> done_;
  bool skipSleeps_ = false;
  int sleeps_ = 0;
  unsigned sleptMs_ = 0;
};

}  // namespace korvel::test
