#include "driver/run_log.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

#include "convert/causes.h"
#include "convert/console.h"
#include "convert/file_names.h"
#include "driver/config.h"
#include "driver/privileges.h"
#include "support/bounded_log.h"
#include "support/file_digests.h"
#include "support/file_ops.h"
#include "support/identity.h"
#include "support/run_lock.h"
#include "support/strings.h"

namespace korvel::run_log {
namespace {

struct Entry {
  bool begun = false;
  const ConfigPrefix* prefix = nullptr;  // the run's, which it stamps
  std::string kind;
  std::string started;
  std::string account;
  std::string revisionBefore;
  std::string workingDirectory;
  std::string verdict;
  std::string revisionAfter;
  std::string lastLine;     // the last line written on standard output
  std::string openLine;     // standard output since its last line end
  std::vector<std::string> lines;   // warnings and causes, as said
  std::vector<std::string> restored;  // a restore's files
};

std::vector<std::string>& Command() {
  static std::vector<std::string> command;
  return command;
}

Entry& E() {
  static Entry entry;
  return entry;
}

std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  char text[64] = "unknown time";
  if (gmtime_r(&t, &utc) != nullptr) (void)std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

// A file as the log names it: by its full name.
std::string Shown(const std::string& path) {
  if (!path.empty() && path.front() == '/') return Printable(path);
  return Printable(E().workingDirectory + path);
}

std::string CommandText() {
  std::string text = "korvel-upgrade";
  for (const std::string& arg : Command()) {
    const std::string shown = Printable(arg);
    const bool quote = shown.empty() || shown.find_first_of(" '\"") != std::string::npos;
    text += " " + (quote ? "'" + shown + "'" : shown);
  }
  return text;
}

std::string SideText(const digests::Side& side) {
  if (!side.known) return "not read whole";
  return std::to_string(side.size) + " bytes, SHA-512 " + side.sha512;
}

void Hear(bool error, std::string_view text) {
  Entry& e = E();
  if (error) {
    constexpr std::string_view kWarning = "korvel-upgrade: warning: ";
    constexpr std::string_view kOwn = "korvel-upgrade: ";
    if (text.starts_with(kWarning)) {
      e.lines.push_back("warning: " + Printable(text.substr(kWarning.size())));
    } else {
      e.lines.push_back("error: " + Printable(text.starts_with(kOwn) ? text.substr(kOwn.size()) : text));
    }
    return;
  }
  for (const char c : text) {
    if (c != '\n') {
      e.openLine += c;
      continue;
    }
    if (!e.openLine.empty()) e.lastLine = e.openLine;
    e.openLine.clear();
  }
}

}  // namespace

void SetCommand(const std::vector<std::string>& args) { Command() = args; }

void Begin(std::string_view kind, const ConfigPrefix& prefix) {
  Entry& e = E();
  e = Entry{};
  e.begun = true;
  e.prefix = &prefix;
  e.kind = kind;
  e.started = Now();
  e.account = AccountText(EffectiveUser());
  e.revisionBefore = prefix.DataVersion();
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) != nullptr) {
    cwd.resize(std::strlen(cwd.c_str()));
    if (cwd.empty() || cwd.back() != '/') cwd += '/';
    e.workingDirectory = cwd;
  }
  SetConsoleTap(Hear);
  // A restore names the originals by the digests its manifest holds and the
  // restore checked; a run takes its own from the bytes it reads and writes,
  // of every file but the file lists, which it reads for their indexes and
  // never replaces.
  if (kind == "run") digests::Start([](const std::string& path) { return !path.ends_with(".dir"); });
}

bool Begun() { return E().begun; }

void Verdict(std::string_view line) {
  if (E().begun) E().verdict = line;
}

void PutBack(const std::string& path, std::int64_t size, const std::string& sha512) {
  if (!E().begun) return;
  E().restored.push_back("put back " + Shown(path) + ": " + std::to_string(size) + " bytes, SHA-512 " + sha512);
}

void RevisionAfter(std::string_view revision) {
  if (E().begun) E().revisionAfter = revision;
}

void Removed(const std::string& path) {
  if (E().begun) E().restored.push_back("removed " + Shown(path));
}

std::string EntryText(int status) {
  const Entry& e = E();
  std::string text = "korvel-upgrade " + e.kind + ", started " + e.started + "\n";
  text += "command: " + CommandText() + "\n";
  text += "account: " + e.account + "\n";
  text += "revision before: " + Printable(e.revisionBefore) + "\n";
  // Files, then what was said on standard error, up to the entry's limit.
  std::vector<std::string> body;
  for (const digests::Replacement& r : digests::Replacements()) {
    if (r.created) {
      body.push_back("created " + Shown(r.target) + ": " + SideText(r.after));
    } else {
      body.push_back("replaced " + Shown(r.target) + ": " + SideText(r.before) + " -> " + SideText(r.after));
    }
  }
  body.insert(body.end(), e.restored.begin(), e.restored.end());
  body.insert(body.end(), e.lines.begin(), e.lines.end());
  std::size_t used = 0, kept = 0;
  for (const std::string& line : body) {
    if (used + line.size() + 1 > kEntryLimit) break;
    used += line.size() + 1;
    text += line + "\n";
    ++kept;
  }
  if (kept < body.size()) {
    text += std::to_string(body.size() - kept) + " more line(s) not kept: an entry holds at most " +
            std::to_string(kEntryLimit / 1024) + " KiB\n";
  }
  text += "revision after: " + Printable(e.revisionAfter.empty() ? (e.prefix != nullptr ? e.prefix->DataVersion() : std::string()) : e.revisionAfter) + "\n";
  const std::string verdict = !e.verdict.empty() ? e.verdict : !e.openLine.empty() ? e.openLine : e.lastLine;
  text += "ended " + Now() + ", status " + std::to_string(status) + ": " + Printable(verdict) + "\n";
  return text;
}

int End(int status) {
  if (!E().begun) return status;
  const std::string text = EntryText(status);
  SetConsoleTap({});
  digests::Stop();
  const ConfigPrefix& prefix = *E().prefix;
  E() = Entry{};
  const std::string path = RunLogName(prefix.DataPath());
  // The run's own lock went with its end: the entry is written under the
  // lock again, so two runs never write the log at once.
  RunLock lock;
  if (lock.Take(DirectoryPart(prefix.DataPath()), true) != RunLock::Result::Taken) {
    ReportWarning(path, "another korvel-upgrade holds the installation; this run's entry was not written");
    return status;
  }
  const FileResult code = AppendToBoundedLog(path, NewRunLogName(prefix.DataPath()), text, kRunLogLimit);
  if (code == kFileNotRegular) {
    ReportWarning(path, "not a regular file (a link, FIFO or directory); the run log was not written");
  } else if (code != kFileOk) {
    ReportWarning(path, FileCause(path, code).reason + "; the run log was not written");
  }
  return status;
}

std::string LastEnded(const ConfigPrefix& prefix) {
  std::string text;
  if (ReadLogTail(RunLogName(prefix.DataPath()), kRunLogLimit, text) != kFileOk) return {};
  // The last "ended" line that closes an entry: one that follows the line
  // that begins it.
  std::string last;
  bool open = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line a crash cut short
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with("korvel-upgrade ")) open = true;
    if (open && line.starts_with("ended ")) {
      last = line;
      open = false;
    }
    at = end + 1;
  }
  return last;
}

}  // namespace korvel::run_log
