#include "convert/console.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "convert/signals.h"

namespace korvel {
namespace {

// Text to `sink` where one is set, else to `stream`, flushed at once.
void WriteTo(const ConsoleSink& sink, std::FILE* stream, std::string_view text) {
  if (sink) {
    sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Conversions with fewer records than this finish too fast to need a percentage.
constexpr long long kProgressMinimum = 200;

}  // namespace

Console& TheConsole() {
  static Console console;
  return console;
}

void Console::Write(std::string_view text) {
  if (held_.holding) {
    held_.text += text;
    return;
  }
  WriteTo(sink_, stdout, text);
}

void Console::WriteError(std::string_view text) { WriteTo(errorSink_, stderr, text); }

void Console::ReleaseWaiting() {
  std::vector<std::string> lines;
  lines.swap(waiting_);
  for (const std::string& line : lines) WriteError(line);
}

// Takes a shown percentage off the screen: back over it, blank it, back again.
void Console::EraseProgress() {
  ProgressState& p = progress_;
  if (p.width == 0) return;
  const std::string back(p.width, '\b');
  Write(back + std::string(p.width, ' ') + back);
  p.width = 0;
  p.percent = -1;
}

// A Ctrl-C typed on the terminal is echoed ("^C") where the cursor stands,
// behind the progress text or a percentage; backing over the percentage would
// then leave part of both on the line. After an interrupt, the open line is
// written again from its start instead, blanking whatever the echo added.
void Console::RedrawAfterInterrupt() {
  ProgressState& p = progress_;
  if (!Interrupted() || !p.shown || p.redrawn || !open_) return;
  p.redrawn = true;
  Write("\r" + lineText_ + std::string(p.width + 4, ' ') + "\r" + lineText_);
  p.width = 0;
  p.percent = -1;
}

void Console::Say(std::string_view text) {
  if (text.empty()) return;
  RedrawAfterInterrupt();
  EraseProgress();
  open_ = text.back() != '\n';
  Write(text);
  if (tap_) tap_(false, text);
  if (open_) {
    lineText_ += text.substr(text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1);
  } else {
    lineText_.clear();
    ReleaseWaiting();
  }
}

// Behind an open progress text the line end completes that line; with no line
// open the text stands on a line of its own.
void Console::EndLine(std::string_view text) {
  if (pass_.running && open_) pass_.ended = true;
  std::string line(text);
  line += '\n';
  Say(line);
}

void Console::SayError(std::string_view text) {
  if (tap_) tap_(true, text);
  std::string line(text);
  line += '\n';
  if (open_) {
    waiting_.push_back(std::move(line));
  } else {
    WriteError(line);
  }
}

void Console::FlushCauses() { ReleaseWaiting(); }

void Console::BeginPass(std::string_view progressText) {
  pass_ = {true, false};
  Say(progressText);
}

void Console::Outcome(std::string_view text) {
  const bool ended = pass_.running && pass_.ended;
  pass_ = {};
  if (ended) return;
  std::string line(Interrupted() ? kInterruptedOutcome : text);
  line += '\n';
  Say(line);
}

void Console::SetProgressShown(bool shown) {
  progress_.decided = true;
  progress_.shown = shown;
}

void Console::Progress(long long done, long long total) {
  ProgressState& p = progress_;
  if (!p.decided) {
    p.decided = true;
    p.shown = ::isatty(STDOUT_FILENO) == 1;
  }
  if (!p.shown || total < kProgressMinimum || !open_ || Interrupted()) return;
  const int percent = static_cast<int>(done * 100 / total);
  if (percent == p.percent) return;
  const std::string text = std::to_string(percent) + "%";
  const std::string back(p.width, '\b');
  // The new text is never shorter than the old one, so it covers it.
  Write(back + text);
  p.width = text.size();
  p.percent = percent;
}

void Console::SetSink(ConsoleSink sink) {
  sink_ = std::move(sink);
  open_ = false;
  pass_ = {};
  waiting_.clear();
  lineText_.clear();
}

void Console::ReleaseHeldOutput(bool write) {
  std::string text;
  text.swap(held_.text);
  held_.holding = false;
  if (write && !text.empty()) WriteTo(sink_, stdout, text);
}

void Say(std::string_view text) { TheConsole().Say(text); }

void SayLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  TheConsole().Say(line);
}

bool LineOpen() { return TheConsole().LineOpen(); }

void EndLine(std::string_view text) { TheConsole().EndLine(text); }

void SayError(std::string_view text) { TheConsole().SayError(text); }

void FlushCauses() { TheConsole().FlushCauses(); }

void BeginPass(std::string_view progressText) { TheConsole().BeginPass(progressText); }

void Outcome(std::string_view text) { TheConsole().Outcome(text); }

void Progress(long long done, long long total) { TheConsole().Progress(done, total); }

long long NextProgressAt(long long done, long long total) {
  if (total <= 0) return done + 1;
  // The least d with d * 100 / total above done * 100 / total.
  const long long next = (done * 100 / total + 1) * total;
  const long long at = next / 100 + (next % 100 != 0 ? 1 : 0);
  return at > done ? at : done + 1;
}

void SetProgressShown(bool shown) { TheConsole().SetProgressShown(shown); }

void HoldOutput() { TheConsole().HoldOutput(); }

void ReleaseHeldOutput(bool write) { TheConsole().ReleaseHeldOutput(write); }

void SetConsoleSink(ConsoleSink sink) { TheConsole().SetSink(std::move(sink)); }

void SetErrorSink(ConsoleSink sink) { TheConsole().SetErrorSink(std::move(sink)); }

void SetConsoleTap(ConsoleTap tap) { TheConsole().SetTap(std::move(tap)); }

}  // namespace korvel
