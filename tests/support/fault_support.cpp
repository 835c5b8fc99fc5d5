/*
 * Lays a sample installation, runs the updater in it and compares what is left with a reference
 * result, file by file. MakeReference takes that result from a fault-free run, then repeats the
 * run with the faulty binary to get the letters and the log of its operations. Points picks
 * operation numbers from the letters and At turns a number into text through the log, so both rely
 * on the same 1-based numbering. UpToDateTooEarly and RepairProblem return a text that is empty
 * when nothing went wrong, and ReportBroken prints a list of such texts or fails the test on them.
 */
#include "support/fault_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "support/installation.h"

namespace korvel::test {

namespace fs = std::filesystem;

void Mask(Files& files) {
  for (auto& [name, bytes] : files) {
    // Bytes 13 to 108 of each 1536-byte record are cleared. A file whose length is not a whole
    // number of records is left alone, so one cut off in mid-record still shows up as different.
    if (name == "data/users.dat" && bytes.size() % 1536 == 0) {
      for (std::size_t r = 0; r < bytes.size(); r += 1536) {
        std::fill(bytes.begin() + static_cast<long>(r + 13), bytes.begin() + static_cast<long>(r + 109), 0);
      }
    }
    // The same rule for 9-byte records: bytes 5 to 8 are cleared, and the first five still count
    // in the comparison.
    if (name.starts_with("data/") && name.ends_with(".scn") && bytes.size() % 9 == 0) {
      for (std::size_t r = 0; r < bytes.size(); r += 9) {
        std::fill(bytes.begin() + static_cast<long>(r + 5), bytes.begin() + static_cast<long>(r + 9), 0);
      }
    }
  }
}

// The maps point into the arguments, so no file contents are copied, and they put the report in
// name order whatever the order of the lists. Each finding starts with a space, so callers can
// append the result to a sentence as it is.
std::string Describe(const Files& want, const Files& got) {
  std::map<std::string, const Bytes*> w, g;
  for (const auto& [n, b] : want) w[n] = &b;
  for (const auto& [n, b] : got) g[n] = &b;
  std::string out;
  for (const auto& [n, b] : w) {
    if (!g.count(n)) out += " missing:" + n;
    else if (*g[n] != *b) out += " differs:" + n;
  }
  for (const auto& [n, b] : g) {
    if (!w.count(n)) out += " extra:" + n;
  }
  return out;
}

// tmp_ is declared before root_, so it exists when root_ is built from it. The closing slash lets
// names such as data/users.dat be appended directly, and ReadLog relies on it to leave relative
// names.
Installation::Installation() : root_(tmp_ / "inst/") {}

// Removes only the installation, so files made through Beside stay. ASSERT_TRUE ends this method
// alone; a caller that must stop as well has to check for the fatal failure itself.
void Installation::Fresh() {
  std::error_code ec;
  fs::remove_all(root_, ec);
  ASSERT_TRUE(LaySample(root_, tmp_.Path(), "1.10 A11", {"0", "7"}));
}

Files Installation::Masked() const {
  Files files = Snapshot(root_);
  Mask(files);
  return files;
}

std::string UpToDateTooEarly(const std::string& out, const Installation& inst, const Files& expected) {
  if (out.find(kUpToDate) == std::string::npos) return {};
  const std::string diff = Describe(expected, inst.Masked());
  return diff.empty() ? std::string() : " said up to date but" + diff;
}

// The repair run works on the installation itself, so its state before the call is gone
// afterwards. Status 0 alone is not enough: the masked files must match as well.
std::string RepairProblem(const Installation& inst, const Files& expected, const std::string& before) {
  const ProgramResult repair = RunProgram(UpgradeBinary(), {}, inst.Root());
  const std::string diff = Describe(expected, inst.Masked());
  if (repair.status == 0 && diff.empty()) return {};
  std::string problem = ": the next run gave status " + std::to_string(repair.status) + diff;
  if (repair.out.find(kUpToDate) != std::string::npos) problem += " (it said up to date)";
  // Everything up to the first line break is the summary, because ReportBroken cuts its short list
  // there; the two outputs appear only where an entry is printed in full.
  return problem + "\n--- run before:\n" + before + "--- next run:\n" + repair.out;
}

namespace {

std::string OperationName(char letter) {
  static const std::map<char, const char*> names = {
      {'o', "open"},     {'r', "read"},      {'w', "write"},     {'l', "lseek"},     {'c', "close"},
      {'f', "fstat"},    {'s', "stat"},      {'u', "unlink"},    {'n', "rename"},    {'a', "access"},
      {'t', "utime"},    {'y', "fsync"},     {'m', "fchmod"},    {'h', "fchown"},    {'z', "ftruncate"},
      {'k', "lstat"},    {'d', "readlink"},  {'x', "listxattr"}, {'g', "getxattr"},  {'e', "fgetxattr"},
      {'v', "fsetxattr"}, {'b', "flock"},     {'i', "mkdir"},     {'j', "link"},      {'q', "readdir"},
      {'p', "resolve"}};
  const auto n = names.find(letter);
  return n == names.end() ? std::string(1, letter) : n->second;
}

// "54 y /tmp/.../inst/msgs/general.jlr.new" -> "fsync msgs/general.jlr.new"
std::vector<std::string> ReadLog(const std::string& path, const std::string& root) {
  std::vector<std::string> log;
  if (!FileExists(path)) return log;
  const Bytes bytes = ReadFile(path);
  std::string text(bytes.begin(), bytes.end());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // For "54 y /tmp/x" the space is at 2, the letter at 3 and the name starts at 5. A line
    // without a letter is skipped; one that ends after its letter gives an empty name.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || space + 2 > line.size()) continue;
    std::string what = line.substr(space + 3 <= line.size() ? space + 3 : line.size());
    // Cuts out every occurrence, as a line may hold more than one path. The root must not be
    // empty, or the search would match forever.
    for (std::size_t p; (p = what.find(root)) != std::string::npos;) what.erase(p, root.size());
    log.push_back(OperationName(line[space + 1]) + " " + what);
  }
  return log;
}

}  // namespace

