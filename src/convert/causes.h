// The updater's reports of what went wrong. An upper-case error line ends
// the console's line on standard output (see convert/console.h); the cause
// behind it, the full path of the file and the system's reason, follows on
// standard error:
//   korvel-upgrade: /full/path/of/the/file: reason
// A cause travels with the failure it explains, as a value: it is formed from
// the result the failed operation answered (FileResult, which holds the
// errno taken as it failed), never looked up later.
#pragma once

#include <string>
#include <string_view>

#include "support/record_file.h"

namespace korvel {

// Why a file operation failed: the file's path as the run formed it, and the
// system's reason (strerror of the failing call, or the file layer's own
// words for a failure that had no errno, such as a short read).
struct Cause {
  std::string path;
  std::string reason;
};

// The cause of a failed operation whose result is `result`: the reason it
// carries (strerror of the errno taken when the operation failed), else the
// meaning of its code.
[[nodiscard]] Cause FileCause(std::string path, const FileResult& result);
// The cause of a failure that a step of several operations answered with
// `result`: as FileCause, except that a step that failed with no failed
// operation to name (kFileOk) gives that the reason is not known.
[[nodiscard]] Cause SystemCause(std::string path, const FileResult& result);
// A cause given in words, for a failure that is not a file operation's.
[[nodiscard]] Cause CauseInWords(std::string path, std::string reason);

// Writes text so that it ends a line: behind the open progress text when a
// line is open, else on a line of its own.
void ReportProblem(std::string_view text);
// The same, followed on standard error by the cause.
void ReportProblem(std::string_view text, const Cause& cause);
// Writes the cause alone on standard error, after the open line's end if one
// is open.
void ReportCause(const Cause& cause);
// A warning on standard error: what the run passes over, that --check warns
// of too. Standard output does not change for it.
//   korvel-upgrade: warning: /full/path/of/the/file: text
void ReportWarning(const std::string& path, std::string_view text);

}  // namespace korvel
