#include "driver/manifest.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "hash/sha512.h"
#include "support/record_file.h"
#include "support/strings.h"

namespace korvel {
namespace {

constexpr const char* kHeader = "korvel-upgrade backup 1";     // the whole form
constexpr const char* kLogHeader = "korvel-upgrade backup 2";  // the log form

std::string Sha512Hex(std::string_view text) {
  std::uint8_t digest[64];
  Sha512Digest(digest, text.data(), static_cast<std::int32_t>(text.size()));
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string IdentityWords(const FileIdentity& id) {
  char text[80];
  std::snprintf(text, sizeof text, " %" PRIu64 " %" PRId64 " %" PRId64, id.inode, id.size, id.mtimeNs);
  return DeviceWord(id) + text;
}

const char* StateWord(Manifest::State state) {
  switch (state) {
    case Manifest::State::Open: return "open";
    case Manifest::State::Complete: return "complete";
    case Manifest::State::Restored: return "restored";
  }
  return "open";
}

// The words of a line, as views into it. A line of more words than any this
// updater writes counts as one word too many.
struct Words {
  static constexpr std::size_t kMost = 13;
  std::string_view word[kMost + 1];
  std::size_t count = 0;
  explicit Words(std::string_view line) {
    std::size_t at = 0;
    while (count <= kMost) {
      const std::size_t space = line.find(' ', at);
      word[count++] = line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
      if (space == std::string_view::npos) break;
      at = space + 1;
    }
  }
  [[nodiscard]] std::size_t size() const { return count; }
  std::string_view operator[](std::size_t i) const { return word[i]; }
};

// A number of up to 20 digits; one beyond the range counts as the largest
// (it then differs from the line as this updater writes it).
bool Number(std::string_view word, std::uint64_t& value, int base = 10) {
  if (word.empty() || word.size() > 20) return false;
  for (char c : word) {
    if (c < '0' || c > (base == 8 ? '7' : '9')) return false;
  }
  const std::from_chars_result got = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (got.ec == std::errc::result_out_of_range) value = ~std::uint64_t{0};
  return true;
}

bool Signed(std::string_view word, std::int64_t& value) {
  std::uint64_t magnitude = 0;
  if (!word.empty() && word[0] == '-') {
    if (!Number(word.substr(1), magnitude)) return false;
    value = static_cast<std::int64_t>(~magnitude + 1);
    return true;
  }
  if (!Number(word, magnitude)) return false;
  value = static_cast<std::int64_t>(magnitude);
  return true;
}

// Hexadecimal as Unhex takes it.
bool IsHex(std::string_view word) {
  if (word.size() % 2 != 0) return false;
  for (char c : word) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool Identity(const Words& w, std::size_t at, FileIdentity& id) {
  if (w.size() < at + 4) return false;
  id = FileIdentity{};
  id.exists = true;
  return ParseDeviceWord(w[at], id) && Number(w[at + 1], id.inode) && Signed(w[at + 2], id.size) &&
         Signed(w[at + 3], id.mtimeNs) && id.size >= 0;
}

std::string EntryLine(const ManifestEntry& e) {
  if (e.created) {
    std::string line = "created ";
    line += Hex(e.path);
    line += '\n';
    return line;
  }
  char owner[64];
  std::snprintf(owner, sizeof owner, "%o %u %u", e.mode, e.uid, e.gid);
  std::string attributes;
  for (const auto& [name, value] : e.xattrs) {
    if (!attributes.empty()) attributes += ',';
    attributes += Hex(name);
    attributes += ':';
    attributes += Hex(value);
  }
  std::string line = "file ";
  line += Hex(e.path);
  return line + " " + IdentityWords(e.original) + " " + owner + " " + e.sha512 + " " + e.kept +
         " " + (e.copied ? "copy" : "link") + " " + (attributes.empty() ? "-" : attributes) + "\n";
}

std::string PlacedLine(const FileIdentity& id) { return "placed " + IdentityWords(id) + "\n"; }

// An entry with the files put in its place.
std::string EntryRecord(const ManifestEntry& e) {
  std::string text = EntryLine(e);
  for (const FileIdentity& id : e.placed) text += PlacedLine(id);
  return text;
}

// Another file put at the path of an earlier entry of a log.
std::string PlacedAtLine(const std::string& path, const FileIdentity& id) {
  return "placed-at " + Hex(path) + " " + IdentityWords(id) + "\n";
}

std::string TempLine(const std::string& path, bool existed) {
  return "temp " + Hex(path) + " " + (existed ? "old" : "new") + "\n";
}

// The lines before the entries: where the backup belongs and where it
// started; a log always starts open.
std::string HeadLines(const Manifest& m, Manifest::State state) {
  return "root " + Hex(m.root) + "\n" + "data " + Hex(m.dataPath) + "\n" + "from " + Hex(m.fromRevision) + "\n" +
         "state " + StateWord(state) + "\n";
}

// The lines of the run's time that follow the head, where the manifest
// records it; `ended` only in the whole form.
std::string BeganLine(std::int64_t seconds) { return "began " + std::to_string(seconds) + "\n"; }
std::string EndedLine(std::int64_t seconds) { return "ended " + std::to_string(seconds) + "\n"; }
std::string TimeLines(const Manifest& m, bool whole) {
  std::string text;
  if (m.began != Manifest::kNoTime) text += BeganLine(m.began);
  if (whole && m.ended != Manifest::kNoTime) text += EndedLine(m.ended);
  return text;
}

// A checkpoint line: the SHA-512 of every byte before it, from `running`
// (which has taken them all in).
std::string CheckpointLine(const HashContext& running) {
  HashContext copy = running;
  std::uint8_t digest[64];
  Sha512Final(copy, digest);
  return "sha512 " + Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "\n";
}

void Absorb(HashContext& running, std::string_view text) {
  Sha512Update(running, text.data(), static_cast<std::int32_t>(text.size()));
}

}  // namespace

std::string KeptName(std::size_t index) {
  std::string name = "k";
  name += std::to_string(index);
  return name;
}

bool IsKeptName(const std::string& name) {
  if (name.size() < 2 || name.size() > 12 || name[0] != 'k') return false;
  if (name[1] == '0' && name.size() > 2) return false;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

ManifestEntry WidestEntry(const std::string& path) {
  return {.path = path,
          .created = false,
          .original = WidestIdentity(),
          .mode = ~0u,
          .uid = ~std::uint32_t{0},
          .gid = ~std::uint32_t{0},
          .sha512 = std::string(128, '0'),
          .xattrs = {},
          .kept = KeptName(~std::size_t{0}),
          .copied = true,
          .placed = {WidestIdentity()}};
}

bool KeepsStaleTemporary(const Manifest& m, const ManifestEntry& e) {
  if (e.created || !e.placed.empty()) return false;
  for (const auto& [path, existed] : m.temporaries) {
    if (existed && path == e.path) return true;
  }
  return false;
}

namespace {

// Hands the whole form but for its checksum line to `put`, piece by piece.
template <typename Put>
void EncodeBody(const Manifest& m, Put&& put) {
  put(std::string(kHeader) + "\n" + HeadLines(m, m.state) + TimeLines(m, true));
  for (const ManifestEntry& e : m.entries) put(EntryRecord(e));
  for (const auto& [path, existed] : m.temporaries) put(TempLine(path, existed));
}

}  // namespace

std::string EncodeManifest(const Manifest& m) {
  std::string text;
  EncodeBody(m, [&text](const std::string& piece) { text += piece; });
  text += "sha512 " + Sha512Hex(text) + "\n";
  return text;
}

namespace {

constexpr std::size_t kNoEntry = ~std::size_t{0};

// What a reader has taken in so far.
struct Reading {
  std::size_t entry = kNoEntry;    // the entry later "placed" lines belong to
  std::size_t touched = kNoEntry;  // the entry the last line added a file to
  bool sawRoot = false, sawData = false, sawFrom = false, sawState = false;
  bool sawBegan = false, sawEnded = false;
  // For the log: the last entry of each path.
  std::unordered_map<std::string, std::size_t> byPath;
};

// Takes in one line of a manifest (without its '\n'); false when it is no
// line this updater writes there. `log`: a line of the log form, where
// "placed-at" adds a file to an earlier entry.
bool TakeLine(std::string_view line, Manifest& m, Reading& r, bool log) {
  const Words w(line);
  const std::string_view word = w[0];
  r.touched = kNoEntry;
  if (w.size() > Words::kMost) return false;
  if (word == "root" && w.size() == 2 && !r.sawRoot && Unhex(w[1], m.root)) {
    r.sawRoot = true;
  } else if (word == "data" && w.size() == 2 && !r.sawData && Unhex(w[1], m.dataPath)) {
    r.sawData = true;
  } else if (word == "from" && w.size() == 2 && !r.sawFrom && Unhex(w[1], m.fromRevision)) {
    r.sawFrom = true;
  } else if (word == "state" && w.size() == 2 && !r.sawState) {
    if (w[1] == "open") {
      m.state = Manifest::State::Open;
    } else if (w[1] == "complete" && !log) {
      m.state = Manifest::State::Complete;
    } else if (w[1] == "restored" && !log) {
      m.state = Manifest::State::Restored;
    } else {
      return false;
    }
    r.sawState = true;
  } else if ((word == "began" || word == "ended") && w.size() == 2 && !(word == "ended" && log)) {
    bool& saw = word == "began" ? r.sawBegan : r.sawEnded;
    std::int64_t seconds = 0;
    if (saw || !Signed(w[1], seconds) || seconds < 0) return false;
    (word == "began" ? m.began : m.ended) = seconds;
    saw = true;
  } else if (word == "created" && w.size() == 2) {
    ManifestEntry e;
    e.created = true;
    e.path.reserve(w[1].size() / 2);
    if (!Unhex(w[1], e.path) || e.path.empty()) return false;
    m.entries.push_back(std::move(e));
    r.entry = m.entries.size() - 1;
    if (log) r.byPath[m.entries.back().path] = r.entry;
  } else if (word == "file" && w.size() == 13) {
    ManifestEntry e;
    std::uint64_t mode = 0, uid = 0, gid = 0;
    e.path.reserve(w[1].size() / 2);
    if (!Unhex(w[1], e.path) || e.path.empty() || !Identity(w, 2, e.original) || !Number(w[6], mode, 8) ||
        mode > 07777 || !Number(w[7], uid) || uid > 0xffffffffu || !Number(w[8], gid) || gid > 0xffffffffu ||
        w[9].size() != 128 || !IsHex(w[9]) || !IsKeptName(std::string(w[10])) || (w[11] != "link" && w[11] != "copy")) {
      return false;
    }
    e.mode = static_cast<unsigned>(mode);
    e.uid = static_cast<std::uint32_t>(uid);
    e.gid = static_cast<std::uint32_t>(gid);
    e.sha512 = w[9];
    e.kept = w[10];
    e.copied = w[11] == "copy";
    if (w[12] != "-") {
      const std::string_view all = w[12];
      std::size_t from = 0;
      while (true) {
        const std::size_t comma = all.find(',', from);
        const std::string_view pair = all.substr(from, comma == std::string_view::npos ? std::string_view::npos
                                                                                       : comma - from);
        const std::size_t colon = pair.find(':');
        std::string name, value;
        if (colon == std::string_view::npos || !Unhex(pair.substr(0, colon), name) || name.empty() ||
            !Unhex(pair.substr(colon + 1), value)) {
          return false;
        }
        e.xattrs.emplace_back(std::move(name), std::move(value));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
    }
    m.entries.push_back(std::move(e));
    r.entry = m.entries.size() - 1;
    if (log) r.byPath[m.entries.back().path] = r.entry;
  } else if (word == "placed" && w.size() == 5 && r.entry != kNoEntry) {
    FileIdentity id;
    if (!Identity(w, 1, id)) return false;
    m.entries[r.entry].placed.push_back(id);
    r.touched = r.entry;
  } else if (word == "placed-at" && w.size() == 6 && log) {
    std::string path;
    FileIdentity id;
    if (!Unhex(w[1], path) || !Identity(w, 2, id)) return false;
    const auto found = r.byPath.find(path);
    if (found == r.byPath.end()) return false;
    m.entries[found->second].placed.push_back(id);
    r.touched = found->second;
    r.entry = kNoEntry;
  } else if (word == "temp" && w.size() == 3 && (w[2] == "new" || w[2] == "old")) {
    std::string path;
    if (!Unhex(w[1], path) || path.empty()) return false;
    m.temporaries.emplace_back(std::move(path), w[2] == "old");
    r.entry = kNoEntry;
  } else {
    return false;
  }
  return true;
}

// Takes in a manifest line by line, as it is read, in either form, so that
// reading costs the same for each record whatever came before it and holds
// one line at a time beside what it takes in:
//  - the whole form, written at once: a head (root, data, from, state), the
//    entries each with the files put in its place, the temporaries, and a
//    last line with the SHA-512 of everything before it;
//  - the log form: a head with the temporaries, then one record per kept or
//    created file (or per later file put at an entry's path), each followed
//    by a checkpoint line that holds the SHA-512 of every byte before it.
//    Lines after the last checkpoint are a record whose append the run did
//    not finish: the rename it covers was not made, so they are left out. A
//    complete checkpoint line that does not match, or that covers a line
//    this updater does not write so, is damage.
// In both, every line must be the one this updater writes for what it says,
// in the order it writes them: only the one way of writing each record is
// accepted.
class Decoder {
 public:
  explicit Decoder(Manifest& m) : m_(m) {
    m_ = Manifest{};
    Sha512Init(running_);
  }

  // One line with its '\n' (`withEnd` ends in one), or the last piece of
  // the text when it has none. False (with the reason) ends the reading.
  bool Line(std::string_view withEnd) {
    if (failed_) return false;
    const bool whole = !withEnd.empty() && withEnd.back() == '\n';
    ++lineNo_;
    if (lineNo_ == 1) {
      const std::string_view header = whole ? withEnd.substr(0, withEnd.size() - 1) : withEnd;
      if (!whole || (header != kHeader && header != kLogHeader)) {
        return Fail(header == kLogHeader || header == kHeader ? "IT IS INCOMPLETE" : "IT IS NOT A MANIFEST OF THIS UPDATER");
      }
      log_ = header == kLogHeader;
      Absorb(running_, withEnd);
      return true;
    }
    if (!whole) {
      unfinished_ = true;  // an unfinished last line
      return true;
    }
    if (log_) return LogLine(withEnd);
    // The whole form: each line is the body's until a later one comes; the
    // last one is the checksum.
    if (!held_.empty() && !BodyLine(held_)) return false;
    held_.assign(withEnd);
    return true;
  }

  // After the last line: whether the manifest can be used.
  bool Finish(std::string& problem) {
    if (!failed_) {
      if (lineNo_ == 0) {
        Fail("IT IS INCOMPLETE");
      } else if (log_) {
        FinishLog();
      } else {
        FinishWhole();
      }
    }
    if (failed_) {
      problem = problem_;
      m_ = Manifest{};
      return false;
    }
    return true;
  }

 private:
  bool Fail(const std::string& why) {
    failed_ = true;
    problem_ = why;
    return false;
  }

  // Whether `line` (without its '\n') may stand where it does: the head's
  // words in order; in the whole form the entries and their files, then the
  // temporaries; in the log the temporaries in the head, then the records.
  bool InPlace(std::string_view word) {
    static const char* const kHeadWords[] = {"root", "data", "from", "state"};
    if (headStep_ < 4) return word == kHeadWords[headStep_] && (!log_ || head_);
    if (word == "root" || word == "data" || word == "from" || word == "state") return false;
    // The run's time follows the head at once, its start before its end.
    if (word == "began" || word == "ended") {
      const bool next = timeStep_ == 0 || (timeStep_ == 1 && word == "ended");
      return next && !pastTime_ && (!log_ || head_);
    }
    pastTime_ = true;
    if (log_) return word == "temp" ? head_ : !head_;
    if (word == "temp") {
      temps_ = true;
      return true;
    }
    return !temps_;
  }

  // Takes in one line that is no checksum, and checks it is written as this
  // updater writes it: false with `foreign` when it says something, but not
  // so or not there; false alone when it is no line this updater writes.
  bool Take(std::string_view withEnd, bool& foreign) {
    const std::string_view line = withEnd.substr(0, withEnd.size() - 1);
    const std::string_view word = line.substr(0, line.find(' '));
    if (!InPlace(word)) {
      foreign = true;
      return false;
    }
    if (!TakeLine(line, m_, r_, log_)) return false;
    // The line again as this updater writes it.
    std::string again;
    if (headStep_ < 4) {
      again = HeadLines(m_, m_.state);
      for (int skip = 0; skip < headStep_; ++skip) again.erase(0, again.find('\n') + 1);
      again.erase(again.find('\n') + 1);
      ++headStep_;
    } else if (word == "began" || word == "ended") {
      again = word == "began" ? BeganLine(m_.began) : EndedLine(m_.ended);
      timeStep_ = word == "began" ? 1 : 2;
    } else if (word == "temp") {
      again = TempLine(m_.temporaries.back().first, m_.temporaries.back().second);
    } else if (word == "created" || word == "file") {
      again = EntryLine(m_.entries.back());
    } else if (word == "placed-at") {
      const ManifestEntry& e = m_.entries[r_.touched];
      again = PlacedAtLine(e.path, e.placed.back());
      placedSince_.push_back(r_.touched);
    } else {
      again = PlacedLine(m_.entries[r_.touched].placed.back());
    }
    if (withEnd != again) foreign = true;
    return !foreign;
  }

  // A line of the whole form's body. After the first line that is not taken
  // the rest only counts towards the checksum, which decides what is said:
  // a checksum that holds over such a line makes it damage or another
  // writer's.
  bool BodyLine(const std::string& withEnd) {
    Absorb(running_, withEnd);
    if (foreignLine_ != 0) return true;
    bool foreign = false;
    if (!Take(withEnd, foreign)) {
      foreignLine_ = lineNo_ - 1;
      foreignWritten_ = foreign;
    }
    return true;
  }

  void FinishWhole() {
    if (unfinished_ || held_.empty()) return void(Fail("IT IS INCOMPLETE"));
    const std::string_view checkLine = std::string_view(held_).substr(0, held_.size() - 1);
    HashContext copy = running_;
    std::uint8_t digest[64];
    Sha512Final(copy, digest);
    const std::string sum = Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    if (!checkLine.starts_with("sha512 ") || checkLine.substr(7) != sum) {
      return void(Fail("ITS CHECKSUM DOES NOT MATCH ITS CONTENTS"));
    }
    if (foreignLine_ != 0 && !foreignWritten_) {
      return void(Fail("LINE " + std::to_string(foreignLine_) + " IS DAMAGED"));
    }
    if (!r_.sawRoot || !r_.sawData || !r_.sawFrom || !r_.sawState) return void(Fail("IT LACKS ITS HEADER LINES"));
    if (foreignLine_ != 0) return void(Fail("IT IS NOT WRITTEN AS THIS UPDATER WRITES IT"));
  }

  bool LogLine(std::string_view withEnd) {
    if (withEnd.starts_with("sha512 ")) {
      if (withEnd != CheckpointLine(running_)) return Fail("ITS CHECKSUM DOES NOT MATCH ITS CONTENTS");
      if (logForeign_) return Fail("IT IS NOT WRITTEN AS THIS UPDATER WRITES IT");
      if (!pending_) return Fail("LINE " + std::to_string(lineNo_) + " IS DAMAGED");
      if (head_ && headStep_ < 4) return Fail("IT LACKS ITS HEADER LINES");
      Absorb(running_, withEnd);
      takenEntries_ = m_.entries.size();
      placedSince_.clear();
      head_ = pending_ = false;
      r_.entry = kNoEntry;
      return true;
    }
    Absorb(running_, withEnd);
    pending_ = true;
    if (logForeign_) return true;
    bool foreign = false;
    logForeign_ = !Take(withEnd, foreign);
    return true;
  }

  void FinishLog() {
    if (head_) return void(Fail("IT IS INCOMPLETE"));
    // The unfinished record may end in a torn line, but its whole lines are
    // lines this updater writes.
    if (logForeign_) return void(Fail("IT IS NOT WRITTEN AS THIS UPDATER WRITES IT"));
    // The unfinished record is left out: its files put at earlier entries'
    // paths (the latest first), then its entries.
    for (auto it = placedSince_.rbegin(); it != placedSince_.rend(); ++it) m_.entries[*it].placed.pop_back();
    m_.entries.erase(m_.entries.begin() + static_cast<std::ptrdiff_t>(takenEntries_), m_.entries.end());
  }

  Manifest& m_;
  Reading r_;
  HashContext running_{};
  std::size_t lineNo_ = 0;
  bool log_ = false;
  bool failed_ = false;
  std::string problem_;
  bool unfinished_ = false;
  int headStep_ = 0;  // root, data, from, state, then the rest
  int timeStep_ = 0;  // 1 once "began" was taken, 2 once "ended" was
  bool pastTime_ = false;  // a line behind the run's time was taken
  // The whole form.
  std::string held_;             // the last line, which may be the checksum
  bool temps_ = false;           // the temporaries have begun
  std::size_t foreignLine_ = 0;  // the first line not taken, 0 for none
  bool foreignWritten_ = false;  // it says something, but not as this updater writes it
  // The log form.
  bool head_ = true;         // the head's checkpoint is still to come
  bool pending_ = false;     // lines since the last checkpoint
  bool logForeign_ = false;  // one of them is not as this updater writes it
  std::size_t takenEntries_ = 0;  // entries as of the last checkpoint
  std::vector<std::size_t> placedSince_;  // entries a "placed-at" since then added a file to
};

}  // namespace

bool DecodeManifest(std::string_view text, Manifest& m, std::string& problem) {
  Decoder decoder(m);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (!decoder.Line(text.substr(at, next - at))) break;
    at = next;
  }
  return decoder.Finish(problem);
}

FileResult WriteFileAnew(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string temp = dir + "/" + name + ".new";
  RecordFile file(temp);
  FileResult code = file.Create(1, 0600);
  if (code != kFileOk) return code;
  std::size_t put = 0;
  code = file.WriteBytes(text.data(), text.size(), put);
  if (code == kFileOk && put != text.size()) code = kFileWriteFailed;
  if (code == kFileOk) code = file.Sync();
  const int closed = file.Close();
  if (code == kFileOk) code = closed;
  if (code == kFileOk) code = RenameFile(temp, dir + "/" + name);
  if (code != kFileOk) {
    (void)EraseFile(temp);
    return code;
  }
  return SyncDirectory(dir);
}

namespace {

FileResult WriteAnew(const std::string& dir, const std::string& text) { return WriteFileAnew(dir, kManifestName, text); }

}  // namespace

FileResult WriteManifest(const std::string& dir, const Manifest& manifest) {
  return WriteAnew(dir, EncodeManifest(manifest));
}

FileResult ManifestLog::Start(const std::string& dir, const Manifest& m) {
  dir_ = dir;
  broken_ = true;
  Sha512Init(running_);
  std::string text = std::string(kLogHeader) + "\n" + HeadLines(m, Manifest::State::Open) + TimeLines(m, false);
  for (const auto& [path, existed] : m.temporaries) text += TempLine(path, existed);
  Absorb(running_, text);
  const std::string first = CheckpointLine(running_);
  Absorb(running_, first);
  text += first;
  for (const ManifestEntry& e : m.entries) {
    const std::string record = EntryRecord(e);
    Absorb(running_, record);
    const std::string check = CheckpointLine(running_);
    Absorb(running_, check);
    text += record + check;
  }
  const FileResult code = WriteAnew(dir, text);
  if (code != kFileOk) return code;
  size_ = static_cast<std::int64_t>(text.size());
  broken_ = false;
  return kFileOk;
}

FileResult ManifestLog::AddEntry(const ManifestEntry& e) { return Append(EntryRecord(e)); }

FileResult ManifestLog::AddPlaced(const std::string& path, const FileIdentity& id) {
  return Append(PlacedAtLine(path, id));
}

FileResult ManifestLog::Append(const std::string& record) {
  if (broken_) return kFileWriteFailed;
  HashContext running = running_;
  Absorb(running, record);
  const std::string text = record + CheckpointLine(running);
  Absorb(running, text.substr(record.size()));
  // After a failure the end of the log is not known for sure: nothing more
  // is appended in this run (the next run writes the log anew).
  broken_ = true;
  RecordFile file(dir_ + "/" + kManifestName);
  file.SetNoFollow(true);
  FileResult code = file.OpenExisting(1, kModeReadWrite);
  if (code != kFileOk) return code;
  std::int64_t size = 0;
  code = file.SizeBytes(size);
  if (code == kFileOk && size != size_) code = kFileAccessDenied;  // not the log this run wrote
  if (code == kFileOk) code = file.SeekBytes(size_);
  std::size_t put = 0;
  if (code == kFileOk) code = file.WriteBytes(text.data(), text.size(), put);
  if (code == kFileOk && put != text.size()) code = kFileWriteFailed;
  if (code == kFileOk) code = file.Sync();
  const int closed = file.Close();
  if (code == kFileOk) code = closed;
  if (code != kFileOk) return code;
  running_ = running;
  size_ += static_cast<std::int64_t>(text.size());
  broken_ = false;
  return kFileOk;
}

bool ReadManifest(const std::string& dir, Manifest& manifest, std::string& problem, FileResult* failure) {
  FileResult ignored;
  FileResult& failed = failure != nullptr ? *failure : ignored;
  failed = {};
  const std::string path = dir + "/" + kManifestName;
  RecordFile file(path);
  file.SetNoFollow(true);
  const FileResult code = file.OpenExisting(1, kModeRead);
  if (code != kFileOk) {
    failed = code;
    problem = code == kFileNotFound ? "THERE IS NO MANIFEST " + path
              : code == kFileNotRegular ? "THE MANIFEST " + path + " IS NOT A REGULAR FILE"
                                        : "UNABLE TO READ " + path;
    return false;
  }
  std::int64_t size = 0;
  if (failed = file.SizeBytes(size); failed != kFileOk) {
    problem = "UNABLE TO READ " + path;
    return false;
  }
  if (size > kLargestManifest) {
    problem = "THE MANIFEST " + path + " IS LARGER THAN ANY RUN WRITES";
    return false;
  }
  // Read in blocks and handed over a line at a time: what the reading holds
  // beside what it takes in is one block and one line.
  Decoder decoder(manifest);
  std::vector<char> block(1 << 16);
  std::string line;
  std::int64_t left = size;
  bool going = true;
  while (going && left > 0) {
    std::size_t got = 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
    if (failed = file.ReadBytes(block.data(), want, got); failed != kFileOk || got != want) {
      if (failed == kFileOk) failed = kFileShortRead;
      problem = "UNABLE TO READ " + path;
      manifest = Manifest{};
      return false;
    }
    left -= static_cast<std::int64_t>(got);
    std::size_t from = 0;
    while (going && from < got) {
      const char* end = static_cast<const char*>(std::memchr(block.data() + from, '\n', got - from));
      const std::size_t to = end == nullptr ? got : static_cast<std::size_t>(end - block.data()) + 1;
      if (end == nullptr) {
        line.append(block.data() + from, to - from);
      } else if (line.empty()) {
        going = decoder.Line(std::string_view(block.data() + from, to - from));
      } else {
        line.append(block.data() + from, to - from);
        going = decoder.Line(line);
        line.clear();
      }
      from = to;
    }
  }
  if (going && !line.empty()) (void)decoder.Line(line);
  std::string why;
  if (!decoder.Finish(why)) {
    problem = "THE MANIFEST " + path + " CANNOT BE USED: " + why;
    return false;
  }
  return true;
}

}  // namespace korvel
