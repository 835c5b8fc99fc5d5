#include "support/journal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "support/file_ops.h"
#include "support/journal_format.h"
#include "support/record_file.h"

namespace korvel::journal {
namespace {

// The key of a "done" record's identity in State::doneIdentities.
auto IdentityKey(const FileIdentity& id) { return std::tuple(id.exists, id.device, id.inode, id.size, id.mtimeNs); }

struct State {
  std::string path;
  std::string latest;  // the revision the last stage records
  std::string backup;  // the run's backup directory, recorded after "begin"
  bool active = false;
  bool loaded = false;  // taken up at start-up and not yet continued
  bool committed = false;
  bool broken = false;
  std::string revision;
  std::string next;
  std::vector<Record> records;
  // Where each target's records lie in `records`, so that a take-up looks
  // each one up instead of searching all records for it. Kept as records are
  // added, rebuilt when records are removed.
  struct Positions {
    std::size_t last = 0;                     // its last record
    std::size_t lastDone = SIZE_MAX;          // its last "done", SIZE_MAX for none
    std::vector<std::size_t> replacements;    // its replacements and swaps, in order
  };
  std::unordered_map<std::string, Positions> byTarget;
  std::set<decltype(IdentityKey({}))> doneIdentities;  // of the "done" records
  std::int64_t trustedLength = -1;  // bytes of whole records, when taken up at start-up
  std::set<std::string> unflushed;  // directories whose new names are not yet flushed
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
  s.broken = false;
  FenceReplacements(false);
  s.revision.clear();
  s.next.clear();
  s.records.clear();
  s.byTarget.clear();
  s.doneIdentities.clear();
  s.trustedLength = -1;
  s.unflushed.clear();
}

// Appends a line and flushes the journal to disk (unless `flush` is false: a
// record the next flush may carry, because a run that finds it lost can tell
// from the files what it said). A journal that could not be written is broken
// for the rest of the run.
bool Append(const std::string& line, bool flush = true) {
  State& s = S();
  if (s.broken || !s.file.IsOpen()) return false;
  const std::string text = line + "\n";
  std::size_t put = 0;
  if (s.file.WriteBytes(text.data(), text.size(), put) != kFileOk || put != text.size() ||
      (flush && s.file.Sync() != kFileOk)) {
    s.broken = true;
    FenceReplacements(true);
    return false;
  }
  return true;
}

bool OpenForAppend() {
  State& s = S();
  s.file.SetPath(JournalPath());
  s.file.SetNoFollow(true);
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

void NoteLast() {
  State& s = S();
  const std::size_t at = s.records.size() - 1;
  State::Positions& p = s.byTarget[s.records[at].target];
  p.last = at;
  if (s.records[at].kind == Record::Kind::Done) {
    p.lastDone = at;
    s.doneIdentities.insert(IdentityKey(s.records[at].identity));
  } else {
    p.replacements.push_back(at);
  }
}

void Add(Record record) {
  S().records.push_back(std::move(record));
  NoteLast();
}

void Reindex() {
  State& s = S();
  s.byTarget.clear();
  s.doneIdentities.clear();
  std::vector<Record> records = std::move(s.records);
  s.records.clear();
  for (Record& r : records) Add(std::move(r));
}

void DropLast() {
  S().records.pop_back();
  Reindex();
}

// The last replacement recorded of newFile for target, unless a "done" of
// target followed it.
const Record* Pending(const std::string& newFile, const std::string& target) {
  State& s = S();
  const auto found = s.byTarget.find(target);
  if (found == s.byTarget.end()) return nullptr;
  const State::Positions& p = found->second;
  for (auto at = p.replacements.rbegin(); at != p.replacements.rend(); ++at) {
    if (p.lastDone != SIZE_MAX && *at < p.lastDone) return nullptr;
    if (s.records[*at].newFile == newFile) return &s.records[*at];
  }
  return nullptr;
}

// A "done" record is not flushed on its own: a run that finds it lost sees
// from the target, which then is the recorded new file, that the replacement
// happened.
//
// The target's identity is what the record holds; a target that cannot be
// looked at gets no record (its code is returned): its replacement stays
// pending, and a later run tells from the files whether it was made.
int MarkDone(const std::string& target) {
  FileIdentity id;
  if (const int code = LookUpIdentity(target, id); code != kFileOk) return code;
  Add({Record::Kind::Done, {}, target, id, {}, false});
  return Append(Encode(S().records.back()), false) ? kFileOk : kFileWriteFailed;
}

// The new file flushed and given the target's attributes, so that the record
// about to name it never names contents a power cut would take back; its
// identity is what the record holds. (Its name may still be lost with its
// directory: then the target is still the old file the record names too, and
// the replacement counts as not made.)
int PrepareNew(const std::string& newFile, const std::string& target, FileIdentity& id) {
  int code = FlushForReplacement(newFile, target);
  if (code != kFileOk) return code;
  code = LookUpIdentity(newFile, id);
  if (code != kFileOk) return code;
  return id.exists ? kFileOk : kFileNotFound;
}

// Flushes every directory in which the stage renamed files (or named new
// files a commit records), so the names are on disk before a record that
// counts on them, and before the records that could redo them go.
bool FlushDirectories() {
  State& s = S();
  for (const std::string& directory : s.unflushed) {
    if (SyncDirectory(directory) != kFileOk) return false;
  }
  s.unflushed.clear();
  return true;
}

std::string Mismatch(const std::string& what) {
  return "THE JOURNAL " + JournalPath() + " DOES NOT MATCH THE FILES: " + what;
}

// The replacements recorded but not yet done that a take-up completes: of
// each target's records after its last "done", the last of each new file.
std::vector<Record> Due() {
  const std::vector<Record>& records = S().records;
  std::vector<bool> due(records.size());
  std::set<std::string> doneLater;
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = records.size(); i-- > 0;) {
    const Record& r = records[i];
    if (r.kind == Record::Kind::Done) {
      doneLater.insert(r.target);
      continue;
    }
    if (doneLater.count(r.target) || !seen.emplace(r.newFile, r.target).second) continue;
    // The driver's swaps of a stage that did not reach its commit are not due:
    // the stage runs again and writes its new files anew.
    due[i] = r.kind != Record::Kind::Swap || S().committed;
  }
  std::vector<Record> list;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (due[i]) list.push_back(records[i]);
  }
  return list;
}

// A file recorded as converted must still be the file the conversion left.
// A "done" record can reach the disk before the rename it follows (it is
// flushed with a later record, the directories at the stage's end): then the
// new file either still stands under its own name, and the rename is made
// again, or a power cut took its name too and the old file is back as it was,
// and the replacement counts as never made.
// A file that cannot be looked at is judged not at all (Unreadable, its name
// in `unread`): the run stops, and the next one looks again.
enum class DoneState { InPlace, RenameLost, NeverMade, Mismatch, Unreadable };
DoneState StateOfDone(std::size_t index, const Record*& made, std::string& unread) {
  const std::vector<Record>& records = S().records;
  made = nullptr;
  const Record& r = records[index];
  const State::Positions& positions = S().byTarget.at(r.target);
  if (positions.last > index) return DoneState::InPlace;  // a later record speaks for it
  FileIdentity target;
  if (LookUpIdentity(r.target, target) != kFileOk) {
    unread = r.target;
    return DoneState::Unreadable;
  }
  if (target == r.identity) return DoneState::InPlace;
  // Every replacement of the target lies before its last record.
  for (auto at = positions.replacements.rbegin(); at != positions.replacements.rend() && made == nullptr; ++at) {
    if (records[*at].identity == r.identity) made = &records[*at];
  }
  if (made == nullptr) return DoneState::Mismatch;
  FileIdentity newFile;
  if (LookUpIdentity(made->newFile, newFile) != kFileOk) {
    unread = made->newFile;
    return DoneState::Unreadable;
  }
  if (newFile == r.identity) return DoneState::RenameLost;
  if (made->kind == Record::Kind::Replace && made->haveOld && target == made->old) return DoneState::NeverMade;
  return DoneState::Mismatch;
}

// Voids the last replacement recorded for target, and its "done" record when
// it has one, as a "cancel" record does.
void Void(const std::string& target) {
  State& s = S();
  const auto found = s.byTarget.find(target);
  if (found == s.byTarget.end()) return;
  const State::Positions& p = found->second;
  std::vector<std::size_t> gone{p.last};
  if (s.records[p.last].kind == Record::Kind::Done && !p.replacements.empty()) gone.push_back(p.replacements.back());
  for (const std::size_t at : gone) s.records.erase(s.records.begin() + static_cast<std::ptrdiff_t>(at));
  Reindex();
}

// What a take-up finds of a replacement recorded but not yet done. Its new
// file was flushed before the record was written, so when it is still the
// file recorded it is the whole converted file (Movable); when the target is
// that file, the rename had happened (Made); when the new file is gone and the
// target is still the old file it recorded, the replacement was never made (a
// power cut took the new file's name) and the stage converts that file again.
// Anything else is not the state the journal describes.
enum class DueState { Made, Movable, NeverMade, Mismatch };
DueState StateOfDue(const Record& r, std::string& problem) {
  FileIdentity target, now;
  for (const auto& [path, id] : {std::pair{&r.target, &target}, std::pair{&r.newFile, &now}}) {
    if (LookUpIdentity(*path, *id) != kFileOk) {
      problem = "UNABLE TO READ " + *path;
      return DueState::Mismatch;
    }
  }
  if (target.exists && target == r.identity) return DueState::Made;
  if (now.exists && now == r.identity) return DueState::Movable;
  if (r.kind == Record::Kind::Replace && r.haveOld && target == r.old) return DueState::NeverMade;
  problem = Mismatch(now.exists ? r.newFile + " IS NOT THE FILE IT RECORDED"
                                : r.newFile + " IS GONE AND " + r.target + " IS NOT THE FILE IT RECORDED");
  return DueState::Mismatch;
}

// Completes every replacement recorded but not yet done (see StateOfDue).
bool RollForward(int& replaced, std::string& problem) {
  for (std::size_t i = 0; i < S().records.size(); ++i) {
    if (S().records[i].kind != Record::Kind::Done) continue;
    const Record* made = nullptr;
    const std::string target = S().records[i].target;
    std::string unread;
    switch (StateOfDone(i, made, unread)) {
      case DoneState::Unreadable:
        problem = "UNABLE TO READ " + unread;
        return false;
      case DoneState::InPlace:
        break;
      case DoneState::RenameLost:
        if (MoveDataFile(made->newFile, target) != kFileOk) {
          problem = "UNABLE TO REPLACE " + target + " WITH " + made->newFile;
          return false;
        }
        ++replaced;
        break;
      case DoneState::NeverMade:
        if (!Append(Encode({.kind = Record::Kind::Cancel, .target = target}))) {
          problem = "UNABLE TO WRITE " + JournalPath();
          return false;
        }
        Void(target);
        i = static_cast<std::size_t>(-1);  // the records moved: look again from the start
        break;
      case DoneState::Mismatch:
        problem = Mismatch(target + " IS NOT THE FILE IT RECORDED AS CONVERTED");
        return false;
    }
  }
  for (const Record& r : Due()) {
    switch (StateOfDue(r, problem)) {
      case DueState::Made:
        break;  // only the record of the rename was lost
      case DueState::Movable:
        if (MoveDataFile(r.newFile, r.target) != kFileOk) {
          problem = "UNABLE TO REPLACE " + r.target + " WITH " + r.newFile;
          return false;
        }
        ++replaced;
        break;
      case DueState::NeverMade:
        if (!Append(Encode({.kind = Record::Kind::Cancel, .target = r.target}))) {
          problem = "UNABLE TO WRITE " + JournalPath();
          return false;
        }
        Void(r.target);
        continue;
      case DueState::Mismatch:
        return false;
    }
    if (const int code = MarkDone(r.target); code != kFileOk) {
      problem = (code == kFileWriteFailed ? "UNABLE TO WRITE " + JournalPath() : "UNABLE TO READ " + r.target);
      return false;
    }
  }
  return true;
}

// The longest line a record can take: two names of up to 255 bytes in
// hexadecimal and an identity.
constexpr std::int64_t kLongestRecord = 16 + 4 * 255 + 2 * 96;
// How many records one file of a stage can leave over several interrupted
// runs (each run a replacement and its cancel or done).
constexpr std::int64_t kRecordsPerFile = 32;
// No stage has more files than this could hold; larger is not read at all.
constexpr std::int64_t kLargestJournal = 64LL << 20;

// Checks what the journal recorded against the files of its stage.
bool Validate(const std::vector<StageFile>& files, std::string& problem) {
  std::set<std::pair<std::string, std::string>> pairs;
  std::set<std::string> targets;
  for (const StageFile& f : files) {
    pairs.emplace(f.newFile, f.target);
    targets.insert(f.target);
  }
  State& s = S();
  for (const Record& r : s.records) {
    const bool known = r.kind == Record::Kind::Done ? targets.count(r.target) != 0
                                                    : pairs.count({r.newFile, r.target}) != 0;
    if (!known) {
      problem = Mismatch("IT NAMES " + (r.kind == Record::Kind::Done ? r.target : r.newFile) +
                         ", WHICH ITS STAGE DOES NOT WRITE");
      return false;
    }
  }
  // A file is recorded as converted only after its replacement was recorded.
  std::set<std::string> replaced;
  for (const Record& r : s.records) {
    if (r.kind != Record::Kind::Done) {
      replaced.insert(r.target);
    } else if (!replaced.count(r.target)) {
      problem = Mismatch("IT RECORDS " + r.target + " AS CONVERTED, BUT NEVER ITS REPLACEMENT");
      return false;
    }
  }
  return true;
}

// A committed stage must have converted every file it had to.
// `due` names the targets a take-up is still to replace (a look ahead that
// changes nothing counts them as converted).
bool CheckComplete(const std::vector<StageFile>& files, std::string& problem,
                   const std::set<std::string>& due = {}) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> converted;
  for (const Record& r : S().records) {
    if (r.kind == Record::Kind::Done) converted.emplace(r.identity.device, r.identity.inode);
  }
  for (const StageFile& f : files) {
    FileIdentity source, now;
    if (LookUpIdentity(f.source, source) != kFileOk || LookUpIdentity(f.target, now) != kFileOk) {
      problem = "UNABLE TO READ " + (source.exists || f.source == f.target ? f.target : f.source);
      return false;
    }
    if (!source.exists || due.count(f.target)) continue;
    if (!converted.count({now.device, now.inode})) {
      problem = Mismatch("IT RECORDS A COMPLETED STAGE, BUT " + f.target + " WAS NOT CONVERTED");
      return false;
    }
  }
  return true;
}

}  // namespace

