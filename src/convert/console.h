// The updater's console. A conversion writes its progress text without a line
// end; its outcome completes the same line. The console remembers whether a
// line is open, so that a problem found in the middle can be reported right
// behind the progress text, or on a line of its own when none is open.
//
// Standard output carries the lines an operator reads; standard error carries
// the causes behind its upper-case error lines: the full path of the file and
// the system's reason. A cause is never written while a line of standard
// output is open, so on a terminal where both streams meet every line of
// standard output stays whole; a cause waits for the line end and follows it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "support/record_file.h"

namespace korvel {

// Writes text as it stands and flushes it.
void Say(std::string_view text);
// Writes text and a line end.
void SayLine(std::string_view text);
[[nodiscard]] bool LineOpen();

// Why a file operation failed: the file's path as the run formed it, and the
// system's reason (strerror of the failing call, or the file layer's own
// words for a failure that had no errno, such as a short read).
struct Cause {
  std::string path;
  std::string reason;
};

// The cause of a failure whose file code is `code`: the reason is the
// strerror text of the file layer's last failed system call when that call's
// errno gives this code, else the meaning of the code itself.
[[nodiscard]] Cause FileCause(std::string path, int code);
// The cause of a failed operation whose result is `result`: the reason it
// carries (strerror of the errno taken when the operation failed), else the
// meaning of its code.
[[nodiscard]] Cause FileCause(std::string path, const FileResult& result);
// The cause of a failure reported only as false (the journal, a copy): the
// file layer's last failed system call.
[[nodiscard]] Cause LastCause(std::string path);
// A cause given in words, for a failure that is not a file operation's.
[[nodiscard]] Cause CauseInWords(std::string path, std::string reason);

// Writes text so that it ends a line: behind the open progress text when a
// line is open, else on a line of its own.
void ReportProblem(std::string_view text);
// The same, followed on standard error by the cause:
//   korvel-upgrade: /full/path/of/the/file: reason
void ReportProblem(std::string_view text, const Cause& cause);
// Writes the cause alone on standard error, after the open line's end if one
// is open.
void ReportCause(const Cause& cause);
// Writes a line on standard error, after the open line's end if one is open.
void SayError(std::string_view text);
// A warning on standard error: what the run passes over, that --check warns
// of too. Standard output does not change for it.
//   korvel-upgrade: warning: /full/path/of/the/file: text
void ReportWarning(const std::string& path, std::string_view text);
// Writes any cause still waiting for a line end (the console's last words).
void FlushCauses();

// A pass is a conversion's line: its progress text, then one outcome. A
// problem that ends the pass's line ends the pass; the outcome it would have
// written at its end ("DONE") is then left out, so every line has one outcome.
void BeginPass(std::string_view progressText);
// Completes the pass's line with its outcome, unless a problem ended it. Once
// the run was interrupted the outcome is "INTERRUPTED", whatever the pass
// would have written: a pass that did not run to its end never says DONE.
void Outcome(std::string_view text);
inline constexpr std::string_view kInterruptedOutcome = "INTERRUPTED";

// A text shown as the operator's terminal can show it: printable ASCII as it
// stands, a backslash as "\\", any other byte as "\xHH".
[[nodiscard]] std::string Printable(std::string_view text);

// Shows how far a long conversion is: when standard output is a terminal and
// the conversion has many records, a percentage stands behind the open
// progress text, updated in place and erased before anything else is written,
// so the finished line reads exactly as without it. Elsewhere it writes nothing.
void Progress(long long done, long long total);
// The least count above `done` at which Progress shows another percentage of
// `total`: a loop that calls Progress only once it reaches that count writes
// exactly what a call for every record would.
[[nodiscard]] long long NextProgressAt(long long done, long long total);
// Whether progress is shown; by default, when standard output is a terminal.
void SetProgressShown(bool shown);

// Holds everything written to the console's output from here on, in the
// order written, in place of writing it (--quiet); standard error is not
// held. ReleaseHeldOutput ends the hold: with `write` the held text follows
// at once, as it would have been written, else it is dropped.
void HoldOutput();
void ReleaseHeldOutput(bool write);

// Replaces the console's output (tests capture it); an empty function restores
// standard output.
void SetConsoleSink(std::function<void(std::string_view)> sink);
// Replaces the console's standard error in the same way.
void SetErrorSink(std::function<void(std::string_view)> sink);
// A second reader of the console (the run log): each text written to
// standard output (`error` false), and each line for standard error without
// its line end, as it is said. An empty function ends it.
void SetConsoleTap(std::function<void(bool error, std::string_view text)> tap);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
// file the run opens later gets one of their numbers and has console text
// written into it. Called first thing; false when one cannot be opened.
[[nodiscard]] bool OpenClosedStandardDescriptors();

// Interrupts: SIGINT, SIGTERM and SIGHUP only note that the run is to stop,
// which the conversions look at between two buffers or batches of records and
// between two files; SIGPIPE is ignored, so output that cannot be written (a
// closed pager) is dropped and the run goes on.
void InstallSignalHandlers();
[[nodiscard]] bool Interrupted();
// The name of the signal that interrupted the run ("SIGINT"), empty when none.
[[nodiscard]] std::string InterruptName();
// For tests: as if a signal (SIGINT) had arrived, or none.
void SetInterrupted(bool interrupted);

}  // namespace korvel
