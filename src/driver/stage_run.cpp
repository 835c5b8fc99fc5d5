#include "driver/stage_run.h"

#include <utility>
#include <vector>

#include "convert/causes.h"
#include "convert/console.h"
#include "convert/file_names.h"
#include "convert/replacement.h"
#include "convert/signals.h"
#include "driver/config.h"
#include "driver/stage_files.h"
#include "support/file_ops.h"
#include "support/strings.h"

namespace korvel {
namespace {

bool StampOrReport(RunContext& run, const std::string& revision) {
  FileResult failure;
  const StampResult result = WriteVersionStamp(run, revision, &failure);
  if (result != StampResult::Ok && run.Files().KeepFailed()) {
    // The stamp goes in through korvel.dat.new and a rename, which the
    // backup must cover first.
    run.Fail("UNABLE TO KEEP KORVEL.DAT IN " + run.Files().KeeperPlace());
    return false;
  }
  switch (result) {
    case StampResult::Ok:
      return true;
    case StampResult::CannotOpen:
      ReportProblem("UNABLE TO OPEN KORVEL.DAT TO WRITE THE VERSION STAMP " + revision,
                    SystemCause(kConfigFileName, failure));
      break;
    case StampResult::WriteFailed:
      ReportProblem("UNABLE TO WRITE THE VERSION STAMP " + revision + " TO KORVEL.DAT",
                    SystemCause(kConfigFileName, failure));
      break;
  }
  run.NoteFailure();
  return false;
}

// `failure`: what the journal's failed operation answered.
void ReportJournalProblem(RunContext& run, const FileResult& failure) {
  const std::string& path = run.Journal().Path();
  run.Fail("UNABLE TO WRITE " + path, FileCause(path, failure));
}

void ReportJournalEraseProblem(RunContext& run, const FileResult& failure) {
  const std::string& path = run.Journal().Path();
  run.Fail("UNABLE TO ERASE " + path, FileCause(path, failure));
}

// Decides, in one place, what becomes of a stage's journal when the stage
// ends short of its stamp: it stays for the next run when the stage recorded
// anything that run would take up, or when what it holds on disk is no longer
// known; otherwise there is nothing to resume and it goes. A stage that wrote
// its stamp erases the journal itself (Finished).
class StageJournalGuard {
 public:
  explicit StageJournalGuard(journal::Journal& journal) : journal_(journal) {}
  StageJournalGuard(const StageJournalGuard&) = delete;
  StageJournalGuard& operator=(const StageJournalGuard&) = delete;
  ~StageJournalGuard() {
    if (finished_) return;
    if (keep_ || journal_.HasRecords()) {
      journal_.Leave();
    } else {
      (void)journal_.Finish();
    }
  }
  // A record could not be written, or the stage committed: the journal stays
  // as it is.
  void Keep() { keep_ = true; }
  void Finished() { finished_ = true; }