void SetPath(const std::string& path) { S().path = path; }

void SetLatestRevision(const std::string& revision) { S().latest = revision; }
void SetBackup(const std::string& directory) { S().backup = directory; }

std::string RecordedBackup() {
  RecordFile file(JournalPath());
  file.SetNoFollow(true);
  if (file.OpenExisting(1, kModeRead) != kFileOk) return {};
  std::string text(static_cast<std::size_t>(2 * kLongestRecord), '\0');
  std::size_t got = 0;
  if (file.ReadBytes(text.data(), text.size(), got) != kFileOk) return {};
  text.resize(got);
  // "begin ...", then "backup <directory>" when the run kept its old files.
  const std::size_t first = text.find('\n');
  if (first == std::string::npos || !text.starts_with("begin ")) return {};
  const std::size_t second = text.find('\n', first + 1);
  if (second == std::string::npos) return {};
  const std::string_view line = std::string_view(text).substr(first + 1, second - first - 1);
  Record backup;
  if (!Decode(line, backup) || backup.kind != Record::Kind::Backup) return {};
  return backup.directory;
}

std::string JournalPath() { return S().path; }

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
  s.file.SetNoFollow(true);
  const int code = s.file.Create(1);
  // Without a data directory no data file can be written, and there is
  // nothing for a journal to protect: the stage runs without one.
  const std::string directory = DirectoryPart(s.path);
  if (code == kFileNotFound && !DataFileExists(directory.empty() ? "." : directory)) return true;
  if (code != kFileOk) return false;
  Record begin{.kind = Record::Kind::Begin, .revision = revision, .next = next};
  std::string lines = Encode(begin);
  if (!s.backup.empty()) lines += "\n" + Encode({.kind = Record::Kind::Backup, .directory = s.backup});
  if (!Append(lines)) {
    s.file.Close();
    (void)EraseFile(JournalPath());
    return false;
  }
  if (SyncDirectoryOf(JournalPath()) != kFileOk) return false;
  s.active = true;
  return true;
}

