// The journal's writer: a stage's records as the run makes them.
#include "support/journal.h"

#include "support/file_ops.h"
#include "support/journal_format.h"

namespace korvel::journal {

void Journal::Reset() {
  file_.Close();
  active_ = false;
  loaded_ = false;
  broken_ = false;
  breakage_ = {};
  files_.Fence(false);
  records_.Clear();
  trustedLength_ = -1;
  unflushed_.clear();
  held_.clear();
}

// Appends a line and flushes the journal to disk (unless `flush` is false: a
// record the next flush may carry, because a run that finds it lost can tell
// from the files what it said). A journal that could not be written is broken
// for the rest of the run.
StepResult Journal::Append(const std::string& line, bool flush) {
  if (broken_) return breakage_;
  if (!file_.IsOpen()) return FileResult(kFileNotOpen);
  const std::string text = line + "\n";
  std::size_t put = 0;
  FileResult code = file_.WriteBytes(text.data(), text.size(), put);
  if (code == kFileOk && put != text.size()) code = kFileWriteFailed;
  if (code == kFileOk && flush) code = file_.Sync();
  if (code != kFileOk) {
    broken_ = true;
    breakage_ = code;
    files_.Fence(true);
  }
  return code;
}

StepResult Journal::OpenForAppend() {
  file_.SetPath(Path());
  file_.SetNoFollow(true);
  if (const FileResult code = file_.OpenExisting(1, kModeReadWrite); code != kFileOk) return code;
  std::int64_t size = 0;
  if (const FileResult code = file_.SizeBytes(size); code != kFileOk) return code;
  // A record torn by the interruption is cut off, so new records follow the
  // last whole one.
  if (trustedLength_ >= 0 && trustedLength_ < size) {
    if (const FileResult code = file_.Truncate(trustedLength_); code != kFileOk) return code;
    size = trustedLength_;
  }
  return file_.SeekBytes(size);
}

// A "done" record is not flushed on its own: a run that finds it lost sees
// from the target, which then is the recorded new file, that the replacement
// happened.
//
// The target's identity is what the record holds; a target that cannot be
// looked at gets no record (its code is returned): its replacement stays
// pending, and a later run tells from the files whether it was made.
FileResult Journal::MarkDone(const std::string& target) {
  FileIdentity id;
  if (const FileResult code = LookUpIdentity(target, id); code != kFileOk) return code;
  records_.Add({Record::Kind::Done, {}, target, id, {}, false});
  const StepResult appended = Append(Encode(records_.Back()), false);
  if (appended) return kFileOk;
  // A record that could not be written answers as a failed write.
  return appended.Failure() == kFileWriteFailed ? appended.Failure() : FileResult(kFileWriteFailed);
}

namespace {

// The new file flushed and given the target's attributes, so that the record
// about to name it never names contents a power cut would take back; its
// identity is what the record holds. (Its name may still be lost with its
// directory: then the target is still the old file the record names too, and
// the replacement counts as not made.)
FileResult PrepareNew(Replacements& files, const std::string& newFile, const std::string& target,
                      FileIdentity& id) {
  const FileResult code = FlushForReplacement(files, newFile, target, &id);
  if (code != kFileOk) return code;
  return id.exists ? kFileOk : kFileNotFound;
}

}  // namespace

// Flushes every directory in which the stage renamed files (or named new
// files a commit records), so the names are on disk before a record that
// counts on them, and before the records that could redo them go.
StepResult Journal::FlushDirectories() {
  for (const std::string& directory : unflushed_) {
    if (const FileResult code = SyncDirectory(directory); code != kFileOk) return code;
  }
  unflushed_.clear();
  return {};
}

StepResult Journal::Begin(const std::string& revision, const std::string& next) {
  if (loaded_ && records_.revision == revision && records_.next == next) {
    loaded_ = false;
    active_ = true;
    if (file_.IsOpen()) return {};
    return OpenForAppend();
  }
  Leave();
  Reset();
  records_.revision = revision;
  records_.next = next;
  file_.SetPath(Path());
  file_.SetNoFollow(true);
  const FileResult code = file_.Create(1);
  // Without a data directory no data file can be written, and there is
  // nothing for a journal to protect: the stage runs without one.
  const std::string directory = DirectoryPart(Path());
  if (code == kFileNotFound && !DataFileExists(directory.empty() ? "." : directory)) return {};
  if (code != kFileOk) return code;
  Record begin{.kind = Record::Kind::Begin, .revision = revision, .next = next};
  std::string lines = Encode(begin);
  if (!backup_.empty()) {
    // Appended in two steps: GCC 12 at -O3 takes "\n" + text for an overlapping
    // copy and warns (-Wrestrict), wrongly.
    lines += '\n';
    lines += Encode({.kind = Record::Kind::Backup, .directory = backup_});
  }
  if (const StepResult appended = Append(lines); !appended) {
    file_.Close();
    (void)EraseFile(Path());
    return appended;
  }
  if (const FileResult synced = SyncDirectoryOf(Path()); synced != kFileOk) return synced;
  active_ = true;
  return {};
}

bool Journal::IsDone(const std::string& target) const {
  if (!active_) return false;
  std::string resolved;
  FileIdentity id;
  (void)ResolveLinksAndLook(target, resolved, id);
  if (records_.IsDone(resolved, id)) return true;
  // A replacement held for its batch counts as made: its new file is
  // complete and recorded, and its rename follows before the stage ends.
  for (const Held& h : held_) {
    if (h.target == resolved || (id.exists && SameFile(id, h.old))) return true;
  }
  return false;
}

int Journal::Replace(const std::string& newFile, const std::string& target, const FileIdentity* targetNow) {
  if (!active_) return MoveDataFile(files_, newFile, target);
  if (broken_) return kFileWriteFailed;
  const bool recordedHere = records_.Pending(newFile, target) == nullptr;
  if (recordedHere) {
    FileIdentity id;
    const int prepared = PrepareNew(files_, newFile, target, id);
    if (prepared != kFileOk) return prepared;
    FileIdentity old;
    if (targetNow != nullptr) {
      old = *targetNow;
    } else if (const int looked = LookUpIdentity(target, old); looked != kFileOk) {
      return looked;
    }
    records_.Add({Record::Kind::Replace, newFile, target, id, old, true});
    if (holding_) {
      // Flushed with the rest of its batch, before any of their renames.
      if (!Append(Encode(records_.Back()), false)) {
        records_.DropLast();
        return kFileWriteFailed;
      }
      held_.push_back({newFile, target, id, old});
      return kFileOk;
    }
    if (!Append(Encode(records_.Back()))) {
      // The record may have reached the disk although its flush failed; the
      // new file is complete and flushed, so a later run that finds it may
      // complete the replacement. Nothing more is moved in this run.
      records_.DropLast();
      return kFileWriteFailed;
    }
  }
  return Rename(newFile, target, recordedHere, recordedHere ? records_.Back().identity : FileIdentity{});
}

std::vector<Journal::Placed> Journal::PlaceHeld() {
  std::vector<Held> batch;
  batch.swap(held_);
  std::vector<Placed> placed;
  placed.reserve(batch.size());
  if (batch.empty()) return placed;
  const FileResult synced = broken_ ? breakage_ : file_.Sync();
  if (broken_ || synced != kFileOk) {
    // The records may have reached the disk although the flush failed; the
    // new files are complete and flushed, so a later run that finds them may
    // complete their replacements. Nothing more is moved in this run.
    breakage_ = synced;
    broken_ = true;
    files_.Fence(true);
    for (Held& h : batch) placed.push_back({std::move(h.newFile), std::move(h.target), kFileWriteFailed, false});
    return placed;
  }
  // Every record is on disk now, so each rename is one a later run would
  // make itself from the journal: a "done" record that cannot be written
  // does not hold back the renames after it.
  for (Held& h : batch) {
    if (files_.KeepFailed()) {
      // Left recorded as due: the caller erases the new file, and the next
      // run, finding the old file still in place, converts it again.
      placed.push_back({std::move(h.newFile), std::move(h.target), kFileNotKept, false});
      continue;
    }
    const FileResult code = Rename(h.newFile, h.target, true, h.identity);
    placed.push_back({std::move(h.newFile), std::move(h.target), code, true});
  }
  return placed;
}

// The rename of a replacement, and its "done" record; `recordedHere` when this
// run recorded it, with the new file's identity as its record holds it.
FileResult Journal::Rename(const std::string& newFile, const std::string& target, bool recordedHere,
                    const FileIdentity& recorded) {
  bool placed = false;
  const FileResult code = RenameIntoPlace(files_, newFile, target, false, &placed);
  if (code == kFileOk) unflushed_.insert(DirectoryPart(target));
  if (placed) {
    // A move that failed after the rename (the directory could not be
    // flushed) still put the file in place. One whose new file was gone
    // (removed by another process) did not, and is never recorded as done.
    if (const FileResult marked = MarkDone(target); marked != kFileOk) return marked;
  } else if (recordedHere) {
    // Nothing was moved. A new file that still stands whole under its name
    // stays recorded as due, as after a crash just before the rename: the
    // next run completes the rename, or finds the file already in place
    // however it got there (a hand move included), and never converts the
    // old file twice. Otherwise the record is voided, so that a later pass
    // reusing the temporary name is not mistaken for this replacement. (A
    // swap of a committed stage stays due and is tried again by the next run.)
    FileIdentity still;
    if (LookUpIdentity(newFile, still) == kFileOk && still.exists && SameFile(still, recorded)) {
      return code;
    }
    records_.Void(target);
    if (!Append(Encode({.kind = Record::Kind::Cancel, .target = target}))) return kFileWriteFailed;
  }
  return code;
}

StepResult Journal::Commit(const std::vector<std::pair<std::string, std::string>>& replacements) {
  if (!active_) return {};
  if (broken_) return breakage_;
  // The swaps and the commit go to the disk in one write, so that a later run
  // finds either all of them or a stage that has not committed.
  std::string lines;
  std::vector<Record> added;
  for (const auto& [newFile, target] : replacements) {
    if (records_.Pending(newFile, target) != nullptr) continue;
    FileIdentity id;
    if (const FileResult prepared = PrepareNew(files_, newFile, target, id); prepared != kFileOk) return prepared;
    added.push_back({Record::Kind::Swap, newFile, target, id, {}, false});
    lines += Encode(added.back()) + "\n";
    // A committed swap must find its new file.
    unflushed_.insert(DirectoryPart(newFile));
  }
  // What the stage put in place, and the names of the files it swaps, are on
  // disk before its commit says so.
  if (const StepResult flushed = FlushDirectories(); !flushed) return flushed;
  lines += Encode({.kind = Record::Kind::Commit});
  if (const StepResult appended = Append(lines); !appended) return appended;
  for (Record& r : added) records_.Add(std::move(r));
  records_.committed = true;
  return {};
}

StepResult Journal::Finish() {
  if (!active_ && !loaded_) return {};
  if (const StepResult flushed = FlushDirectories(); !flushed) return flushed;
  Reset();
  const FileResult code = EraseFile(Path());
  if (code != kFileOk && code != kFileNotFound) return code;
  return SyncDirectoryOf(Path());
}

void Journal::Leave() {
  file_.Close();
  active_ = false;
}

}  // namespace korvel::journal
