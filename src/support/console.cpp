#include "support/console.h"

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

void Emit(std::string_view text) {
  if (text.empty()) return;
  Open() = text.back() != '\n';
  if (Sink()) {
    Sink()(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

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

void SetConsoleSink(std::function<void(std::string_view)> sink) {
  Sink() = std::move(sink);
  Open() = false;
}

RunState& Run() {
  static RunState state;
  return state;
}

}  // namespace korvel