bool Active() { return S().active; }

bool Broken() { return S().broken; }

bool IsDone(const std::string& target) {
  if (!S().active) return false;
  const std::string resolved = ResolveLinks(target);
  const FileIdentity now = IdentityOf(resolved);
  const auto found = S().byTarget.find(resolved);
  if (found != S().byTarget.end() && found->second.lastDone != SIZE_MAX) return true;
  return now.exists && S().doneIdentities.count(IdentityKey(now)) != 0;
}

int Replace(const std::string& newFile, const std::string& target) {
  State& s = S();
  if (!s.active) return MoveDataFile(newFile, target);
  if (s.broken) return kFileWriteFailed;
  const bool recordedHere = Pending(newFile, target) == nullptr;
  if (recordedHere) {
    FileIdentity id;
    const int prepared = PrepareNew(newFile, target, id);
    if (prepared != kFileOk) return prepared;
    FileIdentity old;
    if (const int looked = LookUpIdentity(target, old); looked != kFileOk) return looked;
    Add({Record::Kind::Replace, newFile, target, id, old, true});
    if (!Append(Encode(s.records.back()))) {
      // The record may have reached the disk although its flush failed; the
      // new file is complete and flushed, so a later run that finds it may
      // complete the replacement. Nothing more is moved in this run.
      DropLast();
      return kFileWriteFailed;
    }
  }
  bool placed = false;
  const int code = RenameIntoPlace(newFile, target, false, &placed);
  if (code == kFileOk) s.unflushed.insert(DirectoryPart(target));
  if (placed) {
    // A move that failed after the rename (the directory could not be
    // flushed) still put the file in place. One whose new file was gone
    // (removed by another process) did not, and is never recorded as done.
    if (const int marked = MarkDone(target); marked != kFileOk) return marked;
  } else if (recordedHere) {
    // Nothing was moved: void the record, so that a later pass reusing the
    // temporary name is not mistaken for this replacement. (A swap of a
    // committed stage stays due and is tried again by the next run.)
    DropLast();
    if (!Append(Encode({.kind = Record::Kind::Cancel, .target = target}))) return kFileWriteFailed;
  }
  return code;
}

