#include "driver/manifest.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <unordered_map>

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
  put(std::string(kHeader) + "\n" + HeadLines(m, m.state));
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
  // For the log: the last entry of each path, by its hexadecimal spelling in
  // the text read (which outlives the reading); one spelling per path.
  std::unordered_map<std::string_view, std::size_t> byPath;
};

// Room for every entry the text may hold, so that the entries are not
// moved as they grow in number.
void MakeRoom(std::string_view text, Manifest& m) {
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    lines += rest.starts_with("file ") || rest.starts_with("created ") ? 1 : 0;
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  m.entries.reserve(lines);
}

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
  } else if (word == "created" && w.size() == 2) {
    ManifestEntry e;
    e.created = true;
    e.path.reserve(w[1].size() / 2);
    if (!Unhex(w[1], e.path) || e.path.empty()) return false;
    m.entries.push_back(std::move(e));
    r.entry = m.entries.size() - 1;
    if (log) r.byPath[w[1]] = r.entry;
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
    if (log) r.byPath[w[1]] = r.entry;
  } else if (word == "placed" && w.size() == 5 && r.entry != kNoEntry) {
    FileIdentity id;
    if (!Identity(w, 1, id)) return false;
    m.entries[r.entry].placed.push_back(id);
    r.touched = r.entry;
  } else if (word == "placed-at" && w.size() == 6 && log) {
    std::string path;
    FileIdentity id;
    if (!Unhex(w[1], path) || !Identity(w, 2, id)) return false;
    const auto found = r.byPath.find(w[1]);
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

// Whether `body` is the whole form of `m` but for its checksum line, byte for
// byte, compared piece by piece (no second copy of the text is made).
bool WrittenAsEncoded(std::string_view body, const Manifest& m) {
  std::size_t at = 0;
  bool same = true;
  EncodeBody(m, [&](const std::string& piece) {
    same = same && at <= body.size() && body.substr(at, piece.size()) == piece;
    at += piece.size();
  });
  return same && at == body.size();
}

// The whole form: written at once, one checksum at its end.
bool DecodeWhole(std::string_view text, Manifest& m, std::string& problem) {
  auto fail = [&problem](const std::string& why) {
    problem = why;
    return false;
  };
  // The last line holds the SHA-512 of everything before it.
  if (text.empty() || text.back() != '\n') return fail("IT IS INCOMPLETE");
  const std::size_t last = text.rfind('\n', text.size() - 2);
  const std::size_t checkAt = last == std::string_view::npos ? 0 : last + 1;
  const std::string_view checkLine = text.substr(checkAt, text.size() - 1 - checkAt);
  const std::string_view body = text.substr(0, checkAt);
  if (!checkLine.starts_with("sha512 ") || checkLine.substr(7) != Sha512Hex(body)) {
    return fail("ITS CHECKSUM DOES NOT MATCH ITS CONTENTS");
  }
  if (body.substr(0, body.find('\n')) != kHeader) return fail("IT IS NOT A MANIFEST OF THIS UPDATER");
  MakeRoom(body, m);
  Reading r;
  std::size_t at = body.find('\n') + 1;  // past the header
  std::size_t lineNo = 1;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    const std::string_view line = body.substr(at, end - at);
    at = end + 1;
    ++lineNo;
    if (!TakeLine(line, m, r, false)) return fail("LINE " + std::to_string(lineNo) + " IS DAMAGED");
  }
  if (!r.sawRoot || !r.sawData || !r.sawFrom || !r.sawState) return fail("IT LACKS ITS HEADER LINES");
  // Only the one way of writing each record is accepted.
  if (!WrittenAsEncoded(body, m)) return fail("IT IS NOT WRITTEN AS THIS UPDATER WRITES IT");
  return true;
}

