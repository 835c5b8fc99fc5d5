#include "driver/manifest.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "hash/sha512.h"
#include "support/record_file.h"
#include "support/strings.h"

namespace korvel {
namespace {

constexpr const char* kHeader = "korvel-upgrade backup 1";

std::string Sha512Hex(std::string_view text) {
  std::uint8_t digest[64];
  Sha512Digest(digest, text.data(), static_cast<std::int32_t>(text.size()));
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string IdentityWords(const FileIdentity& id) {
  char text[96];
  std::snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64, id.device, id.inode, id.size,
                id.mtimeNs);
  return text;
}

const char* StateWord(Manifest::State state) {
  switch (state) {
    case Manifest::State::Open: return "open";
    case Manifest::State::Complete: return "complete";
    case Manifest::State::Restored: return "restored";
  }
  return "open";
}

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (true) {
    const std::size_t space = line.find(' ', at);
    words.emplace_back(line.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return words;
}

bool Number(const std::string& word, std::uint64_t& value, int base = 10) {
  if (word.empty() || word.size() > 20) return false;
  for (char c : word) {
    if (c < '0' || c > (base == 8 ? '7' : '9')) return false;
  }
  value = std::strtoull(word.c_str(), nullptr, base);
  return true;
}

bool Signed(const std::string& word, std::int64_t& value) {
  std::uint64_t magnitude = 0;
  if (!word.empty() && word[0] == '-') {
    if (!Number(word.substr(1), magnitude)) return false;
    value = -static_cast<std::int64_t>(magnitude);
    return true;
  }
  if (!Number(word, magnitude)) return false;
  value = static_cast<std::int64_t>(magnitude);
  return true;
}

bool Identity(const std::vector<std::string>& w, std::size_t at, FileIdentity& id) {
  if (w.size() < at + 4) return false;
  id = FileIdentity{};
  id.exists = true;
  return Number(w[at], id.device) && Number(w[at + 1], id.inode) && Signed(w[at + 2], id.size) &&
         Signed(w[at + 3], id.mtimeNs) && id.size >= 0;
}

}  // namespace

std::string KeptName(std::size_t index) { return "k" + std::to_string(index); }

bool IsKeptName(const std::string& name) {
  if (name.size() < 2 || name.size() > 12 || name[0] != 'k') return false;
  if (name[1] == '0' && name.size() > 2) return false;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::string EncodeManifest(const Manifest& m) {
  std::ostringstream out;
  out << kHeader << "\n";
  out << "root " << Hex(m.root) << "\n";
  out << "data " << Hex(m.dataPath) << "\n";
  out << "from " << Hex(m.fromRevision) << "\n";
  out << "state " << StateWord(m.state) << "\n";
  for (const ManifestEntry& e : m.entries) {
    if (e.created) {
      out << "created " << Hex(e.path) << "\n";
    } else {
      char owner[64];
      std::snprintf(owner, sizeof owner, "%o %u %u", e.mode, e.uid, e.gid);
      std::string attributes;
      for (const auto& [name, value] : e.xattrs) {
        attributes += (attributes.empty() ? "" : ",") + Hex(name) + ":" + Hex(value);
      }
      out << "file " << Hex(e.path) << " " << IdentityWords(e.original) << " " << owner << " " << e.sha512 << " "
          << e.kept << " " << (e.copied ? "copy" : "link") << " " << (attributes.empty() ? "-" : attributes) << "\n";
    }
    for (const FileIdentity& id : e.placed) out << "placed " << IdentityWords(id) << "\n";
  }
  for (const auto& [path, existed] : m.temporaries) {
    out << "temp " << Hex(path) << " " << (existed ? "old" : "new") << "\n";
  }
  std::string text = out.str();
  text += "sha512 " + Sha512Hex(text) + "\n";
  return text;
}

bool DecodeManifest(std::string_view text, Manifest& m, std::string& problem) {
  m = Manifest{};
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
  std::size_t at = 0;
  std::size_t lineNo = 0;
  ManifestEntry* entry = nullptr;
  bool sawRoot = false, sawData = false, sawFrom = false, sawState = false;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    const std::string_view line = body.substr(at, end - at);
    at = end + 1;
    ++lineNo;
    const std::vector<std::string> w = Words(line);
    const std::string bad = "LINE " + std::to_string(lineNo) + " IS DAMAGED";
    if (lineNo == 1) {
      if (line != kHeader) return fail("IT IS NOT A MANIFEST OF THIS UPDATER");
      continue;
    }
    const std::string& word = w[0];
    if (word == "root" && w.size() == 2 && !sawRoot && Unhex(w[1], m.root)) {
      sawRoot = true;
    } else if (word == "data" && w.size() == 2 && !sawData && Unhex(w[1], m.dataPath)) {
      sawData = true;
    } else if (word == "from" && w.size() == 2 && !sawFrom && Unhex(w[1], m.fromRevision)) {
      sawFrom = true;
    } else if (word == "state" && w.size() == 2 && !sawState) {
      if (w[1] == "open") {
        m.state = Manifest::State::Open;
      } else if (w[1] == "complete") {
        m.state = Manifest::State::Complete;
      } else if (w[1] == "restored") {
        m.state = Manifest::State::Restored;
      } else {
        return fail(bad);
      }
      sawState = true;
    } else if (word == "created" && w.size() == 2) {
      ManifestEntry e;
      e.created = true;
      if (!Unhex(w[1], e.path) || e.path.empty()) return fail(bad);
      m.entries.push_back(e);
      entry = &m.entries.back();
    } else if (word == "file" && w.size() == 13) {
      ManifestEntry e;
      std::uint64_t mode = 0, uid = 0, gid = 0;
      if (!Unhex(w[1], e.path) || e.path.empty() || !Identity(w, 2, e.original) || !Number(w[6], mode, 8) ||
          mode > 07777 || !Number(w[7], uid) || uid > 0xffffffffu || !Number(w[8], gid) || gid > 0xffffffffu ||
          w[9].size() != 128 || !IsKeptName(w[10]) || (w[11] != "link" && w[11] != "copy")) {
        return fail(bad);
      }
      std::string ignored;
      if (!Unhex(w[9], ignored)) return fail(bad);
      e.mode = static_cast<unsigned>(mode);
      e.uid = static_cast<std::uint32_t>(uid);
      e.gid = static_cast<std::uint32_t>(gid);
      e.sha512 = w[9];
      e.kept = w[10];
      e.copied = w[11] == "copy";
      if (w[12] != "-") {
        for (const std::string& pair : [&] {
               std::vector<std::string> items;
               std::size_t from = 0;
               while (true) {
                 const std::size_t comma = w[12].find(',', from);
                 items.push_back(w[12].substr(from, comma == std::string::npos ? std::string::npos : comma - from));
                 if (comma == std::string::npos) break;
                 from = comma + 1;
               }
               return items;
             }()) {
          const std::size_t colon = pair.find(':');
          std::string name, value;
          if (colon == std::string::npos || !Unhex(pair.substr(0, colon), name) || name.empty() ||
              !Unhex(pair.substr(colon + 1), value)) {
            return fail(bad);
          }
          e.xattrs.emplace_back(name, value);
        }
      }
      m.entries.push_back(e);
      entry = &m.entries.back();
    } else if (word == "placed" && w.size() == 5 && entry != nullptr) {
      FileIdentity id;
      if (!Identity(w, 1, id)) return fail(bad);
      entry->placed.push_back(id);
    } else if (word == "temp" && w.size() == 3 && (w[2] == "new" || w[2] == "old")) {
      std::string path;
      if (!Unhex(w[1], path) || path.empty()) return fail(bad);
      m.temporaries.emplace_back(path, w[2] == "old");
      entry = nullptr;
    } else {
      return fail(bad);
    }
  }
  if (!sawRoot || !sawData || !sawFrom || !sawState) return fail("IT LACKS ITS HEADER LINES");
  // Only the one way of writing each record is accepted.
  if (EncodeManifest(m) != text) return fail("IT IS NOT WRITTEN AS THIS UPDATER WRITES IT");
  return true;
}

int WriteManifest(const std::string& dir, const Manifest& manifest) {
  const std::string text = EncodeManifest(manifest);
  const std::string temp = dir + "/" + kManifestNewName;
  RecordFile file(temp);
  int code = file.Create(1, 0600);
  if (code != kFileOk) return code;
  std::size_t put = 0;
  code = file.WriteBytes(text.data(), text.size(), put);
  if (code == kFileOk && put != text.size()) code = kFileWriteFailed;
  if (code == kFileOk) code = file.Sync();
  const int closed = file.Close();
  if (code == kFileOk) code = closed;
  if (code == kFileOk) code = RenameFile(temp, dir + "/" + kManifestName);
  if (code != kFileOk) {
    (void)EraseFile(temp);
    return code;
  }
  return SyncDirectory(dir);
}

bool ReadManifest(const std::string& dir, Manifest& manifest, std::string& problem) {
  const std::string path = dir + "/" + kManifestName;
  RecordFile file(path);
  file.SetNoFollow(true);
  const int code = file.OpenExisting(1, kModeRead);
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