 private:
  journal::Journal& journal_;
  bool keep_ = false;
  bool finished_ = false;
};

// Before a stage is stamped: every file it recorded as put in place is still
// there. One that is not fails the stage, which the next run resumes.
bool AllPlacedOrReport(RunContext& run) {
  std::string target, newFile;
  FileResult lookup;
  if (run.Journal().AllPlaced(target, newFile, lookup)) return true;
  if (lookup != kFileOk) {
    run.Fail("UNABLE TO READ " + target, FileCause(target, lookup));
  } else {
    run.Fail("UNABLE TO REPLACE " + target + " WITH " + newFile,
             CauseInWords(target, "it is not the converted file put in its place"));
  }
  return false;
}

// The new files of a stage whose driver swaps them, when the stage stops
// before its commit: the next run converts the stage again, so they only
// hold disk space.
void AbandonNewFiles(const RunContext& run, const Stage& stage) {
  for (const std::string& base : stage.swapped) {
    const std::string target = DataFileName(run.DataPath(), base);
    const std::string newFile = ReplacementName(NewDataFileName(run.DataPath(), base), target);
    if (DataFileExists(newFile)) (void)EraseFile(newFile);
  }
}

}  // namespace

std::optional<LeftFile> LeftToSwap(RunContext& run, const std::string& base) {
  const std::string target = DataFileName(run.DataPath(), base);
  const std::string resolved = ResolveLinks(target);
  const std::string newFile = ReplacementName(NewDataFileName(run.DataPath(), base), target);
  bool exists = false;
  if (const FileResult code = LookUpDataFile(newFile, exists); code != kFileOk) {
    // Taken for one never written, a new file that cannot be looked for would
    // let the stage be stamped with the old file in place.
    run.Fail("UNABLE TO REPLACE " + resolved + " WITH " + newFile, FileCause(newFile, code));
    return LeftFile{newFile, resolved, true};
  }
  if (exists) return LeftFile{newFile, resolved};
  if (!run.Files().NewFileWasMade(newFile)) return std::nullopt;
  run.Fail("UNABLE TO REPLACE " + resolved + " WITH " + newFile,
           CauseInWords(newFile, "the converted file is gone: another process removed it"));
  return LeftFile{newFile, resolved, true};
}

void ReportInterrupt(const Stage& stage, bool began, bool kept, const std::string& journalPath) {
  const std::string signal = InterruptName();
  if (!began) {
    SayError("korvel-upgrade: interrupted by " + signal + " before the conversion of v" + stage.revision +
             " began; running korvel-upgrade again goes on from there.");
  } else if (kept) {
    SayError("korvel-upgrade: interrupted by " + signal + " in the conversion of v" + stage.revision +
             "; any file in hand was abandoned and its new file erased; the files this stage had already "
             "converted are in place and recorded in " + Printable(journalPath) +
             ", so running korvel-upgrade again resumes with the rest.");
  } else {
    SayError("korvel-upgrade: interrupted by " + signal + " in the conversion of v" + stage.revision +
             "; the new files it had written were erased, and running korvel-upgrade again converts this "
             "stage from its start.");
  }
}

StageOutcome RunStage(RunContext& run, const Stage& stage, bool& keptOnStop) {
  if (run.Prefix().DataVersion() != stage.revision) return StageOutcome::NotRun;
  if (Interrupted()) return StageOutcome::Stopped;
  if (!stage.available) {
    run.Fail("THE CONVERSION OF DATA REVISION " + stage.revision + " IS NOT PART OF THIS BUILD");
    return StageOutcome::Failed;
  }
  journal::Journal& journal = run.Journal();
  if (const StepResult begun = journal.Begin(stage.revision, stage.nextRevision); !begun) {
    ReportJournalProblem(run, begun.Failure());
    return StageOutcome::Failed;
  }
  StageJournalGuard guard(journal);
  // Any failure noted from here on fails the stage, whatever failed before it.
  const RunContext::Mark start = run.Now();
  run.Files().ForgetMadeFiles();
  for (const ConversionStep& step : stage.steps) {
    const bool ok = step.run(run);
    if (run.StopRequested() || Interrupted()) {
      if (Interrupted()) AbandonNewFiles(run, stage);
      keptOnStop = journal.HasRecords();
      return StageOutcome::Stopped;
    }
    if (journal.Broken()) {
      // What the journal holds on disk is not known: nothing more is done.
      if (!run.FailedSince(start)) ReportJournalProblem(run, journal.Breakage());
      run.NoteFailure();
      guard.Keep();
      return StageOutcome::Failed;
    }
    if (!ok && stage.resultsDecide) {
      for (const std::string& line : stage.failureLines) SayLine(line);
      run.NoteFailure();
      return StageOutcome::Failed;
    }
  }
  if (run.FailedSince(start)) return StageOutcome::Failed;
  std::vector<std::pair<std::string, std::string>> swaps;
  bool unchanged = true;
  bool unknown = false;
  for (const std::string& base : stage.swapped) {
    const auto swap = LeftToSwap(run, base);
    if (!swap) continue;
    if (swap->gone) {
      unchanged = false;
      continue;
    }
    bool same = false;
    if (const FileResult code = CheckReplacedFile(run.Files(), swap->target, same); code != kFileOk) {
      run.Fail("UNABLE TO REPLACE " + swap->target + " WITH " + swap->newFile, FileCause(swap->target, code));
      unknown = true;
    } else if (!same) {
      // Another process wrote to the old file while it was converted; what it
      // wrote must not be lost, so the stage is run again.
      run.Fail(ChangedFileText(swap->target));
      unchanged = false;
    }
    swaps.emplace_back(swap->newFile, swap->target);
  }
  if (!unchanged || unknown) {
    for (const auto& swap : swaps) (void)EraseFile(swap.first);
    return StageOutcome::Failed;
  }
  if (const StepResult committed = journal.Commit(swaps); !committed) {
    ReportJournalProblem(run, committed.Failure());
    if (journal.Broken()) guard.Keep();
    return StageOutcome::Failed;
  }
  bool allSwapped = true;
  // Committed: the swaps are made even when an interrupt arrives meanwhile,
  // as the journal now says they are due.
  for (const auto& [newFile, target] : swaps) {
    if (run.Files().KeepFailed()) break;  // said once; the next run completes the swaps
    allSwapped = ReplaceDataFile(run, newFile, target, true) && allSwapped;
  }
  allSwapped = allSwapped && !run.Files().KeepFailed();
  // From here the stage stands committed: should a swap or the stamp fail,
  // the journal stays, so the next run completes those replacements first
  // and then writes the stamp.
  guard.Keep();
  if (!allSwapped || !AllPlacedOrReport(run)) return StageOutcome::Failed;
  if (!StampOrReport(run, stage.nextRevision)) return StageOutcome::Failed;
  if (const StepResult finished = journal.Finish(); !finished) {
    // The names the stage put in place may not be on the disk (a flush of
    // their directory failed), and the journal that says what they are must
    // not give way to the next stage's: the run stops here, and the next run
    // completes this stage from its journal.
    ReportJournalEraseProblem(run, finished.Failure());
    return StageOutcome::Failed;
  }
  guard.Finished();
  return StageOutcome::Advanced;
}

bool TakeUpInterruptedRun(RunContext& run, const Chain& chain) {
  journal::Journal& journal = run.Journal();
  const journal::Recovery r = journal.Recover(run.Prefix().DataVersion(), StageFilesIn(chain));
  using Kind = journal::Recovery::Kind;
  switch (r.kind) {
    case Kind::None:
      return true;
    case Kind::Discarded:
      SayLine("An interrupted run left nothing to complete.");
      return true;
    case Kind::Failed:
      Say("Completing an interrupted run : ");
      if (r.problem.kind == Problem::Kind::Failed) {
        ReportProblem(r.problem.text,
                      FileCause(r.problem.path.empty() ? journal.Path() : r.problem.path, r.problem.result));
      } else {
        ReportProblem(r.problem.text);
        // Most often a backup was put back over the files the journal
        // describes: running again alone would meet the same journal.
        SayLine("If a backup was restored over this installation, delete the journal and the new files the");
        SayLine("interrupted run left, then run korvel-upgrade again:");
        SayLine("  " + Printable(journal.Path()));
        for (const std::string& left : LeftoverNewFiles(chain)) SayLine("  " + Printable(left));
      }
      run.NoteFailure();
      return false;
    case Kind::Resumable:
      SayLine("Resuming the interrupted conversion of v" + r.revision + " : " +
              std::to_string(r.done + r.replaced) + " file(s) already converted");
      return true;
    case Kind::Completed:
      Say("Completing the interrupted conversion of v" + r.revision + " : ");
      if (!AllPlacedOrReport(run) || !StampOrReport(run, r.next)) return false;
      if (const StepResult finished = journal.Finish(); !finished) {
        ReportJournalEraseProblem(run, finished.Failure());
        return false;
      }
      SayLine("DONE");
      return true;
  }
  return true;
}

}  // namespace korvel
