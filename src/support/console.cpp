#include "support/console.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <string>
#include <utility>

namespace korvel {
namespace {

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

bool& Open() {
  static bool open = false;
  return open;
}

struct ProgressState {
  bool decided = false;
  bool shown = false;
  std::size_t width = 0;  // characters of the percentage on screen
  int percent = -1;
};

ProgressState& ProgressNow() {
  static ProgressState state;
  return state;
}

void Write(std::string_view text) {
  if (Sink()) {
    Sink()(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Takes a shown percentage off the screen: back over it, blank it, back again.
void EraseProgress() {
  ProgressState& p = ProgressNow();
  if (p.width == 0) return;
  const std::string back(p.width, '\b');
  Write(back + std::string(p.width, ' ') + back);
  p.width = 0;
  p.percent = -1;
}

void Emit(std::string_view text) {
  if (text.empty()) return;
  EraseProgress();
  Open() = text.back() != '\n';
  Write(text);
}

// Conversions with fewer records than this finish too fast to need a percentage.
constexpr long long kProgressMinimum = 200;

}  // namespace

void Say(std::string_view text) { Emit(text); }

void SayLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  Emit(line);
}

// Behind an open progress text the line end completes that line; with no line
// open the text stands on a line of its own.
void ReportProblem(std::string_view text) { SayLine(text); }

bool LineOpen() { return Open(); }

void SetProgressShown(bool shown) {
  ProgressNow().decided = true;
  ProgressNow().shown = shown;
}

void Progress(long long done, long long total) {
  ProgressState& p = ProgressNow();
  if (!p.decided) {
    p.decided = true;
    p.shown = ::isatty(STDOUT_FILENO) == 1;
  }
  if (!p.shown || total < kProgressMinimum || !Open()) return;
  const int percent = static_cast<int>(done * 100 / total);
  if (percent == p.percent) return;
  const std::string text = std::to_string(percent) + "%";
  const std::string back(p.width, '\b');
  // The new text is never shorter than the old one, so it covers it.
  Write(back + text);
  p.width = text.size();
  p.percent = percent;
}

void SetConsoleSink(std::function<void(std::string_view)> sink) {
  Sink() = std::move(sink);
  Open() = false;
}

RunState& Run() {
  static RunState state;
  return state;
}

namespace {

volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void NoteInterrupt(int) { gInterrupted = 1; }

}  // namespace

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = NoteInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) (void)::sigaction(signal, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
}

bool Interrupted() { return gInterrupted != 0; }

void SetInterrupted(bool interrupted) { gInterrupted = interrupted ? 1 : 0; }

void SayError(std::string_view text) {
  std::fflush(stdout);
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace korvel
