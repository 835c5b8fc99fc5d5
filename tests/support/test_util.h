// Shared test fixtures: a temporary installation directory, file helpers, a
// console capture, and a runner for the real executables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "support/sys.h"

namespace korvel::test {

using Bytes = std::vector<Byte>;

// A fresh directory under the system's temporary directory, removed with all
// its contents when the object goes out of scope. Path() ends in '/'.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& Path() const { return path_; }
  [[nodiscard]] std::string operator/(std::string_view name) const { return path_ + std::string(name); }

 private:
  std::string path_;
};

// Changes the working directory for the object's lifetime.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string saved_;
};

void WriteFile(const std::string& path, const Bytes& bytes);
void WriteFile(const std::string& path, std::string_view text);
[[nodiscard]] Bytes ReadFile(const std::string& path);
[[nodiscard]] bool FileExists(const std::string& path);
void MakeDir(const std::string& path);
// Every regular file under dir (recursively), by path relative to dir, with its bytes,
// but the run log: every run and restore adds an entry to it, with its own times,
// so two installations that hold the same data files differ there
// (tests/run_log_test.cpp checks what it holds).
[[nodiscard]] std::vector<std::pair<std::string, Bytes>> Snapshot(const std::string& dir);
// Whether a name is the run log's (any DataPath: its last part ends so).
[[nodiscard]] bool IsRunLog(const std::string& name);

// A record of `size` bytes whose byte i holds (seed + i * 7) mod 251 + 1: every
// byte distinct from its neighbours and never zero, so a byte that lands in the
// wrong place, is dropped or is left non-zero shows in a comparison.
[[nodiscard]] Bytes PatternRecord(std::size_t size, unsigned seed = 0);

// Puts a length-prefixed text into a record.
void PutTextAt(Bytes& record, std::size_t offset, std::string_view text);

// A 5282-byte configuration record with the given stamp and paths; every other
// byte follows PatternRecord.
[[nodiscard]] Bytes ConfigRecord(std::string_view stamp, std::string_view rootPath,
                                 std::string_view dataPath);

// What a terminal shows of console text once every carriage return and
// backspace has moved the cursor back: each line as the characters written
// over it left it, without the blanks at its end (which show as nothing).
[[nodiscard]] std::string Screen(const std::string& raw);

// Captures what the console writes while the object lives.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  [[nodiscard]] const std::string& Text() const { return text_; }
  // What went to standard error.
  [[nodiscard]] const std::string& Errors() const { return errors_; }
  void Clear() {
    text_.clear();
    errors_.clear();
  }

 private:
  std::string text_;
  std::string errors_;
};

struct ProgramResult {
  bool started = false;  // the program was started (a failed start is a test failure)
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;  // everything it wrote on standard output
  std::string err;  // everything it wrote on standard error
};

// Runs a program with arguments in the working directory `cwd`, with the
// environment settings `env` ("NAME=value") added. With `uid` >= 0 the program
// runs under that user and group number (the caller must be root), from a
// copy the account can reach when the build tree is out of its reach. A
// program that cannot be started, and an updater that ends with a status other
// than 0, 1 or 2, fail the calling test.
[[nodiscard]] ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                                       const std::string& cwd, const std::vector<std::string>& env = {},
                                       int uid = -1);

// Why account `uid` could not run the built executables in `dir`, as a text
// for GTEST_SKIP; empty when it can (copies are made as RunProgram needs them).
[[nodiscard]] std::string CannotRunAs(int uid, const std::string& dir);

// Paths of the built executables.
[[nodiscard]] std::string UpgradeBinary();
[[nodiscard]] std::string MksampleBinary();
[[nodiscard]] std::string FaultyBinary();

}  // namespace korvel::test
