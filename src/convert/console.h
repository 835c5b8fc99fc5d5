// The updater's console. A conversion writes its progress text without a line
// end; its outcome completes the same line. The console remembers whether a
// line is open, so that a problem found in the middle can be reported right
// behind the progress text, or on a line of its own when none is open.
//
// Standard output carries the lines an operator reads; standard error carries
// the causes behind its upper-case error lines (see convert/causes.h). A line
// of standard error is never written while a line of standard output is
// open, so on a terminal where both streams meet every line of standard
// output stays whole; it waits for the line end and follows it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

// Writes text as it stands and flushes it.
void Say(std::string_view text);
// Writes text and a line end.
void SayLine(std::string_view text);
[[nodiscard]] bool LineOpen();
// Writes text and a line end so that it ends a line: behind the open progress
// text when a line is open, else on a line of its own. A pass whose line it
// ends has ended (see BeginPass).
void EndLine(std::string_view text);

// Writes a line on standard error, after the open line's end if one is open.
void SayError(std::string_view text);
// Writes any line of standard error still waiting for a line end (the
// console's last words).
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
using ConsoleSink = std::function<void(std::string_view)>;
void SetConsoleSink(ConsoleSink sink);
// Replaces the console's standard error in the same way.
void SetErrorSink(ConsoleSink sink);
// A second reader of the console (the run log): each text written to
// standard output (`error` false), and each line for standard error without
// its line end, as it is said. An empty function ends it.
using ConsoleTap = std::function<void(bool error, std::string_view text)>;
void SetConsoleTap(ConsoleTap tap);

// Everything the console keeps between two writes. The functions above work
// on the one the run has (TheConsole).
class Console {
 public:
  void Say(std::string_view text);
  void EndLine(std::string_view text);
  void SayError(std::string_view text);
  void FlushCauses();
  [[nodiscard]] bool LineOpen() const { return open_; }

  void BeginPass(std::string_view progressText);
  void Outcome(std::string_view text);

  void Progress(long long done, long long total);
  void SetProgressShown(bool shown);

  void HoldOutput() { held_.holding = true; }
  void ReleaseHeldOutput(bool write);

  void SetSink(ConsoleSink sink);
  void SetErrorSink(ConsoleSink sink) { errorSink_ = std::move(sink); }
  void SetTap(ConsoleTap tap) { tap_ = std::move(tap); }

 private:
  struct PassState {
    bool running = false;  // a pass's line is open or was ended by its outcome
    bool ended = false;    // a problem ended the pass's line
  };
  struct ProgressState {
    bool decided = false;
    bool shown = false;
    std::size_t width = 0;  // characters of the percentage on screen
    int percent = -1;
    bool redrawn = false;   // the open line was written again after an interrupt
  };
  // The console's output while it is held (see HoldOutput).
  struct HeldOutput {
    bool holding = false;
    std::string text;
  };

  void Write(std::string_view text);
  void WriteError(std::string_view text);
  void ReleaseWaiting();
  void EraseProgress();
  void RedrawAfterInterrupt();

  ConsoleSink sink_;
  ConsoleSink errorSink_;
  ConsoleTap tap_;
  bool open_ = false;
  // The text of the open line of standard output, so that it can be written
  // again whole when the terminal put something into it.
  std::string lineText_;
  // Lines for standard error that wait for the open line of standard output to end.
  std::vector<std::string> waiting_;
  PassState pass_;
  ProgressState progress_;
  HeldOutput held_;
};

// The run's console.
[[nodiscard]] Console& TheConsole();

}  // namespace korvel