bool Commit(const std::vector<std::pair<std::string, std::string>>& replacements) {
  State& s = S();
  if (!s.active) return true;
  if (s.broken) return false;
  // The swaps and the commit go to the disk in one write, so that a later run
  // finds either all of them or a stage that has not committed.
  std::string lines;
  std::vector<Record> added;
  for (const auto& [newFile, target] : replacements) {
    if (Pending(newFile, target) != nullptr) continue;
    FileIdentity id;
    if (PrepareNew(newFile, target, id) != kFileOk) return false;
    added.push_back({Record::Kind::Swap, newFile, target, id, {}, false});
    lines += Encode(added.back()) + "\n";
    // A committed swap must find its new file.
    s.unflushed.insert(DirectoryPart(newFile));
  }
  // What the stage put in place, and the names of the files it swaps, are on
  // disk before its commit says so.
  if (!FlushDirectories()) return false;
  lines += Encode({.kind = Record::Kind::Commit});
  if (!Append(lines)) return false;
  for (Record& r : added) Add(std::move(r));
  s.committed = true;
  return true;
}

bool AllPlaced(std::string& target, std::string& newFile) {
  const std::vector<Record>& records = S().records;
  std::set<std::string> judged;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (r.kind == Record::Kind::Done || !judged.insert(r.target).second) continue;
    // The record that speaks last for this target: the "done" of its last
    // replacement, or that replacement itself when it was never made.
    // (This is its first replacement, so both follow it or are it.)
    const State::Positions& positions = S().byTarget.at(r.target);
    const Record* last = &records[positions.last];
    const Record* made = &records[positions.replacements.back()];
    const FileIdentity now = IdentityOf(r.target);
    const bool placed = last->kind == Record::Kind::Done && now.exists && now == last->identity;
    if (!placed) {
      target = r.target;
      newFile = made->newFile;
      return false;
    }
  }
  return true;
}