// `point` counts from 1, so 0 must not be passed: it would index before the first entry. With 54
// entries, 54 names the last one and 55 gives the end of the run.
std::string At(const std::vector<std::string>& log, std::size_t point) {
  if (point > log.size()) return "at the end of the run";
  return "at " + std::to_string(point) + " (" + log[point - 1] + ")";
}

std::string CountOperations(const Installation& inst, const std::vector<std::string>& env,
                            ProgramResult* result, std::vector<std::string>* log) {
  const std::string traceFile = inst.Beside("trace");
  const std::string logFile = inst.Beside("trace.log");
  std::error_code ec;
  // Files left by an earlier count must go first; otherwise a run that wrote no trace would return
  // the old letters instead of an empty string.
  fs::remove(traceFile, ec);
  fs::remove(logFile, ec);
  std::vector<std::string> all = env;
  all.push_back("KORVEL_FAULT_COUNT=" + traceFile);
  if (log != nullptr) all.push_back("KORVEL_FAULT_LOG=" + logFile);
  const ProgramResult r = RunProgram(FaultyBinary(), {}, inst.Root(), all);
  if (result != nullptr) *result = r;
  if (log != nullptr) *log = ReadLog(logFile, inst.Root());
  if (!FileExists(traceFile)) return {};
  const Bytes bytes = ReadFile(traceFile);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::size_t> Points(const std::string& trace, const std::string& letters, std::size_t after) {
  std::vector<std::size_t> points;
  for (std::size_t i = after; i < trace.size(); ++i) {
    // Index i is operation i + 1. In the trace "orwcw" the letters "w" give 3 and 5, and with
    // `after` at 3 only 5.
    if (letters.find(trace[i]) != std::string::npos) points.push_back(i + 1);
  }
  return points;
}

bool EnvIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string(v) == value;
}

bool Strict(bool byDefault) {
  if (EnvIs("KORVEL_FAULT_STRICT", "1")) return true;
  if (EnvIs("KORVEL_FAULT_STRICT", "0")) return false;
  return byDefault;
}

bool Sanitized() {
#ifdef KORVEL_SANITIZED
  return true;
#else
  return false;
#endif
}

void ReportBroken(const std::string& sweep, const std::string& summary, const std::vector<std::string>& broken,
                  bool strictByDefault) {
  const bool strict = Strict(strictByDefault);
  std::printf("[ %s ] %s, %zu broken%s\n", sweep.c_str(), summary.c_str(), broken.size(),
              broken.empty() || strict ? "" : " (reported only; KORVEL_FAULT_STRICT=1 fails on them)");
  for (std::size_t i = 0; i < broken.size() && i < 100; ++i) {
    std::printf("  broken: %s\n", broken[i].substr(0, broken[i].find('\n')).c_str());
  }
  // When strict, just these three become separate failures; the check after the loop reports the
  // total, so a long list does not flood the results.
  for (std::size_t i = 0; i < broken.size() && i < 3; ++i) {
    if (strict) {
      ADD_FAILURE() << broken[i];
    } else {
      std::printf("--- broken point %zu in full:\n%s\n", i + 1, broken[i].c_str());
    }
  }
  if (strict) {
    EXPECT_TRUE(broken.empty()) << broken.size() << " points broke the promise";
  }
}

void MakeReference(Installation& inst, Reference& ref) {
  inst.Fresh();
  const ProgramResult clean = RunProgram(UpgradeBinary(), {}, inst.Root());
  ASSERT_EQ(clean.status, 0) << clean.out;
  ref.expected = inst.Masked();
  ref.out = clean.out;
  // The reference was read before this, since laying the sample anew deletes the converted files.
  // Both runs have to start from the same state for their outputs and results to be comparable.
  inst.Fresh();
  ProgramResult counted;
  ref.trace = CountOperations(inst, {}, &counted, &ref.log);
  ASSERT_EQ(counted.status, 0) << counted.out;
  ASSERT_EQ(counted.out, clean.out) << "the counting run behaves as the real one";
  ASSERT_EQ(Describe(ref.expected, inst.Masked()), "") << "the counting run converts as the real one";
  // A nearly empty trace would leave a sweep with hardly a point to try, and it could then pass
  // without testing much.
  ASSERT_GT(ref.trace.size(), 100u);
}

}  // namespace korvel::test
