#include "convert/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/record_file.h"

namespace korvel {
namespace {

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

std::function<void(std::string_view)>& ErrorSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

std::function<void(bool, std::string_view)>& Tap() {
  static std::function<void(bool, std::string_view)> tap;
  return tap;
}

bool& Open() {
  static bool open = false;
  return open;
}

// Lines for standard error that wait for the open line of standard output to end.
std::vector<std::string>& Waiting() {
  static std::vector<std::string> waiting;
  return waiting;
}

struct PassState {
  bool running = false;  // a pass's line is open or was ended by its outcome
  bool ended = false;    // a problem ended the pass's line
};

PassState& Pass() {
  static PassState state;
  return state;
}

struct ProgressState {
  bool decided = false;
  bool shown = false;
  std::size_t width = 0;  // characters of the percentage on screen
  int percent = -1;
  bool redrawn = false;   // the open line was written again after an interrupt
};

// The text of the open line of standard output, so that it can be written
// again whole when the terminal put something into it.
std::string& LineText() {
  static std::string text;
  return text;
}

ProgressState& ProgressNow() {
  static ProgressState state;
  return state;
}

// Text to `sink` where one is set, else to `stream`, flushed at once.
void WriteTo(const std::function<void(std::string_view)>& sink, std::FILE* stream, std::string_view text) {
  if (sink) {
    sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The console's output while it is held (see HoldOutput).
struct HeldOutput {
  bool holding = false;
  std::string text;
};

HeldOutput& Held() {
  static HeldOutput held;
  return held;
}

void Write(std::string_view text) {
  if (Held().holding) {
    Held().text += text;
    return;
  }
  WriteTo(Sink(), stdout, text);
}

void WriteError(std::string_view text) { WriteTo(ErrorSink(), stderr, text); }

void ReleaseWaiting() {
  std::vector<std::string> lines;
  lines.swap(Waiting());
  for (const std::string& line : lines) WriteError(line);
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

// A Ctrl-C typed on the terminal is echoed ("^C") where the cursor stands,
// behind the progress text or a percentage; backing over the percentage would
// then leave part of both on the line. After an interrupt, the open line is
// written again from its start instead, blanking whatever the echo added.
void RedrawAfterInterrupt() {
  ProgressState& p = ProgressNow();
  if (!Interrupted() || !p.shown || p.redrawn || !Open()) return;
  p.redrawn = true;
  const std::string& line = LineText();
  Write("\r" + line + std::string(p.width + 4, ' ') + "\r" + line);
  p.width = 0;
  p.percent = -1;
}

void Emit(std::string_view text) {
  if (text.empty()) return;
  RedrawAfterInterrupt();
  EraseProgress();
  Open() = text.back() != '\n';
  Write(text);
  if (Tap()) Tap()(false, text);
  if (Open()) {
    LineText() += text.substr(text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1);
  } else {
    LineText().clear();
    ReleaseWaiting();
  }
}

// Conversions with fewer records than this finish too fast to need a percentage.
constexpr long long kProgressMinimum = 200;

// A relative path as seen from the working directory, so that the line names
// the file wherever the reader stands.
std::string FullPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return path;
  cwd.resize(std::strlen(cwd.c_str()));
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return cwd + path;
}

std::string CodeMeaning(int code) {
  switch (code) {
    case kFileNotFound:
      return std::strerror(ENOENT);
    case kFileShortRead:
      return "the file ends before the record that was to be read";
    case kFileWriteFailed:
      return "fewer bytes were written than asked for (the disk may be full)";
    case kFileNotOpen:
      return "the file is not open";
    case kFileNotForWriting:
      return "the file is open for reading only";
    case kFileNotForReading:
      return "the file is open for writing only";
    case kFileNotRegular:
      return "not a regular file (a directory, FIFO, device or socket)";
    case kFileNotKept:
      return "the old file could not be kept in the backup directory first";
    default:
      return "file code " + std::to_string(code);
  }
}

}  // namespace

void Say(std::string_view text) { Emit(text); }

void SayLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  Emit(line);
}

bool LineOpen() { return Open(); }

Cause FileCause(std::string path, int code) {
  const int err = LastSystemError();
  if (err != 0 && code != kFileOk && MapErrno(err) == code) return {std::move(path), std::strerror(err)};
  return {std::move(path), CodeMeaning(code)};
}

Cause FileCause(std::string path, const FileResult& result) {
  if (result.SystemError() != 0) return {std::move(path), std::strerror(result.SystemError())};
  return {std::move(path), CodeMeaning(result.Code())};
}

Cause LastCause(std::string path) {
  const int err = LastSystemError();
  return {std::move(path), err != 0 ? std::strerror(err) : "the reason is not known"};
}

Cause CauseInWords(std::string path, std::string reason) { return {std::move(path), std::move(reason)}; }

// Behind an open progress text the line end completes that line; with no line
// open the text stands on a line of its own.
void ReportProblem(std::string_view text) {
  if (Pass().running && Open()) Pass().ended = true;
  SayLine(text);
}

void ReportProblem(std::string_view text, const Cause& cause) {
  ReportProblem(text);  // ends the line, so the cause follows it at once
  ReportCause(cause);
}

void ReportCause(const Cause& cause) {
  SayError(std::string("korvel-upgrade: ") + (cause.path.empty() ? "" : Printable(FullPath(cause.path)) + ": ") +
           cause.reason);
}

void ReportWarning(const std::string& path, std::string_view text) {
  SayError("korvel-upgrade: warning: " + Printable(FullPath(path)) + ": " + std::string(text));
}

void SayError(std::string_view text) {
  if (Tap()) Tap()(true, text);
  std::string line(text);
  line += '\n';
  if (Open()) {
    Waiting().push_back(std::move(line));
  } else {
    WriteError(line);
  }
}

void FlushCauses() { ReleaseWaiting(); }

void BeginPass(std::string_view progressText) {
  Pass() = {true, false};
  Say(progressText);
}

void Outcome(std::string_view text) {
  const bool ended = Pass().running && Pass().ended;
  Pass() = {};
  if (!ended) SayLine(Interrupted() ? kInterruptedOutcome : text);
}

std::string Printable(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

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
  if (!p.shown || total < kProgressMinimum || !Open() || Interrupted()) return;
  const int percent = static_cast<int>(done * 100 / total);
  if (percent == p.percent) return;
  const std::string text = std::to_string(percent) + "%";
  const std::string back(p.width, '\b');
  // The new text is never shorter than the old one, so it covers it.
  Write(back + text);
  p.width = text.size();
  p.percent = percent;
}

long long NextProgressAt(long long done, long long total) {
  if (total <= 0) return done + 1;
  // The least d with d * 100 / total above done * 100 / total.
  const long long next = (done * 100 / total + 1) * total;
  const long long at = next / 100 + (next % 100 != 0 ? 1 : 0);
  return at > done ? at : done + 1;
}

void SetConsoleSink(std::function<void(std::string_view)> sink) {
  Sink() = std::move(sink);
  Open() = false;
  Pass() = {};
  Waiting().clear();
  LineText().clear();
}

void SetErrorSink(std::function<void(std::string_view)> sink) { ErrorSink() = std::move(sink); }

void SetConsoleTap(std::function<void(bool, std::string_view)> tap) { Tap() = std::move(tap); }

void HoldOutput() { Held().holding = true; }

void ReleaseHeldOutput(bool write) {
  std::string text;
  text.swap(Held().text);
  Held().holding = false;
  if (write && !text.empty()) WriteTo(Sink(), stdout, text);
}

namespace {

// The number of the signal that interrupted the run; 0 when none did.
volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void NoteInterrupt(int signal) { gInterrupted = signal; }

}  // namespace

bool OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is the one just found closed.
    int opened;
    do {
      opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    } while (opened < 0 && errno == EINTR);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return false;
    }
  }
  return true;
}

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

std::string InterruptName() {
  switch (gInterrupted) {
    case 0: return {};
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(static_cast<int>(gInterrupted));
  }
}

void SetInterrupted(bool interrupted) { gInterrupted = interrupted ? SIGINT : 0; }


}  // namespace korvel
