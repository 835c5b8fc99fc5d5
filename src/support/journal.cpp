#include "support/journal.h"

#include <iterator>
#include <string_view>

#include "driver/config.h"
#include "support/file_ops.h"
#include "support/record_file.h"

namespace korvel::journal {
namespace {

// One line per record; paths are written in hexadecimal so that any byte of a
// name survives. A line counts only when it is complete (ends in a line end),
// so a record torn by a crash is ignored.
// "replace" records a file a conversion is about to put in place; "swap" one
// the driver swaps after the stage's commit, which counts only once the commit
// is recorded; "done" follows either when the file is in place; "cancel" voids
// a "replace" whose file was not moved after all.
struct Record {
  enum class Kind { Replace, Swap, Done } kind;
  std::string newFile;
  std::string target;
};

struct State {
  bool active = false;
  bool loaded = false;  // taken up at start-up and not yet continued
  bool committed = false;
  std::string revision;
  std::string next;
  std::vector<Record> records;
  std::int64_t trustedLength = -1;  // bytes of whole records, when taken up at start-up
  RecordFile file;
};

State& S() {
  static State state;
  return state;
}

void Reset(State& s) {
  s.file.Close();
  s.active = false;
  s.loaded = false;
  s.committed = false;
  s.revision.clear();
  s.next.clear();
  s.records.clear();
  s.trustedLength = -1;
}

std::string Hex(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool Unhex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// Appends a line and flushes the journal to disk.
bool Append(const std::string& line) {
  State& s = S();
  if (!s.file.IsOpen()) return false;
  const std::string text = line + "\n";
  std::size_t put = 0;
  if (s.file.WriteBytes(text.data(), text.size(), put) != kFileOk || put != text.size()) return false;
  return s.file.Sync() == kFileOk;
}

bool OpenForAppend() {
  State& s = S();
  s.file.SetPath(JournalPath());
  if (s.file.OpenExisting(1, kModeReadWrite) != kFileOk) return false;
  std::int64_t size = 0;
  if (s.file.SizeBytes(size) != kFileOk) return false;
  // A record torn by the interruption is cut off, so new records follow the
  // last whole one.
  if (s.trustedLength >= 0 && s.trustedLength < size) {
    if (s.file.Truncate(s.trustedLength) != kFileOk) return false;
    size = s.trustedLength;
  }
  return s.file.SeekBytes(size) == kFileOk;
}

const Record* Pending(const State& s, const std::string& newFile, const std::string& target) {
  const Record* pending = nullptr;
  for (const Record& r : s.records) {
    if (r.target != target) continue;
    if (r.kind != Record::Kind::Done && r.newFile == newFile) pending = &r;
    if (r.kind == Record::Kind::Done) pending = nullptr;
  }
  return pending;
}

bool MarkDone(const std::string& target) {
  S().records.push_back({Record::Kind::Done, {}, target});
  return Append("done " + Hex(target));
}

// The replacements recorded but not yet done that a take-up completes.
std::vector<Record> Due(const State& s) {
  std::vector<Record> due;
  for (const Record& r : s.records) {
    if (r.kind == Record::Kind::Done || Pending(s, r.newFile, r.target) != &r) continue;
    // The driver's swaps of a stage that did not reach its commit are not due:
    // the stage runs again and writes its new files anew.
    if (r.kind == Record::Kind::Swap && !s.committed) continue;
    due.push_back(r);
  }
  return due;
}

// Completes every replacement recorded but not yet done. Its new file was
// flushed before the record was written, so when it still exists it is the
// whole converted file; when it is gone, the rename had happened.
bool RollForward(int& replaced, std::string& problem) {
  for (const Record& r : Due(S())) {
    if (DataFileExists(r.newFile)) {
      const int code = MoveDataFile(r.newFile, r.target);
      if (code != kFileOk) {
        problem = "UNABLE TO REPLACE " + r.target + " WITH " + r.newFile;
        return false;
      }
      ++replaced;
    }
    if (!MarkDone(r.target)) {
      problem = "UNABLE TO WRITE " + JournalPath();
      return false;
    }
  }
  return true;
}

enum class Loaded { Missing, Unreadable, Unbegun, Begun };

// Reads the journal into the state: its stage and every whole record that can
// be trusted. Nothing is written.
Loaded Load(State& s) {
  Reset(s);
  RecordFile file(JournalPath());
  const int openCode = file.OpenExisting(1, kModeRead);
  if (openCode == kFileNotFound) return Loaded::Missing;
  std::string text;
  std::int64_t size = 0;
  if (openCode == kFileOk && file.SizeBytes(size) == kFileOk) {
    text.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    if (file.ReadBytes(text.data(), text.size(), got) != kFileOk || got != text.size()) size = -1;
  } else {
    size = -1;
  }
  file.Close();
  if (size < 0) return Loaded::Unreadable;

  bool begun = false;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a torn last line is not a record
    const std::string line = text.substr(at, end - at);
    const std::size_t lineStart = at;
    at = end + 1;
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const std::size_t split = rest.find(' ');
    std::string a, b;
    if (word == "begin" && !begun && split != std::string::npos &&
        Unhex(rest.substr(0, split), a) && Unhex(rest.substr(split + 1), b)) {
      s.revision = a;
      s.next = b;
      begun = true;
    } else if (begun && word == "replace" && split != std::string::npos &&
               Unhex(rest.substr(0, split), a) && Unhex(rest.substr(split + 1), b)) {
      s.records.push_back({Record::Kind::Replace, a, b});
    } else if (begun && word == "swap" && split != std::string::npos &&
               Unhex(rest.substr(0, split), a) && Unhex(rest.substr(split + 1), b)) {
      s.records.push_back({Record::Kind::Swap, a, b});
    } else if (begun && word == "done" && Unhex(rest, b)) {
      s.records.push_back({Record::Kind::Done, {}, b});
    } else if (begun && word == "cancel" && Unhex(rest, b)) {
      for (auto r = s.records.rbegin(); r != s.records.rend(); ++r) {
        if (r->target != b) continue;
        if (r->kind == Record::Kind::Replace) s.records.erase(std::next(r).base());
        break;
      }
    } else if (begun && word == "commit") {
      s.committed = true;
    } else {
      at = lineStart;
      break;  // anything else ends what can be trusted
    }
  }
  s.trustedLength = static_cast<std::int64_t>(at);
  return begun ? Loaded::Begun : Loaded::Unbegun;
}

// Whether the loaded stage belongs to the installation's present. A committed
// stage is completed whatever the stamp says, unless the stamp names another
// known revision: then korvel.dat was put back from elsewhere and the journal
// is not this installation's present.
bool Fits(const State& s, const std::string& currentStamp) {
  bool knownOther = false;
  for (const char* revision : {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39", "1.12 A40"}) {
    if (currentStamp == revision && currentStamp != s.revision && currentStamp != s.next) knownOther = true;
  }
  return currentStamp == s.revision || (s.committed && !knownOther);
}

}  // namespace

std::string JournalPath() { return DataPath() + kJournalName; }

bool Begin(const std::string& revision, const std::string& next) {
  State& s = S();
  if (s.loaded && s.revision == revision && s.next == next) {
    s.loaded = false;
    s.active = true;
    return s.file.IsOpen() || OpenForAppend();
  }
  Leave();
  Reset(s);
  s.revision = revision;
  s.next = next;
  s.file.SetPath(JournalPath());
  const int code = s.file.Create(1);
  // Without a data directory no data file can be written, and there is
  // nothing for a journal to protect: the stage runs without one.
  if (code == kFileNotFound && !DataFileExists(DataPath().empty() ? "." : DataPath())) return true;
  if (code != kFileOk) return false;
  if (!Append("begin " + Hex(revision) + " " + Hex(next))) {
    s.file.Close();
    (void)EraseFile(JournalPath());
    return false;
  }
  if (SyncDirectoryOf(JournalPath()) != kFileOk) return false;
  s.active = true;
  return true;
}

bool Active() { return S().active; }

bool IsDone(const std::string& target) {
  if (!S().active) return false;
  for (const Record& r : S().records) {
    if (r.kind == Record::Kind::Done && r.target == target) return true;
  }
  return false;
}

int Replace(const std::string& newFile, const std::string& target) {
  if (!S().active) return MoveDataFile(newFile, target);
  const bool recordedHere = Pending(S(), newFile, target) == nullptr;
  if (recordedHere) {
    S().records.push_back({Record::Kind::Replace, newFile, target});
    if (!Append("replace " + Hex(newFile) + " " + Hex(target))) {
      // The record may have reached the disk even though its flush failed;
      // nothing is moved, so a later run must not take it as a replacement
      // that happened (another pass may reuse the same temporary name).
      S().records.pop_back();
      (void)Append("cancel " + Hex(target));
      return kFileWriteFailed;
    }
  }
  const int code = MoveDataFile(newFile, target);
  if (code == kFileOk || !DataFileExists(newFile)) {
    // A move that failed after the rename (the directory could not be
    // flushed) still put the file in place.
    if (!MarkDone(target)) return kFileWriteFailed;
  } else if (recordedHere) {
    // Nothing was moved: void the record, so that a later pass reusing the
    // temporary name is not mistaken for this replacement. (A swap of a
    // committed stage stays due and is tried again by the next run.)
    S().records.pop_back();
    (void)Append("cancel " + Hex(target));
  }
  return code;
}

bool Commit(const std::vector<std::pair<std::string, std::string>>& replacements) {
  if (!S().active) return true;
  // The swaps and the commit go to the disk in one write, so that a later run
  // finds either all of them or a stage that has not committed.
  std::string lines;
  std::vector<Record> added;
  for (const auto& [newFile, target] : replacements) {
    if (Pending(S(), newFile, target) != nullptr) continue;
    added.push_back({Record::Kind::Swap, newFile, target});
    lines += "swap " + Hex(newFile) + " " + Hex(target) + "\n";
  }
  lines += "commit";
  if (!Append(lines)) return false;
  S().records.insert(S().records.end(), added.begin(), added.end());
  S().committed = true;
  return true;
}

bool HasRecords() { return !S().records.empty() || S().committed; }

bool Finish() {
  State& s = S();
  if (!s.active && !s.loaded) return true;
  s.file.Close();
  Reset(s);
  const int code = EraseFile(JournalPath());
  if (code != kFileOk && code != kFileNotFound) return false;
  return SyncDirectoryOf(JournalPath()) == kFileOk;
}

void Leave() {
  State& s = S();
  s.file.Close();
  s.active = false;
}

Recovery Recover(const std::string& currentStamp) {
  Recovery result;
  State& s = S();
  const Loaded loaded = Load(s);
  if (loaded == Loaded::Missing) return result;
  if (loaded == Loaded::Unreadable) {
    result.kind = Recovery::Kind::Failed;
    result.problem = "UNABLE TO READ " + JournalPath();
    return result;
  }
  result.revision = s.revision;
  result.next = s.next;
  if (loaded == Loaded::Unbegun) {
    // The run was interrupted while it started the journal, before any file
    // of the stage was touched.
    Reset(s);
    (void)EraseFile(JournalPath());
    result.kind = Recovery::Kind::Discarded;
    return result;
  }
  if (!Fits(s, currentStamp)) {
    if (s.committed) {
      result.kind = Recovery::Kind::Failed;
      result.problem = "THE JOURNAL " + JournalPath() + " BELONGS TO THE CONVERSION OF v" + s.revision +
                       ", BUT KORVEL.DAT SAYS v" + currentStamp;
      return result;
    }
    Reset(s);
    (void)EraseFile(JournalPath());
    result.kind = Recovery::Kind::Discarded;
    return result;
  }
  if (!OpenForAppend()) {
    result.kind = Recovery::Kind::Failed;
    result.problem = "UNABLE TO WRITE " + JournalPath();
    return result;
  }
  s.active = true;
  if (!RollForward(result.replaced, result.problem)) {
    s.active = false;
    s.file.Close();
    result.kind = Recovery::Kind::Failed;
    return result;
  }
  for (const Record& r : s.records) {
    if (r.kind == Record::Kind::Done) ++result.done;
  }
  result.done -= result.replaced;
  if (s.committed) {
    result.kind = Recovery::Kind::Completed;
  } else {
    s.active = false;
    s.loaded = true;
    result.kind = Recovery::Kind::Resumable;
  }
  return result;
}

}  // namespace korvel::journal

namespace korvel::journal {

Preview Peek(const std::string& currentStamp) {
  Preview preview;
  State s;
  const Loaded loaded = Load(s);
  preview.revision = s.revision;
  preview.next = s.next;
  preview.committed = s.committed;
  switch (loaded) {
    case Loaded::Missing:
      break;
    case Loaded::Unreadable:
      preview.kind = Preview::Kind::Unreadable;
      break;
    case Loaded::Unbegun:
      preview.kind = Preview::Kind::Discarded;
      break;
    case Loaded::Begun:
      if (!Fits(s, currentStamp)) {
        preview.kind = s.committed ? Preview::Kind::Mismatch : Preview::Kind::Discarded;
        break;
      }
      preview.kind = s.committed ? Preview::Kind::Committed : Preview::Kind::Open;
      for (const Record& r : s.records) {
        if (r.kind == Record::Kind::Done) preview.done.push_back(r.target);
      }
      for (const Record& r : Due(s)) preview.due.emplace_back(r.newFile, r.target);
      break;
  }
  return preview;
}

}  // namespace korvel::journal
