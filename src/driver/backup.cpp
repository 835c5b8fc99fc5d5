#include "driver/backup.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>

#include "convert/causes.h"
#include "convert/console.h"
#include "convert/file_names.h"
#include "driver/config.h"
#include "driver/manifest.h"
#include "driver/privileges.h"
#include "driver/stage_files.h"
#include "support/file_ops.h"
#include "support/held_dirs.h"
#include "support/journal.h"
#include "support/keep_files.h"
#include "support/record_file.h"
#include "support/strings.h"

namespace korvel::backup {

// The old files the stages are about to replace, read a few ahead of their
// keeping and handed to a thread that takes their digests meanwhile, while
// the stages convert them. Only the first file the run replaces at a name is
// read ahead (a later stage replaces the run's own file there). A file read
// ahead that changed before it is kept is hashed again at its keeping, as is
// every file not read ahead.
struct Ahead {
  static constexpr std::size_t kFiles = 4;
  static constexpr std::size_t kBytes = std::size_t{16} << 20;  // handed and not yet hashed
  static constexpr std::size_t kFileBytes = std::size_t{8} << 20;
  std::vector<std::string> targets;  // in the order of the stages
  std::unordered_map<std::string, std::size_t> first;  // each name's first place in `targets`
  std::unordered_map<std::size_t, FileIdentity> read;  // what each handed file was as it was read
  std::size_t done = 0;  // the places before this one are kept or passed
  std::size_t next = 0;  // the next place to read ahead
  std::unique_ptr<DigestWorker> worker;
};

struct State {
  bool active = false;
  std::string dir;
  Manifest manifest;
  ManifestLog log;
  Chain chain;  // the run's stages
  const ConfigPrefix* prefix = nullptr;  // the run's korvel.dat prefix
  Replacements* files = nullptr;  // the run's, whose keeper this backup is
  Ahead ahead;
  // Where each entry lies in the manifest, by its path and by the inode of
  // the file last put at it, and how many files are kept: so that each
  // replacement costs the same whatever came before.
  std::unordered_map<std::string, std::size_t> byPath;
  std::unordered_multimap<std::uint64_t, std::size_t> byPlaced;
  std::size_t kept = 0;

