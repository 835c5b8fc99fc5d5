// A failure as it travels from where it happened to where it is reported.
// The report is formed from the value, never from what the system says
// later: another call may have failed since.
#pragma once

#include <string>
#include <utility>

#include "support/record_file.h"

namespace korvel {

// What went wrong, for a report: the upper-case text of its line, the file
// it was on, and which kind of failure it is.
struct Problem {
  enum class Kind {
    None,
    // An operation on `path` failed; `result` is what it answered (its code,
    // and the errno taken as it failed), the reason the report gives.
    Failed,
    // What was read does not fit what it has to fit (a journal that does not
    // match the files); no operation failed, and the text says it all.
    Mismatch,
  } kind = Kind::None;
  std::string text;
  std::string path;  // empty: the file the caller is working on
  FileResult result;

  [[nodiscard]] static Problem FailedAt(std::string text, std::string path, FileResult result) {
    return {Kind::Failed, std::move(text), std::move(path), result};
  }
  [[nodiscard]] static Problem MismatchOf(std::string text) { return {Kind::Mismatch, std::move(text), {}, {}}; }
};

// What a step of several file operations answers: whether it went through,
// and when it did not, what the operation that failed answered.
class StepResult {
 public:
  StepResult() = default;
  // `failure` kFileOk is a step that went through.
  StepResult(FileResult failure) : failure_(failure) {}  // NOLINT: a failed operation's result fails the step
  StepResult(int code) : failure_(code) {}  // NOLINT: as the result of that code
  StepResult(bool) = delete;  // a step's failure names its result
  explicit operator bool() const { return failure_ == kFileOk; }
  [[nodiscard]] const FileResult& Failure() const { return failure_; }

 private:
  FileResult failure_;
};

}  // namespace korvel
