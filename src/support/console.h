// The updater's console. A conversion writes its progress text without a line
// end; its outcome completes the same line. The console remembers whether a
// line is open, so that a problem found in the middle can be reported right
// behind the progress text, or on a line of its own when none is open.
#pragma once

#include <functional>
#include <string_view>

namespace korvel {

// Writes text as it stands and flushes it.
void Say(std::string_view text);
// Writes text and a line end.
void SayLine(std::string_view text);
// Writes text so that it ends a line: behind the open progress text when a
// line is open, else on a line of its own.
void ReportProblem(std::string_view text);
[[nodiscard]] bool LineOpen();

// Shows how far a long conversion is: when standard output is a terminal and
// the conversion has many records, a percentage stands behind the open
// progress text, updated in place and erased before anything else is written,
// so the finished line reads exactly as without it. Elsewhere it writes nothing.
void Progress(long long done, long long total);
// Whether progress is shown; by default, when standard output is a terminal.
void SetProgressShown(bool shown);

// Replaces the console's output (tests capture it); an empty function restores
// standard output.
void SetConsoleSink(std::function<void(std::string_view)> sink);

// The run's own account of failures that the chain does not see in a
// conversion's result (a failed replacement, a failed read or write in a
// conversion without a result), and of a conversion that ends the run.
struct RunState {
  bool failed = false;
  bool stopRequested = false;
  int failures = 0;  // every failure noted, so a stage can tell one that arose inside it
};
RunState& Run();
inline void NoteFailure() {
  Run().failed = true;
  ++Run().failures;
}
inline void RequestStop() { Run().stopRequested = true; }

// Interrupts: SIGINT, SIGTERM and SIGHUP only note that the run is to stop,
// which it does at the next point between two files; SIGPIPE is ignored, so
// output that cannot be written (a closed pager) is dropped and the run goes on.
void InstallSignalHandlers();
[[nodiscard]] bool Interrupted();
// For tests: as if a signal had arrived (or not).
void SetInterrupted(bool interrupted);
// Writes a line on standard error.
void SayError(std::string_view text);

}  // namespace korvel
