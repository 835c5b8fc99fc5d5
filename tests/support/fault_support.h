// Shared pieces of the fault suites: a sample installation that can be laid
// anew, the comparison of two installations (bytes that legitimately differ
// between fault-free runs masked), the faulty updater's operation counts, and
// the choice of which points a run of a sweep tries.
//
// Sweeps are sharded with test::Shard (support/shard.h). A sweep reports its
// broken points on standard output. Whether it also fails on them is the
// sweep's default (on for a sweep the product passes, off for one it is known
// to break while that is being mended), which KORVEL_FAULT_STRICT=1 (fail) or
// KORVEL_FAULT_STRICT=0 (only report) overrides.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "support/test_util.h"

namespace korvel::test {

using Files = std::vector<std::pair<std::string, Bytes>>;

// What the updater says when it finds nothing to convert.
inline constexpr const char* kUpToDate = "your data files are up to date";

// Zeroes the bytes that differ between two fault-free runs: the salt and key
// of every password hash, and file base scan dates.
void Mask(Files& files);

// The names of the files missing from, differing in or extra in `got`; empty
// when the two are the same.
[[nodiscard]] std::string Describe(const Files& want, const Files& got);

// The smallest sample installation of revision 1.10 A11, laid in a fresh
// temporary directory. Root() ends in '/'; files beside it (traces, the disk
// file) are out of the installation.
class Installation {
 public:
  Installation();
  void Fresh();
  [[nodiscard]] Files Masked() const;
  [[nodiscard]] const std::string& Root() const { return root_; }
  // A path beside the installation.
  [[nodiscard]] std::string Beside(const std::string& name) const { return tmp_ / name; }

 private:
  TempDir tmp_;
  std::string root_;
};

// After a run that printed `out`: a problem when it says the data files are up
// to date while the installation is not the single-run result; else empty.
[[nodiscard]] std::string UpToDateTooEarly(const std::string& out, const Installation& inst,
                                           const Files& expected);

// Runs the fault-free updater in the installation and returns how it broke the
// promise (a status other than 0, a result other than `expected`), with the
// output of the run before it (`before`) and its own; empty when it held.
[[nodiscard]] std::string RepairProblem(const Installation& inst, const Files& expected,
                                        const std::string& before);

// Runs the faulty updater in the installation with `env` added, and returns
// the letters of its file operations (see tests/fault_tool/faulty_upgrade.cpp).
// With `log`, also what each operation worked on ("fsync data/users.new").
[[nodiscard]] std::string CountOperations(const Installation& inst, const std::vector<std::string>& env,
                                          ProgramResult* result = nullptr,
                                          std::vector<std::string>* log = nullptr);

// The single-run result the sweeps judge by, and the file operations of the
// same run counted by the faulty updater: its letters (`trace`), what each
// worked on (`log`), and what the fault-free run wrote (`out`).
struct Reference {
  Files expected;
  std::string out;
  std::string trace;
  std::vector<std::string> log;
};
// Runs both in a fresh installation (fatal failures when either run fails,
// or the counting run behaves otherwise than the real one), and leaves the
// installation as the counting run left it. Call through
// ASSERT_NO_FATAL_FAILURE.
void MakeReference(Installation& inst, Reference& ref);

// Operation `point` of a counting run's log, for a report: "at 54 (fsync
// msgs/general.jlr.new)", or "at the end of the run" past its last operation.
[[nodiscard]] std::string At(const std::vector<std::string>& log, std::size_t point);

// The 1-based numbers of the operations of `trace` whose letter is one of
// `letters`, from operation `after` + 1 on.
[[nodiscard]] std::vector<std::size_t> Points(const std::string& trace, const std::string& letters,
                                              std::size_t after = 0);

// `count` items spread evenly over `items`, and the last one; all of them when
// there are no more than that.
template <typename T>
[[nodiscard]] std::vector<T> Spread(const std::vector<T>& items, std::size_t count) {
  if (items.size() <= count + 1) return items;
  std::vector<T> out;
  for (std::size_t k = 0; k < count; ++k) out.push_back(items[k * items.size() / count]);
  out.push_back(items.back());
  return out;
}

// Whether the environment variable `name` has the value `value`.
[[nodiscard]] bool EnvIs(const char* name, const char* value);

// Whether broken points fail a sweep whose own default is `byDefault`.
[[nodiscard]] bool Strict(bool byDefault);

// Whether this is the sanitizer build, where every run is much slower.
[[nodiscard]] bool Sanitized();

// Prints the sweep's summary and its broken points (the first line of each,
// up to 100) and the first three in full; fails the test on them when strict.
void ReportBroken(const std::string& sweep, const std::string& summary, const std::vector<std::string>& broken,
                  bool strictByDefault = true);

}  // namespace korvel::test