bool HasRecords() { return !S().records.empty() || S().committed; }

bool Finish() {
  State& s = S();
  if (!s.active && !s.loaded) return true;
  if (!FlushDirectories()) return false;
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

namespace {

enum class Found { Missing, Failed, Discard, Fits };

// Reads the journal into the state and checks it against the stamp and the
// files of its stage; nothing is written. Failed: `problem` says why; Discard:
// the journal never began its stage, or no longer fits the stamp.
Found Load(const std::string& currentStamp, const StageFiles& stageFiles, std::vector<StageFile>& files,
           std::string& problem) {
  State& s = S();
  Reset(s);
  RecordFile file(JournalPath());
  file.SetNoFollow(true);
  const int openCode = file.OpenExisting(1, kModeRead);
  if (openCode == kFileNotFound) return Found::Missing;
  auto fail = [&problem](std::string why) {
    problem = std::move(why);
    return Found::Failed;
  };
  std::int64_t size = 0;
  if (openCode != kFileOk || file.SizeBytes(size) != kFileOk) {
    return fail(openCode == kFileNotRegular ? "THE JOURNAL " + JournalPath() + " IS NOT A REGULAR FILE"
                                            : "UNABLE TO READ " + JournalPath());
  }
  if (size > kLargestJournal) return fail("THE JOURNAL " + JournalPath() + " IS LARGER THAN ANY RUN WRITES");

  // The first record names the stage, and the stage bounds the rest.
  std::string text(static_cast<std::size_t>(std::min<std::int64_t>(size, kLongestRecord)), '\0');
  std::size_t got = 0;
  if (file.ReadBytes(text.data(), text.size(), got) != kFileOk || got != text.size()) {
    return fail("UNABLE TO READ " + JournalPath());
  }
  bool begun = false;
  {
    const std::size_t end = text.find('\n');
    Record begin;
    if (end != std::string::npos && Decode(std::string_view(text).substr(0, end), begin) &&
        begin.kind == Record::Kind::Begin) {
      if (!stageFiles(begin.revision, begin.next, files)) {
        return fail(Mismatch("IT NAMES NO STAGE OF THIS UPDATER"));
      }
      s.revision = begin.revision;
      s.next = begin.next;
      begun = true;
    }
  }
  if (!begun) {
    // The run was interrupted while it started the journal, before any file
    // of the stage was touched.
    return Found::Discard;
  }
  const std::int64_t limit =
      2 * kLongestRecord + static_cast<std::int64_t>(files.size()) * kRecordsPerFile * kLongestRecord;
  if (size > limit) {
    return fail("THE JOURNAL " + JournalPath() + " IS LARGER THAN ITS STAGE COULD HAVE WRITTEN");
  }
  text.resize(static_cast<std::size_t>(size));
  std::size_t more = 0;
  if (size > static_cast<std::int64_t>(got) &&
      (file.ReadBytes(text.data() + got, text.size() - got, more) != kFileOk || got + more != text.size())) {
    return fail("UNABLE TO READ " + JournalPath());
  }
  file.Close();

  // A "cancel" voids records as Void does, here by marking them, so that
  // voiding stays cheap however many records there are; the records voided
  // are dropped once all are read. Each target's records, as positions in
  // s.records: all of them (voided ones among them passed over), and its
  // replacements that are not voided.
  std::vector<bool> voided;
  std::unordered_map<std::string, std::vector<std::size_t>> ofTarget, replacementsOf;
  auto cancel = [&](const std::string& target) {
    std::vector<std::size_t>& all = ofTarget[target];
    while (!all.empty() && voided[all.back()]) all.pop_back();
    if (all.empty()) return;
    const std::size_t last = all.back();
    all.pop_back();
    voided[last] = true;
    std::vector<std::size_t>& replacements = replacementsOf[target];
    if (s.records[last].kind == Record::Kind::Done && !replacements.empty()) voided[replacements.back()] = true;
    if (!replacements.empty()) replacements.pop_back();  // `last` itself when it is no "done"
  };
  bool olderForm = false;
  std::size_t at = text.find('\n') + 1;
  while (true) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a torn last line is not a record
    const std::string_view line = std::string_view(text).substr(at, end - at);
    const std::size_t lineStart = at;
    at = end + 1;
    Record r;
    bool ok = Decode(line, r);
    if (ok) {
      switch (r.kind) {
        case Record::Kind::Commit:
          s.committed = true;
          break;
        case Record::Kind::Backup:
          // The run's backup directory, right after "begin"; RecordedBackup reads it.
          ok = lineStart == text.find('\n') + 1;
          break;
        case Record::Kind::Replace:
        case Record::Kind::Swap:
        case Record::Kind::Done:
          ofTarget[r.target].push_back(s.records.size());
          if (r.kind != Record::Kind::Done) replacementsOf[r.target].push_back(s.records.size());
          voided.push_back(false);
          s.records.push_back(std::move(r));
          break;
        case Record::Kind::Cancel:
          cancel(r.target);
          break;
        case Record::Kind::Begin:
          ok = false;  // only the first line begins
          break;
      }
    }
    if (!ok) {
      // A record of the journal's older form (names without identities) is
      // not torn: the files it speaks of cannot be checked, so nothing is
      // taken on trust from it.
      olderForm = IsOlderForm(line);
      at = lineStart;
      break;  // anything else ends what can be trusted
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < s.records.size(); ++i) {
    if (voided[i]) continue;
    if (kept != i) s.records[kept] = std::move(s.records[i]);
    ++kept;
  }
  s.records.resize(kept);
  Reindex();
  if (olderForm) {
    return fail(Mismatch("IT WAS WRITTEN BY AN OLDER UPDATER, WHOSE RECORDS CANNOT BE CHECKED; RESTORE YOUR "
                         "BACKUP OR FINISH THE RUN WITH THAT UPDATER"));
  }
  s.trustedLength = static_cast<std::int64_t>(at);
  // A committed stage is completed whatever the stamp says, unless the stamp
  // names another known revision: then korvel.dat was put back from elsewhere
  // and the journal is not this installation's present.
  std::vector<StageFile> ignored;
  const bool knownOther =
      currentStamp != s.revision && currentStamp != s.next && stageFiles(currentStamp, {}, ignored);
  const bool latestOther = !s.latest.empty() && currentStamp == s.latest && currentStamp != s.next;
  const bool fits = currentStamp == s.revision || (s.committed && !knownOther && !latestOther);
  if (!fits) {
    if (s.committed) {
      return fail("THE JOURNAL " + JournalPath() + " BELONGS TO THE CONVERSION OF v" + s.revision +
                  ", BUT KORVEL.DAT SAYS v" + currentStamp);
    }
    return Found::Discard;
  }
  if (!Validate(files, problem)) return Found::Failed;
  return Found::Fits;
}

}  // namespace

Recovery Recover(const std::string& currentStamp, const StageFiles& stageFiles) {
  Recovery result;
  State& s = S();
  std::vector<StageFile> files;
  std::string problem;
  const Found found = Load(currentStamp, stageFiles, files, problem);
  result.revision = s.revision;
  result.next = s.next;
  switch (found) {
    case Found::Missing:
      Reset(s);
      return result;
    case Found::Failed:
      result.kind = Recovery::Kind::Failed;
      result.problem = problem;
      return result;
    case Found::Discard:
      Reset(s);
      (void)EraseFile(JournalPath());
      result.kind = Recovery::Kind::Discarded;
      return result;
    case Found::Fits:
      break;
  }
  auto fail = [&result](std::string why) {
    result.kind = Recovery::Kind::Failed;
    result.problem = std::move(why);
    return result;
  };
  if (!OpenForAppend()) return fail("UNABLE TO WRITE " + JournalPath());
  s.active = true;
  if (!RollForward(result.replaced, result.problem) ||
      (s.committed && !CheckComplete(files, result.problem))) {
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

Preview Peek(const std::string& currentStamp, const StageFiles& stageFiles) {
  Preview preview;
  State& s = S();
  std::vector<StageFile> files;
  const Found found = Load(currentStamp, stageFiles, files, preview.problem);
  preview.revision = s.revision;
  preview.next = s.next;
  switch (found) {
    case Found::Missing:
      break;
    case Found::Failed:
      preview.kind = Preview::Kind::Failed;
      break;
    case Found::Discard:
      preview.kind = Preview::Kind::Discarded;
      break;
    case Found::Fits:
      preview.kind = s.committed ? Preview::Kind::Committed : Preview::Kind::Open;
      for (std::size_t i = 0; i < s.records.size(); ++i) {
        if (s.records[i].kind != Record::Kind::Done) continue;
        const Record* made = nullptr;
        std::string unread;
        const DoneState state = StateOfDone(i, made, unread);
        if (state == DoneState::Mismatch) {
          preview.kind = Preview::Kind::Failed;
          preview.problem = Mismatch(s.records[i].target + " IS NOT THE FILE IT RECORDED AS CONVERTED");
        }
        if (state == DoneState::Unreadable) {
          preview.kind = Preview::Kind::Failed;
          preview.problem = "UNABLE TO READ " + unread;
        }
        if (state != DoneState::NeverMade) preview.done.push_back(s.records[i].target);
      }
      if (preview.kind == Preview::Kind::Failed) break;
      // What the take-up would find of each replacement it completes, as
      // RollForward judges it.
      for (const Record& r : Due()) {
        const DueState state = StateOfDue(r, preview.problem);
        if (state == DueState::Mismatch) {
          preview.kind = Preview::Kind::Failed;
          break;
        }
        // Never made: the stage converts that file again, so it is not due.
        if (state == DueState::Made) preview.due.emplace_back(std::string(), r.target);
        if (state == DueState::Movable) preview.due.emplace_back(r.newFile, r.target);
      }
      if (preview.kind == Preview::Kind::Committed) {
        std::set<std::string> dueTargets;
        for (const auto& [newFile, target] : preview.due) dueTargets.insert(target);
        if (!CheckComplete(files, preview.problem, dueTargets)) preview.kind = Preview::Kind::Failed;
      }
      break;
  }
  Reset(s);
  return preview;
}

}  // namespace korvel::journal
