#include "convert/replacement.h"

#include "convert/causes.h"
#include "convert/signals.h"
#include "support/file_digests.h"
#include "support/file_ops.h"
#include "support/record_file.h"

namespace korvel {
namespace {

// What the move of newFile over target came to, reported as ReplaceDataFile
// reports it: true when the file is in place.
bool ReportPlacement(RunContext& run, const std::string& actualNew, const std::string& actualTarget, const FileResult& code,
                     bool evenWhenInterrupted) {
  journal::Journal& journal = run.Journal();
  if (code == kFileOk) return true;
  if (code == kFileNotKept) {
    // The backup cannot take the old file (its disk is full, say): nothing
    // more is replaced in this run. A conversion's new file goes; a committed
    // swap's stays, for the next run to complete.
    if (!evenWhenInterrupted) (void)EraseFile(actualNew);
    run.Fail("UNABLE TO KEEP " + actualTarget + " IN " + run.Files().KeeperPlace());
    run.RequestStop();
    return false;
  }
  if (journal.Broken()) {
    run.Fail("UNABLE TO WRITE " + journal.Path(), SystemCause(journal.Path(), journal.Breakage()));
  } else {
    run.Fail("UNABLE TO REPLACE " + actualTarget + " WITH " + actualNew, FileCause(actualTarget, code));
  }
  return false;
}

}  // namespace

bool StopBetweenFiles(const RunContext& run) {
  return Interrupted() || run.Journal().Broken() || run.Files().KeepFailed();
}

bool ReplaceDataFile(RunContext& run, const std::string& newFile, const std::string& target,
                     bool evenWhenInterrupted) {
  // A data file that is a symbolic link is replaced at its target; the link stays.
  std::string actualTarget;
  FileIdentity targetNow;
  const FileResult resolved = ResolveLinksAndLook(target, actualTarget, targetNow);
  const std::string actualNew = ReplacementNameAt(newFile, target, actualTarget);
  if (resolved != kFileOk) {
    // Where the link leads is not known: nothing is moved, so the link is
    // never replaced by the new file, which stays for a committed stage's
    // journal to find.
    run.Fail("UNABLE TO REPLACE " + target + " WITH " + newFile, FileCause(target, resolved));
    return false;
  }
  if (Interrupted() && !evenWhenInterrupted) {
    // The run stops between two files: the file in hand is abandoned.
    (void)EraseFile(actualNew);
    run.NoteFailure();
    return false;
  }
  // The look on the way through the target's links showed the old file as it
  // is now (one that could not be looked at failed there).
  bool unchanged = false;
  CheckResolvedFileAs(run.Files(), actualTarget, targetNow, unchanged);
  if (!unchanged) {
    // What another process wrote to the old file would be lost: the new file
    // goes, the old one stays, and the stage is run again.
    (void)EraseFile(actualNew);
    run.Fail(ChangedFileText(actualTarget));
    return false;
  }
  journal::Journal& journal = run.Journal();
  const FileResult code = journal.Replace(actualNew, actualTarget, &targetNow);
  if (code == kFileOk) digests::NoteReplacement(actualTarget, targetNow, actualNew);
  if (code == kFileOk && journal.Holding() && journal.HeldFull()) return PlaceHeldReplacements(run);
  return ReportPlacement(run, actualNew, actualTarget, code, evenWhenInterrupted);
}

bool PlaceHeldReplacements(RunContext& run) {
  bool all = true;
  // A journal that broke before was said to be unwritable where it broke.
  bool reported = run.Journal().Broken();
  for (const journal::Journal::Placed& p : run.Journal().PlaceHeld()) {
    if (p.code == kFileOk) continue;
    all = false;
    digests::DropReplacement(p.target, p.newFile);
    if (!p.tried && p.code == kFileNotKept) {
      // A keep failed at an earlier file of the batch and was said there:
      // this one's new file goes, and the next run converts it again.
      (void)EraseFile(p.newFile);
    } else if (p.code != kFileNotKept && run.Journal().Broken()) {
      // Said once for the batch. New files not yet renamed stay for the
      // journal to find.
      if (!reported) run.Fail("UNABLE TO WRITE " + run.Journal().Path(), SystemCause(run.Journal().Path(), run.Journal().Breakage()));
      reported = true;
    } else {
      (void)ReportPlacement(run, p.newFile, p.target, p.code, false);
    }
  }
  return all;
}

ReplacementBatch::ReplacementBatch(RunContext& run) : run_(run) { run_.Journal().HoldRenames(true); }

ReplacementBatch::~ReplacementBatch() {
  Place();
  run_.Journal().HoldRenames(false);
}

void ReplacementBatch::Place() { (void)PlaceHeldReplacements(run_); }

}  // namespace korvel