// The log form: a head and then one record per kept or created file (or per
// later file put at an entry's path), each followed by a checkpoint line
// that holds the SHA-512 of every byte before it. Lines after the last
// checkpoint are a record whose append the run did not finish: the rename
// it covers was not made, so they are left out. A complete checkpoint line
// that does not match, or that covers a line this updater does not write so,
// is damage.
//
// One running SHA-512 takes in each byte once, and the lines are taken into
// `m` as they come; what came after the last checkpoint is taken out again
// at the end, so the reading costs the same for each record whatever came
// before it.
bool DecodeLog(std::string_view text, Manifest& m, std::string& problem) {
  auto fail = [&problem](const std::string& why) {
    problem = why;
    return false;
  };
  HashContext running;
  Sha512Init(running);
  std::size_t at = text.find('\n') + 1;  // past the header
  Absorb(running, text.substr(0, at));
  MakeRoom(text, m);
  // As of the last checkpoint: the number of entries, and the entries a
  // "placed-at" line since then added a file to.
  std::size_t takenEntries = 0;
  std::vector<std::size_t> placedSince;
  Reading r;
  int headStep = 0;      // root, data, from, state, then temporaries
  bool head = true;      // the head's checkpoint is still to come
  bool pending = false;  // lines since the last checkpoint
  bool foreign = false;  // one of them is not as this updater writes it
  std::size_t lineNo = 1;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;  // an unfinished last line
    const std::string_view line = text.substr(at, end - at);
    const std::string_view withEnd = text.substr(at, end + 1 - at);
    at = end + 1;
    ++lineNo;
    if (line.starts_with("sha512 ")) {
      if (withEnd != CheckpointLine(running)) return fail("ITS CHECKSUM DOES NOT MATCH ITS CONTENTS");
      if (foreign) return fail("IT IS NOT WRITTEN AS THIS UPDATER WRITES IT");
      if (!pending) return fail("LINE " + std::to_string(lineNo) + " IS DAMAGED");
      if (head && headStep < 4) return fail("IT LACKS ITS HEADER LINES");
      Absorb(running, withEnd);
      takenEntries = m.entries.size();
      placedSince.clear();
      head = pending = false;
      r.entry = kNoEntry;
      continue;
    }
    Absorb(running, withEnd);
    pending = true;
    if (foreign) continue;
    const std::string_view word = line.substr(0, line.find(' '));
    static const char* const kHeadWords[] = {"root", "data", "from", "state"};
    bool placeOk;
    if (headStep < 4) {
      placeOk = head && word == kHeadWords[headStep];
    } else {
      placeOk = word == "temp" ? head : !head && word != "root" && word != "data" && word != "from" && word != "state";
    }
    if (!placeOk || !TakeLine(line, m, r, true)) {
      foreign = true;
      continue;
    }
    // The line again as this updater writes it.
    std::string again;
    if (headStep < 4) {
      again = HeadLines(m, m.state);
      for (int skip = 0; skip < headStep; ++skip) again.erase(0, again.find('\n') + 1);
      again.erase(again.find('\n') + 1);
      ++headStep;
    } else if (word == "temp") {
      again = TempLine(m.temporaries.back().first, m.temporaries.back().second);
    } else if (word == "created" || word == "file") {
      again = EntryLine(m.entries.back());
    } else if (word == "placed-at") {
      const ManifestEntry& e = m.entries[r.touched];
      again = PlacedAtLine(e.path, e.placed.back());
      placedSince.push_back(r.touched);
    } else {
      again = PlacedLine(m.entries[r.touched].placed.back());
    }
    if (withEnd != again) foreign = true;
  }
  if (head) return fail("IT IS INCOMPLETE");
  // The unfinished record may end in a torn line, but its whole lines are
  // lines this updater writes.
  if (foreign) return fail("IT IS NOT WRITTEN AS THIS UPDATER WRITES IT");
  // The unfinished record is left out: its files put at earlier entries'
  // paths (the latest first), then its entries.
  for (auto it = placedSince.rbegin(); it != placedSince.rend(); ++it) m.entries[*it].placed.pop_back();
  m.entries.erase(m.entries.begin() + static_cast<std::ptrdiff_t>(takenEntries), m.entries.end());
  return true;
}

}  // namespace

bool DecodeManifest(std::string_view text, Manifest& m, std::string& problem) {
  m = Manifest{};
  const std::size_t headerEnd = text.find('\n');
  const bool decoded = headerEnd != std::string_view::npos && text.substr(0, headerEnd) == kLogHeader
                           ? DecodeLog(text, m, problem)
                           : DecodeWhole(text, m, problem);
  if (!decoded) m = Manifest{};  // nothing of a manifest that cannot be used is taken
  return decoded;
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
  std::string text = std::string(kLogHeader) + "\n" + HeadLines(m, Manifest::State::Open);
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

bool ReadManifest(const std::string& dir, Manifest& manifest, std::string& problem) {
  const std::string path = dir + "/" + kManifestName;
  RecordFile file(path);
  file.SetNoFollow(true);
  const FileResult code = file.OpenExisting(1, kModeRead);
  if (code != kFileOk) {
    problem = code == kFileNotFound ? "THERE IS NO MANIFEST " + path
              : code == kFileNotRegular ? "THE MANIFEST " + path + " IS NOT A REGULAR FILE"
                                        : "UNABLE TO READ " + path;
    return false;
  }
  std::int64_t size = 0;
  if (file.SizeBytes(size) != kFileOk) {
    problem = "UNABLE TO READ " + path;
    return false;
  }
  if (size > kLargestManifest) {
    problem = "THE MANIFEST " + path + " IS LARGER THAN ANY RUN WRITES";
    return false;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  if (file.ReadBytes(text.data(), text.size(), got) != kFileOk || got != text.size()) {
    problem = "UNABLE TO READ " + path;
    return false;
  }
  std::string why;
  if (!DecodeManifest(text, manifest, why)) {
    problem = "THE MANIFEST " + path + " CANNOT BE USED: " + why;
    return false;
  }
  return true;
}

}  // namespace korvel
