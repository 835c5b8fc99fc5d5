// The run's lock on the data directory: one run at a time works on an
// installation. It is an advisory lock on the directory itself, so no lock
// file is ever left behind, not even by a killed run: the lock goes with the
// process.
#pragma once

#include <string>

namespace korvel {

class RunLock {
 public:
  enum class Result { Taken, Held, Failed };

  RunLock() = default;
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock on `directory` (empty: the working directory) without
  // waiting: exclusive for a run, shared for a look that writes nothing.
  // Held: another process has it; HolderPid() then names it where the system
  // tells (0 when it does not).
  [[nodiscard]] Result Take(const std::string& directory, bool exclusive);
  [[nodiscard]] long HolderPid() const { return holder_; }
  // Failed: the errno of the open or lock that failed.
  [[nodiscard]] int Error() const { return error_; }
  void Release();

 private:
  int fd_ = -1;
  long holder_ = 0;
  int error_ = 0;
};

}  // namespace korvel