  void Note(std::size_t at) {
    const ManifestEntry& e = manifest.entries[at];
    byPath.emplace(e.path, at);
    if (!e.placed.empty()) byPlaced.emplace(e.placed.back().inode, at);
    kept += e.created ? 0 : 1;
  }
  void Add(ManifestEntry e) {
    manifest.entries.push_back(std::move(e));
    Note(manifest.entries.size() - 1);
  }
  void Reindex() {
    byPath.clear();
    byPlaced.clear();
    kept = 0;
    for (std::size_t at = 0; at < manifest.entries.size(); ++at) Note(at);
  }
};

namespace {

// The room a backup needs, and what its file system has free (-1: unknown).
struct Room {
  bool links = false;
  std::int64_t needed = 0;
  std::int64_t free = -1;
};

Refusal Refuse(const std::string& line, const std::string& dir, const std::string& reason) {
  return Refusal{kExitNoConfig, line, CauseInWords(dir, reason)};
}

// The entry of the file now at `target`: by its name, or, for a file the run
// reached by another spelling, by the identity the run last put there.
ManifestEntry* EntryOf(State& s, const std::string& target, const FileIdentity& now) {
  if (const auto at = s.byPath.find(target); at != s.byPath.end()) return &s.manifest.entries[at->second];
  if (!now.exists) return nullptr;
  const auto [first, last] = s.byPlaced.equal_range(now.inode);
  for (auto it = first; it != last; ++it) {
    ManifestEntry& e = s.manifest.entries[it->second];
    if (!e.placed.empty() && SameFile(e.placed.back(), now)) return &e;
  }
  return nullptr;
}

std::vector<journal::StageFile> FilesFromStamp(const ConfigPrefix& prefix, const Chain& chain);

void FillAhead(State& s) {
  Ahead& a = s.ahead;
  if (!a.worker) return;
  while (a.next < a.targets.size() && a.next < a.done + Ahead::kFiles && a.worker->Pending() < Ahead::kBytes) {
    const std::size_t at = a.next++;
    const std::string& target = a.targets[at];
    if (a.first[target] != at || s.byPath.count(target) != 0) continue;
    NodeFacts facts;
    std::vector<unsigned char> bytes;
    if (!ReadSteadyFile(target, Ahead::kFileBytes, facts, bytes)) continue;
    a.read[at] = facts.identity;
    a.worker->Hand(at, std::move(bytes));
  }
}

void StartAhead(State& s, const Chain& chain) {
  Ahead& a = s.ahead;
  a = Ahead{};
  for (const journal::StageFile& f : FilesFromStamp(*s.prefix, chain)) {
    a.first.emplace(f.target, a.targets.size());
    a.targets.push_back(f.target);
  }
  a.worker = std::make_unique<DigestWorker>();
  FillAhead(s);
}

void StopAhead(State& s) { s.ahead = Ahead{}; }

// The digest of `target`, kept as `now`, when it was read ahead as just that.
bool DigestAhead(State& s, const std::string& target, const FileIdentity& now, std::string& hex) {
  Ahead& a = s.ahead;
  if (!a.worker) return false;
  const auto at = a.first.find(target);
  if (at == a.first.end()) return false;
  const auto read = a.read.find(at->second);
  if (read == a.read.end() || !SameFile(read->second, now)) return false;
  return a.worker->Take(at->second, hex);
}

// Goes on past the place of `target` once a replacement of it is kept.
void PastAhead(State& s, const std::string& target) {
  Ahead& a = s.ahead;
  if (!a.worker) return;
  const auto at = a.first.find(target);
  if (at != a.first.end() && at->second >= a.done) {
    a.done = at->second + 1;
    a.next = std::max(a.next, a.done);
    a.worker->DropBelow(a.done);
    for (auto it = a.read.begin(); it != a.read.end();) it = it->first < a.done ? a.read.erase(it) : std::next(it);
  }
  FillAhead(s);
}

// Keeps the regular file at `target` (as `now` found it) in DIR under the
// next kept name, as a second name on the same file system or as a flushed
// copy elsewhere, and fills in what `e` records of it. The kept file's name is
// on disk before the manifest names it.
int KeepOriginal(State& s, const std::string& target, const NodeFacts& now, ManifestEntry& e, bool copy = false) {
  e.path = target;
  e.original = now.identity;
  e.mode = now.mode;
  e.uid = now.uid;
  e.gid = now.gid;
  e.kept = KeptName(s.kept + 1);
  const std::string kept = s.dir + "/" + e.kept;
  (void)EraseFile(kept);  // a kept file that a run stopped before recording
  FileResult code = kFileOk;
  if (!copy) code = LinkFile(target, kept);
  if (copy || code == EXDEV) {
    e.copied = true;
    code = CopyFlushed(target, kept);
  }
  if (code != kFileOk) {
    ReportCause(FileCause(kept, code));
    return code;
  }
  if (copy || !DigestAhead(s, target, now.identity, e.sha512)) code = HashOfFile(kept, e.sha512);
  if (code == kFileOk) code = ReadXattrs(target, e.xattrs);
  // The file must not have changed while it was kept.
  if (code == kFileOk && !SameFile(FactsOf(target).identity, now.identity)) code = kFileAccessDenied;
  if (code == kFileOk && !e.copied && !SameFile(FactsOf(kept).identity, now.identity)) code = kFileAccessDenied;
  if (code != kFileOk) {
    ReportCause(FileCause(target, code));
    (void)EraseFile(kept);
    return code;
  }
  code = SyncDirectory(s.dir);
  if (code != kFileOk) {
    ReportCause(FileCause(s.dir, code));
    return code;
  }
  return kFileOk;
}

// Keeps the old file at `target` in DIR, or notes that the run creates it,
// and records the new file about to take its place; the manifest is on disk
// before the rename that it covers.
int Keep(State& s, const std::string& newFile, const std::string& target) {
  // A new file that cannot be looked at is not taken for a missing one: its
  // rename could go through unrecorded.
  FileIdentity placed;
  if (const FileResult code = LookUpIdentity(newFile, placed); code != kFileOk) {
    ReportCause(FileCause(newFile, code));
    return code;
  }
  if (!placed.exists) return kFileOk;  // nothing to rename; the rename fails on its own
  // After a failed append the log may name the kept file of the replacement
  // that failed: no kept name is made or reused until the next run writes
  // the log anew.
  if (!s.log.Usable()) {
    ReportCause(CauseInWords(s.dir + "/" + kManifestName, "an earlier record could not be written"));
    return kFileNotKept;
  }
  const NodeFacts now = FactsOf(target);
  if (now.error != kFileOk) {
    ReportCause(FileCause(target, now.error));
    return kFileNotKept;
  }
  int logged;
  if (ManifestEntry* entry = EntryOf(s, target, now.identity)) {
    entry->placed.push_back(placed);
    logged = s.log.AddPlaced(entry->path, placed);
    if (logged != kFileOk) {
      entry->placed.pop_back();
    } else {
      s.byPlaced.emplace(placed.inode, static_cast<std::size_t>(entry - s.manifest.entries.data()));
    }
  } else {
    ManifestEntry e;
    if (!now.exists) {
      e.path = target;
      e.created = true;
    } else if (!now.regular) {
      ReportCause(CauseInWords(target, "not a regular file; it cannot be kept in " + s.dir));
      return kFileNotKept;
    } else if (const int code = KeepOriginal(s, target, now, e); code != kFileOk) {
      return kFileNotKept;
    }
    e.placed.push_back(placed);
    logged = s.log.AddEntry(e);
    if (logged == kFileOk) s.Add(std::move(e));
  }
  if (logged != kFileOk) {
    ReportCause(FileCause(s.dir + "/" + kManifestName, logged));
    return kFileNotKept;
  }
  PastAhead(s, target);
  return kFileOk;
}

// Keeps every regular file that stands at a temporary name of the run as the
// run starts, before the run erases or overwrites it. A file that cannot be
// kept fails the start.
int KeepStaleTemporaries(State& s, std::string& failed) {
  const ConfigPrefix& prefix = *s.prefix;
  for (const auto& [path, existed] : s.manifest.temporaries) {
    if (!existed) continue;
    if (s.byPath.count(path) != 0) continue;  // kept already
    const NodeFacts now = FactsOf(path);
    if (now.error != kFileOk) return failed = path, now.error;
    if (!now.regular || now.link) continue;  // the run neither reads nor erases those
    ManifestEntry e;
    // The journal is appended to in place, so it is kept as a copy.
    const bool copy = path == JournalName(prefix.DataPath());
    if (const int code = KeepOriginal(s, path, now, e, copy); code != kFileOk) return failed = path, code;
    if (const FileResult code = s.log.AddEntry(e); code != kFileOk) return failed = s.dir + "/" + kManifestName, code;
    s.Add(std::move(e));
  }
  return kFileOk;
}

// What stands at an entry's name is what the run left there.
bool Unchanged(const Manifest& m, const ManifestEntry& e) {
  if (KeepsStaleTemporary(m, e)) return true;
  const NodeFacts now = FactsOf(e.path);
  if (!now.exists) return e.created;
  for (const FileIdentity& id : e.placed) {
    if (SameFile(id, now.identity)) return true;
  }
  return !e.created && SameFile(now.identity, e.original);
}

// The name a new file takes beside `target` once the links on its way are
// followed; a link that cannot be read is the error, never a name beside the
// link itself (a restore would not know that name for one of the run's).
int NewNameBeside(const std::string& newName, const std::string& target, std::string& name) {
  std::string resolved;
  const FileResult code = ResolveLinksOrFail(target, resolved);
  if (code != kFileOk) return code;
  name = ReplacementNameAt(newName, target, resolved);
  return kFileOk;
}

// The temporary names the stages from `revision` on may leave behind (their
// new files, korvel.dat.new, PASSWORD mode's users.new), as the run forms
// them. A stage file whose target lookup failed while its names were formed
// shows as a target that is still a link, or one that cannot be looked at.
int TemporaryNames(const ConfigPrefix& prefix, const Chain& chain, const std::string& revision, std::vector<std::string>& names,
                   std::string& failed) {
  names.clear();
  std::string name;
  FileResult code = NewNameBeside(kNewConfigName, kConfigFileName, name);
  if (code != kFileOk) return failed = kConfigFileName, code;
  names.push_back(name);
  bool from = false;
  for (const Stage& stage : chain) {
    from = from || stage.revision == revision;
    if (!from) continue;
    std::vector<journal::StageFile> files;
    if (!StageFilesOf(chain, stage.revision, stage.nextRevision, files)) continue;
    for (const journal::StageFile& f : files) {
      std::string resolved;
      code = ResolveLinksOrFail(f.target, resolved);
      if (code == kFileOk && resolved != f.target) code = kFileAccessDenied;
      if (code != kFileOk) return failed = f.target, code;
      names.push_back(f.newFile);
    }
  }
  code = NewNameBeside(NewDataFileName(prefix.DataPath(), "users"), DataFileName(prefix.DataPath(), "users"), name);
  if (code != kFileOk) return failed = DataFileName(prefix.DataPath(), "users"), code;
  names.push_back(name);
  return kFileOk;
}

// Adds to the manifest the temporary names it does not hold yet, each with
// whether something stands there now; a lookup that fails is the error.
// The journal counts among them: one an earlier run left (`fresh`: as this
// backup starts) is kept like the files at the temporary names, since the
// files it describes come back with the restore; one found when a backup is
// gone on with is this backup's own run's.
int AddTemporaries(const ConfigPrefix& prefix, const Chain& chain, Manifest& m, const std::string& revision, std::string& failed, bool fresh) {
  std::vector<std::string> names;
  FileResult code = TemporaryNames(prefix, chain, revision, names, failed);
  if (code != kFileOk) return code;
  std::set<std::string> known;
  for (const auto& [path, existed] : m.temporaries) known.insert(path);
  for (const std::string& name : names) {
    if (!known.insert(name).second) continue;
    const NodeFacts facts = FactsOf(name);
    if (facts.error != kFileOk) return failed = name, facts.error;
    m.temporaries.emplace_back(name, facts.exists);
  }
  const std::string journal = JournalName(prefix.DataPath());
  if (known.insert(journal).second) {
    const NodeFacts facts = FactsOf(journal);
    if (facts.error != kFileOk) return failed = journal, facts.error;
    m.temporaries.emplace_back(journal, fresh && facts.exists);
  }
  return kFileOk;
}

// Whether a run goes on keeping into the backup of `m` (found in its DIR): an
// open one, or a complete one when the data files are current, as when the
// power went just as the run that made it ended (then nothing is converted).
bool GoesOn(const ConfigPrefix& prefix, const Manifest& m, const Chain& chain) {
  const std::string latest = chain.empty() ? std::string(LatestRevision) : chain.back().nextRevision;
  return m.state == Manifest::State::Open ||
         (m.state == Manifest::State::Complete && prefix.DataVersion() == latest);
}

// The directory that holds `dir` (an absolute name).
std::string Parent(const std::string& dir) {
  const std::size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : dir.substr(0, slash);
}

Refusal Unreadable(const std::string& name, int code) {
  return Refusal{kExitNoConfig, "Error: UNABLE TO READ " + Printable(name) + "; nothing was converted",
                 FileCause(name, code)};
}


// Whether `dir` is one this run's own start left empty (it stopped before the
// first manifest was written), which counts as new; never while an
// interrupted run records its backup. A listing that fails answers with its
// code.
FileResult LeftEmpty(const std::string& dir, const std::string& recorded, bool& leftEmpty) {
  leftEmpty = false;
  if (FactsOf(dir + "/" + kManifestName).exists || !IsPrivateDirectory(dir) || !recorded.empty()) return kFileOk;
  return HoldsOnly(dir, {kManifestNewName}, leftEmpty);
}

// Keeps in DIR the base lists as the run first finds them (mbases.dat and
// fbases.dat, links followed), so that a restore knows every per-base name the
// run may have made without reading a live file the run did not replace. A
// list that is missing, no regular file or cannot be kept is left out: the
// restore then takes the kept original or the file in place.
void KeepStartLists(State& s) {
  const ConfigPrefix& prefix = *s.prefix;
  const std::pair<const char*, const char*> lists[] = {{"mbases", kStartMsgBases}, {"fbases", kStartFileBases}};
  for (const auto& [name, keptName] : lists) {
    std::string source;
    if (ResolveLinksOrFail(DataFileName(prefix.DataPath(), name), source) != kFileOk) continue;
    const NodeFacts now = FactsOf(source);
    if (!now.regular) continue;
    // A copy is flushed under another name and then renamed, so that the
    // list's name never holds part of it.
    const std::string kept = s.dir + "/" + keptName;
    const std::string copy = kept + ".new";
    (void)EraseFile(copy);
    FileResult code = LinkFile(source, kept);
    if (code == EXDEV) {
      code = CopyFlushed(source, copy);
      if (code == kFileOk) code = RenameFile(copy, kept);
    }
    if (code == kFileOk && !SameFile(FactsOf(source).identity, now.identity)) code = kFileAccessDenied;
    if (code != kFileOk) {
      (void)EraseFile(copy);
      (void)EraseFile(kept);
    }
  }
  (void)SyncDirectory(s.dir);
}

// The index of DIR for a person: each kept file's name in DIR, size,
// modification time, SHA-512 and the path it was kept from, so that one file
// can be taken back by hand.
std::string IndexText(const Manifest& m, const std::string& dir) {
  std::string text =
      "The files korvel-upgrade kept in " + Printable(dir) + " before it replaced them, for\n"
      "korvel-upgrade --restore " + Printable(dir) + ", which puts them all back (see the manifest).\n"
      "To take one file back by hand, with the BBS stopped: cp -p " + Printable(dir) + "/KEPT ORIGINAL-PATH\n"
      "The installation was at data revision " + Printable(m.fromRevision) + " before the run.\n\n"
      "kept\tbytes\tmodified (UTC)\tSHA-512\toriginal path\n";
  for (const ManifestEntry& e : m.entries) {
    if (e.created) continue;
    const std::time_t seconds = static_cast<std::time_t>(e.original.mtimeNs / 1000000000);
    std::tm utc{};
    char when[64] = "?";
    if (::gmtime_r(&seconds, &utc) != nullptr) {
      char date[32];
      std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
      std::snprintf(when, sizeof when, "%s.%09lld", date, static_cast<long long>(e.original.mtimeNs % 1000000000));
    }
    text += e.kept + "\t" + std::to_string(e.original.size) + "\t" + when + "\t" + e.sha512 + "\t" +
            Printable(e.path) + "\n";
  }
  return text;
}

// The files of every stage from the current stamp on, as the stages name them.
std::vector<journal::StageFile> FilesFromStamp(const ConfigPrefix& prefix, const Chain& chain) {
  std::vector<journal::StageFile> all;
  bool from = false;
  for (const Stage& stage : chain) {
    from = from || stage.revision == prefix.DataVersion();
    if (!from) continue;
    std::vector<journal::StageFile> files;
    if (!StageFilesOf(chain, stage.revision, stage.nextRevision, files)) continue;
    all.insert(all.end(), files.begin(), files.end());
  }
  return all;
}

// The room a backup in `where` needs: none where the old files are kept as
// links (DIR on the file system of the installation); else every file a stage
// from the current stamp may replace, korvel.dat and the files an older run
// left at the run's temporary names, each in whole blocks, less the files
// `kept` already holds; and the manifest that records them, as large as its
// fields can be, twice (its log and the whole form that replaces it as the
// run ends).
Room RoomFor(const ConfigPrefix& prefix, const Chain& chain, const std::string& where, const Manifest* kept) {
  Room room;
  room.links = SameFileSystem(where, prefix.DataPath().empty() ? "." : prefix.DataPath()) && SameFileSystem(where, ".");
  if (room.links) return room;
  Manifest m;
  m.root = WorkingDirectory();
  m.dataPath = prefix.DataPath();
  m.fromRevision = prefix.DataVersion();
  m.began = m.ended = std::numeric_limits<std::int64_t>::max();  // as wide as they can be written
  std::set<std::string> seen;
  if (kept != nullptr) {
    for (const ManifestEntry& e : kept->entries) seen.insert(e.path);
    m.entries = kept->entries;
  }
  const auto count = [&](const std::string& path) {
    if (!seen.insert(path).second) return;
    const FileIdentity id = IdentityOf(path);
    if (!id.exists) return;
    room.needed += WholeBlocks(id.size);
    m.entries.push_back(WidestEntry(path));
  };
  count(ResolveLinks(kConfigFileName));
  count(ResolveLinks(DataFileName(prefix.DataPath(), "users")));  // PASSWORD mode replaces it too
  for (const journal::StageFile& f : FilesFromStamp(prefix, chain)) {
    count(f.target);
    if (FactsOf(f.newFile).regular) count(f.newFile);
  }
  // The base lists as the run finds them.
  for (const char* list : {"mbases", "fbases"}) {
    const FileIdentity id = IdentityOf(DataFileName(prefix.DataPath(), list));
    if (id.exists && kept == nullptr) room.needed += WholeBlocks(id.size);
  }
  room.needed += 2 * WholeBlocks(static_cast<std::int64_t>(EncodeManifest(m).size()));
  room.free = FreeBytesAt(where);
  return room;
}

// Whether `dir` is a name the run itself makes or uses: a data or per-base
// file of a stage still to run, one of its temporary names, korvel.dat's or
// the journal's. A backup there would stop the run midway.
bool NameOfTheRun(const ConfigPrefix& prefix, const Chain& chain, const std::string& dir, const std::vector<std::string>& temporaries) {
  std::set<std::string> names = {JournalName(prefix.DataPath()), ResolveLinks(kConfigFileName),
                                 WorkingDirectory() + "/" + kConfigFileName};
  names.insert(temporaries.begin(), temporaries.end());
  for (const journal::StageFile& f : FilesFromStamp(prefix, chain)) names.insert({f.target, f.newFile});
  // Only a name that ends as DIR does can be another spelling of it.
  const std::string last = dir.substr(dir.rfind('/') + 1);
  for (const std::string& name : names) {
    if (name == dir) return true;
    if (name.size() >= last.size() && name.ends_with(last) && AbsolutePath(name) == dir) return true;
  }
  return false;
}

// A run whose backup would not fit is refused at the start, as --check
// --backup says beforehand: a keep that fails midway would stop the run.
std::optional<Refusal> TooLittleRoom(const ConfigPrefix& prefix, const Chain& chain, const std::string& where, const std::string& dir,
                                     const Manifest* kept) {
  const Room room = RoomFor(prefix, chain, where, kept);
  if (room.links || room.free < 0 || room.free >= room.needed) return std::nullopt;
  return Refuse("Error: the backup directory " + Printable(dir) + " has too little room: up to " +
                    std::to_string((room.needed + 1023) / 1024) + " KiB are needed, " +
                    std::to_string((room.free + 1023) / 1024) + " KiB are free; nothing was converted",
                dir, "not enough free disk space for the backup");
}

}  // namespace

std::string Normalized(const std::string& dir) { return AbsolutePath(dir); }

Session::Session() : state_(std::make_unique<State>()) {}

Session::~Session() = default;

std::optional<Refusal> Session::Begin(const Chain& chain, const ConfigPrefix& prefix, const std::string& requested,
                                      journal::Journal& journal) {
  State& s = *state_;
  s = State{};
  s.chain = chain;
  s.prefix = &prefix;
  const std::string recorded = journal::RecordedBackup(journal.Path());
  const std::string dir = requested.empty() ? recorded : Normalized(requested);
  if (dir.empty() && !requested.empty()) {
    return Refuse("Error: the backup directory " + Printable(requested) +
                      " cannot be made: its directory does not exist; nothing was converted",
                  requested, "its directory does not exist");
  }
  if (!requested.empty() && !recorded.empty() && dir != recorded) {
    return Refuse("Error: the interrupted run keeps its old files in " + Printable(recorded) +
                      "; resume it with --backup " + Printable(recorded) + "; nothing was converted",
                  dir, "another run's backup directory is recorded in " + journal.Path());
  }
  if (dir.empty()) return std::nullopt;
  if (dir.size() > kMaxPathLength) {
    return Refuse("Error: the backup directory name is longer than " + std::to_string(kMaxPathLength) +
                      " bytes; nothing was converted",
                  dir, "name too long");
  }
  // The installation's root, which the manifest records and a restore checks.
  const std::string here = WorkingDirectory();
  if (here.empty()) {
    return Refuse("Error: the working directory cannot be named; nothing was converted", ".",
                  "its absolute name cannot be read");
  }
  bool leftEmpty = false;
  if (const FileResult listed = LeftEmpty(dir, recorded, leftEmpty); listed != kFileOk) {
    return Refuse("Error: the backup directory " + Printable(dir) +
                      " cannot be read to see whether it is empty; nothing was converted",
                  dir, FileCause(dir, listed).reason);
  }
  const NodeFacts facts = FactsOf(dir);
  const bool fresh = !facts.exists || leftEmpty;
  if (!fresh) {
    // Only the open backup of an earlier run on this installation, which
    // nothing changed since, is gone on with.
    std::string problem;
    const bool ours = IsPrivateDirectory(dir) && ReadManifest(dir, s.manifest, problem) &&
                      GoesOn(prefix, s.manifest, chain) && s.manifest.root == here && s.manifest.dataPath == prefix.DataPath();
    if (!ours) {
      s = State{};
      return Refuse("Error: " + Printable(dir) + " already exists; --backup needs a directory that does not exist; "
                    "nothing was converted",
                    dir, problem.empty() ? "it exists and holds no unfinished backup of this installation" : problem);
    }
    s.Reindex();
    for (const ManifestEntry& e : s.manifest.entries) {
      if (!Unchanged(s.manifest, e)) {
        const std::string changed = e.path;  // the entries go with the state
        s = State{};
        return Refuse("Error: the backup in " + Printable(dir) + " no longer fits: " + Printable(changed) +
                          " changed since it was made; nothing was converted",
                      changed, "not the file the earlier run left there");
      }
    }
    std::string failed;
    if (const FileResult code = AddTemporaries(prefix, s.chain, s.manifest, prefix.DataVersion(), failed, false); code != kFileOk) {
      s = State{};
      return Unreadable(failed, code);
    }
    if (const std::optional<Refusal> tooSmall = TooLittleRoom(prefix, chain, dir, dir, &s.manifest)) {
      s = State{};
      return tooSmall;
    }
  } else {
    if (!recorded.empty()) {
      return Refuse("Error: the interrupted run keeps its old files in " + Printable(recorded) +
                        ", which is gone; nothing was converted",
                    recorded, "the backup directory recorded in " + journal.Path() + " does not exist");
    }
    // A run keeps nothing where another account (neither this one nor root)
    // could swap the directory for a link.
    if (!OnlyThisAccountOrRootCanChange(dir.substr(0, dir.rfind('/') + 1) + ".")) {
      return Refuse("Error: the backup directory " + Printable(dir) +
                        " would lie where another account can rename it; nothing was converted",
                    dir, "a directory above it is neither this account's nor root's, or others may write in it");
    }
    s.manifest.root = here;
    s.manifest.dataPath = prefix.DataPath();
    s.manifest.fromRevision = prefix.DataVersion();
    // The run's start: a scan date the run takes from the clock lies after it.
    s.manifest.began = static_cast<std::int64_t>(std::time(nullptr));
    std::string failed;
    if (const FileResult code = AddTemporaries(prefix, s.chain, s.manifest, s.manifest.fromRevision, failed, true); code != kFileOk) {
      s = State{};
      return Unreadable(failed, code);
    }
    std::vector<std::string> temporaries;
    for (const auto& [path, existed] : s.manifest.temporaries) temporaries.push_back(path);
    if (NameOfTheRun(prefix, chain, dir, temporaries)) {
      s = State{};
      return Refuse("Error: the backup directory " + Printable(dir) +
                        " is a name the run itself makes or uses; nothing was converted",
                    dir, "a file of the installation that the run writes has this name");
    }
    if (const std::optional<Refusal> tooSmall = TooLittleRoom(prefix, chain, leftEmpty ? dir : Parent(dir), dir, nullptr)) {
      s = State{};
      return tooSmall;
    }
    const FileResult code = leftEmpty ? kFileOk : MakePrivateDirectory(dir);
    if (code != kFileOk) {
      s = State{};
      return Refusal{kExitNoConfig,
                     "Error: the backup directory " + Printable(dir) + " cannot be made; the run makes it as " +
                         AccountText(::geteuid()) + ", which must be able to write in " + Printable(Parent(dir)) +
                         "; nothing was converted",
                     FileCause(dir, code)};
    }
  }
  s.dir = dir;
  s.manifest.state = Manifest::State::Open;
  const FileResult code = s.log.Start(dir, s.manifest);
  if (code != kFileOk) {
    const Cause cause = FileCause(dir + "/" + kManifestName, code);
    s = State{};
    return Refusal{kExitNoConfig,
                   "Error: the manifest of the backup cannot be written in " + Printable(dir) +
                       "; nothing was converted",
                   cause};
  }
  if (fresh) KeepStartLists(s);
  std::string failed;
  if (const FileResult kept = KeepStaleTemporaries(s, failed); kept != kFileOk) {
    const Cause cause = FileCause(failed, kept);
    s = State{};
    return Refusal{kExitNoConfig,
                   "Error: the file " + Printable(failed) + ", which an earlier run left, cannot be kept in " +
                       Printable(dir) + "; nothing was converted",
                   cause};
  }
  s.active = true;
  StartAhead(s, chain);
  s.files = &journal.Files();
  s.files->SetKeeper([&s](const std::string& newFile, const std::string& target) { return Keep(s, newFile, target); },
                     dir);
  journal.SetBackup(dir);
  return std::nullopt;
}

bool Session::Active() const { return state_->active; }

void Session::End(bool complete) {
  State& s = *state_;
  if (!s.active) return;
  if (s.files != nullptr) s.files->SetKeeper({});
  StopAhead(s);
  if (complete) {
    s.manifest.state = Manifest::State::Complete;
    s.manifest.ended = static_cast<std::int64_t>(std::time(nullptr));
    const FileResult code = WriteManifest(s.dir, s.manifest);
    if (code != kFileOk) ReportCause(FileCause(s.dir + "/" + kManifestName, code));
  }
  // The index is for a person only: no restore reads it, so one that cannot
  // be written is said and changes nothing else.
  if (const FileResult code = WriteFileAnew(s.dir, kIndexName, IndexText(s.manifest, s.dir)); code != kFileOk) {
    ReportCause(FileCause(s.dir + "/" + kIndexName, code));
  }
  SayLine("The old files are kept in " + Printable(s.dir) + "; korvel-upgrade --restore " + Printable(s.dir) +
          " puts them back.");
  s.active = false;
}

void Check(const Chain& chain, const ConfigPrefix& prefix, const std::string& requested, std::vector<std::string>& refusals,
           std::vector<std::string>& blockers) {
  (void)blockers;
  const std::string recorded = journal::RecordedBackup(JournalName(prefix.DataPath()));
  const std::string dir = requested.empty() ? recorded : Normalized(requested);
  if (dir.empty() && !requested.empty()) {
    SayLine("Backup: " + Printable(requested) + " cannot be made: its directory does not exist.");
    refusals.push_back(Printable(requested) + " cannot be made");
    return;
  }
  if (dir.empty()) return;
  if (!requested.empty() && !recorded.empty() && dir != recorded) {
    SayLine("Backup: the interrupted run keeps its old files in " + Printable(recorded) + "; a run with another "
            "--backup is refused.");
    refusals.push_back("the interrupted run keeps its old files in " + Printable(recorded));
    return;
  }
  bool leftEmpty = false;
  if (LeftEmpty(dir, recorded, leftEmpty) != kFileOk) {
    SayLine("Backup: " + Printable(dir) + " cannot be read to see whether it is empty.");
    refusals.push_back(Printable(dir) + " cannot be read");
    return;
  }
  const NodeFacts facts = FactsOf(dir);
  Manifest resumed;
  bool isResumed = false;
  std::string where = Parent(dir);
  if (leftEmpty) {
    SayLine("Backup: " + Printable(dir) + " is empty; a run keeps into it.");
    where = dir;
  } else if (facts.exists) {
    Manifest& m = resumed;
    std::string problem;
    if (!(IsPrivateDirectory(dir) && ReadManifest(dir, m, problem) && GoesOn(prefix, m, chain) && m.root == WorkingDirectory() &&
          m.dataPath == prefix.DataPath())) {
      SayLine("Backup: " + Printable(dir) + " already exists; a run with --backup " + Printable(requested) +
              " is refused.");
      refusals.push_back(Printable(dir) + " already exists");
      return;
    }
    for (const ManifestEntry& e : m.entries) {
      if (!Unchanged(m, e)) {
        SayLine("Backup: the unfinished backup in " + Printable(dir) + " no longer fits: " + Printable(e.path) +
                " changed since it was made; a run with it is refused.");
        refusals.push_back("the backup in " + Printable(dir) + " no longer fits");
        return;
      }
    }
    SayLine("Backup: " + Printable(dir) + " holds the unfinished backup of an earlier run; a run goes on keeping "
            "into it.");
    where = dir;
    isResumed = true;
  } else if (!recorded.empty()) {
    SayLine("Backup: the interrupted run keeps its old files in " + Printable(recorded) + ", which is gone.");
    refusals.push_back(Printable(recorded) + " is gone");
    return;
  } else if (!IsDirectory(where) || AccessName(where, W_OK | X_OK) != 0) {
    SayLine("Backup: " + Printable(dir) + " cannot be made: the run makes it as " + AccountText(::geteuid()) +
            ", which must be able to write in " + Printable(where) + ", and may not.");
    refusals.push_back(Printable(dir) + " cannot be made");
    return;
  } else if (!OnlyThisAccountOrRootCanChange(where + "/.")) {
    SayLine("Backup: " + Printable(dir) + " would lie where another account can rename it.");
    refusals.push_back(Printable(dir) + " would lie where another account can rename it");
    return;
  } else {
    std::vector<std::string> temporaries;
    std::string failed;
    if (TemporaryNames(prefix, chain, prefix.DataVersion(), temporaries, failed) != kFileOk) temporaries.clear();
    if (NameOfTheRun(prefix, chain, dir, temporaries)) {
      SayLine("Backup: " + Printable(dir) + " is a name the run itself makes or uses; a run with it is refused.");
      refusals.push_back(Printable(dir) + " is a name the run makes or uses");
      return;
    }
    SayLine("Backup: " + Printable(dir) + " can be made; the run makes it as " + AccountText(::geteuid()) +
            ", which may write in " + Printable(where) + ".");
  }
  const Room room = RoomFor(prefix, chain, where, isResumed ? &resumed : nullptr);
  if (room.links) {
    SayLine("Backup: it lies on the file system of the installation; the old files are kept as links, which "
            "need no space of their own but keep the old files' space taken, as the disk space below counts.");
    return;
  }
  SayLine("Backup: it lies on another file system; the old files are copied there: up to " +
          std::to_string((room.needed + 1023) / 1024) + " KiB" +
          (room.free < 0 ? std::string(", the free space is unknown")
                         : ", " + std::to_string((room.free + 1023) / 1024) + " KiB are free") +
          ".");
  if (room.free >= 0 && room.free < room.needed) {
    SayLine("Backup: a run with --backup " + Printable(dir) + " is refused: there is too little room for it.");
    refusals.push_back("not enough free disk space for the backup in " + Printable(dir));
  }
}

}  // namespace korvel::backup