namespace korvel {
namespace {

FileResult CreateIn(Replacements& files, RecordFile& file, const std::string& path, int recordSize,
                    const std::string& target, const std::string& model) {
  return CreateReplacement(files, file, path, recordSize, target, model);
}

FileResult CreateIn(Replacements& files, TFileBuffer& file, const std::string& path, int recordSize,
                    const std::string& target, const std::string& model) {
  if (file.OpenReplacement(files, path, recordSize, target, model)) return kFileOk;
  return file.Failure() != kFileOk ? file.Failure() : FileResult(kFileWriteFailed);
}

// A new file that was given its target's attributes and flushed: the
// replacement that finds it as it was left flushes it no more.
void NoteFlushed(Replacements& files, const std::string& path) {
  FileIdentity id;
  if (LookUpIdentity(path, id) == kFileOk && id.exists) {
    files.NoteFlushed(path, id);
    digests::NoteFinished(path, id);
  }
}

// The file gets its target's attributes again (as the replacement gives
// them; nothing changes when the target's are as they were at the create)
// and is then flushed to the disk before the close, so that a device that
// fails to take it is reported as a write of the new file, and the one flush
// covers its owner, mode and attributes as well.
FileResult FinishIn(Replacements& files, RecordFile& file, const std::string& target) {
  FileResult code = target.empty() ? FileResult(kFileOk) : file.MatchAttributesOf(target);
  if (code == kFileOk) code = file.Sync();
  if (code != kFileOk) return code;
  code = file.Close();
  if (code != kFileOk) return code;
  NoteFlushed(files, file.Path());
  return kFileOk;
}

// The same for a buffered file, whose last buffer is written out first.
FileResult FinishIn(Replacements& files, TFileBuffer& file, const std::string& target) {
  const FileResult code = file.FinishReplacement(target);
  if (code == kFileOk) NoteFlushed(files, file.Path());
  return code;
}

void CloseIn(RecordFile& file) { file.Close(); }
void CloseIn(TFileBuffer& file) { (void)file.Close(); }

}  // namespace

template <typename Handle>
FileResult BasicNewFile<Handle>::Create(RunContext& run, const std::string& path, int recordSize,
                                        const std::string& target, const std::string& model) {
  if (used_) return kFileInvalid;
  used_ = true;
  files_ = &run.Files();
  target_ = target;
  const FileResult code = CreateIn(*files_, file_, path, recordSize, target, model);
  // A file that was made but could not be given the old one's attributes (or,
  // for a buffered file, its buffer) is never left behind, even when the
  // file layer's own removal of it failed.
  owned_ = code == kFileOk || (!Path().empty() && files_->NewFileWasMade(Path()));
  return code;
}

template <typename Handle>
FileResult BasicNewFile<Handle>::Finish() {
  if (finished_) return kFileOk;
  if (!owned_) return kFileNotOpen;
  const FileResult code = FinishIn(*files_, file_, target_);
  finished_ = code == kFileOk;
  return code;
}

template <typename Handle>
bool BasicNewFile<Handle>::Commit(RunContext& run, bool evenWhenInterrupted) {
  if (Finish() != kFileOk) return false;
  owned_ = false;  // from here on ReplaceDataFile decides what becomes of it
  return ReplaceDataFile(run, Path(), target_, evenWhenInterrupted);
}

template <typename Handle>
FileResult BasicNewFile<Handle>::CommitOutsideJournal() {
  if (const FileResult code = Finish(); code != kFileOk) return code;
  const std::string target = ResolveLinks(target_);
  const FileResult code = MoveDataFile(*files_, Path(), target);
  // A move that failed leaves the file where it was (or already moved, when
  // only the directory could not be flushed): it is erased with the guard.
  if (code == kFileOk) {
    owned_ = false;
    digests::NoteReplacementReadAs(target, target_, Path());
  }
  return code;
}

template <typename Handle>
FileResult BasicNewFile<Handle>::Keep() {
  const FileResult code = Finish();
  if (code == kFileOk) owned_ = false;
  return code;
}

template <typename Handle>
void BasicNewFile<Handle>::Abandon() {
  if (!owned_) return;
  owned_ = false;
  CloseIn(file_);  // nothing to do when a failed close already closed it
  (void)EraseFile(Path());
}

template class BasicNewFile<RecordFile>;
template class BasicNewFile<TFileBuffer>;

}  // namespace korvel
