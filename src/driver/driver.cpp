#include "driver/driver.h"

#include "driver/check.h"
#include "driver/config.h"
#include "driver/installation.h"
#include "driver/privileges.h"
#include "driver/stage_files.h"
#include "support/console.h"
#include "support/file_ops.h"
#include "support/journal.h"
#include "support/run_lock.h"
#include "support/strings.h"

namespace korvel {
namespace {

void WriteBanner() {
  SayLine("");
  SayLine(kProductName);
  SayLine("Converts the data files of a Korvel BBS installation to the current revision.");
  SayLine("");
}

void WriteUsage() {
  SayLine(kProductName);
  SayLine("");
  SayLine("Usage: korvel-upgrade [PASSWORD | --check | --help | --version]");
  SayLine("");
  SayLine("Run it from the root directory of the BBS, where korvel.dat lies, after");
  SayLine("installing new program files. It converts the data files from the installed");
  SayLine("revision up to " + std::string(LatestRevision) + ".");
  SayLine("");
  SayLine("  (no argument)  convert the data files from the installed revision");
  SayLine("  PASSWORD       on a current installation, hash any password text left in");
  SayLine("                 users.dat (any letter case)");
  SayLine("  --check        look at every file a run would touch and say whether the");
  SayLine("                 run would go through; nothing is written");
  SayLine("  --help, -h     show this text and exit");
  SayLine("  --version      show the version and exit");
  SayLine("");
  SayLine("Exit status: 0 the run succeeded or there was nothing to do (--check: a run");
  SayLine("               would go through);");
  SayLine("             1 korvel.dat cannot be opened or read, or is too short;");
  SayLine("             2 a conversion, a file replacement or a stamp write failed, or the");
  SayLine("               run stopped (--check: a run would not go through).");
  SayLine("");
  SayLine("Back up the whole installation before a run. See korvel-upgrade(1).");
}

void WriteClosingLines() {
  SayLine("");
  SayLine("Complete!");
  SayLine("");
  SayLine("NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform");
  SayLine("      additional steps depending on the version you are upgrading from.");
}

bool StampOrReport(const std::string& revision) {
  switch (WriteVersionStamp(revision)) {
    case StampResult::Ok:
      return true;
    case StampResult::CannotOpen:
      ReportProblem("UNABLE TO OPEN KORVEL.DAT TO WRITE THE VERSION STAMP " + revision);
      break;
    case StampResult::WriteFailed:
      ReportProblem("UNABLE TO WRITE THE VERSION STAMP " + revision + " TO KORVEL.DAT");
      break;
  }
  NoteFailure();
  return false;
}

void ReportJournalProblem() {
  ReportProblem("UNABLE TO WRITE " + journal::JournalPath());
  NoteFailure();
}

// Leaves the journal for the next run when the stage recorded anything it
// would have to take up; otherwise there is nothing to resume.
void LeaveOrDrop() {
  if (journal::HasRecords()) {
    journal::Leave();
  } else {
    (void)journal::Finish();
  }
}

enum class StageOutcome { NotRun, Advanced, Failed, Stopped };

// Runs one stage under the journal: its conversions, then the swap of the new
// files it left beside the old ones (a conversion that found no old file
// wrote no new one), the stamp, and the end of the journal. A stage in which
// a conversion failed, or reported a failure of its own, swaps nothing and
// writes no stamp; what it already put in place is in the journal, so the
// next run resumes it without converting a file twice.
StageOutcome RunStage(const Stage& stage) {
  if (Config().DataVersion() != stage.revision) return StageOutcome::NotRun;
  if (!stage.available) {
    ReportProblem("THE CONVERSION OF DATA REVISION " + stage.revision +
                  " IS NOT PART OF THIS BUILD");
    NoteFailure();
    return StageOutcome::Failed;
  }
  if (!journal::Begin(stage.revision, stage.nextRevision)) {
    ReportJournalProblem();
    return StageOutcome::Failed;
  }
  // Any failure noted from here on fails the stage, whatever failed before it.
  const int failuresBefore = Run().failures;
  for (const ConversionStep& step : stage.steps) {
    const bool ok = step.run();
    if (Run().stopRequested || Interrupted()) {
      LeaveOrDrop();
      return StageOutcome::Stopped;
    }
    if (journal::Broken()) {
      // What the journal holds on disk is not known: nothing more is done.
      if (Run().failures == failuresBefore) ReportJournalProblem();
      NoteFailure();
      journal::Leave();
      return StageOutcome::Failed;
    }
    if (!ok && stage.resultsDecide) {
      for (const std::string& line : stage.failureLines) SayLine(line);
      NoteFailure();
      LeaveOrDrop();
      return StageOutcome::Failed;
    }
  }
  if (Run().failures != failuresBefore) {
    LeaveOrDrop();
    return StageOutcome::Failed;
  }
  std::vector<std::pair<std::string, std::string>> swaps;
  bool unchanged = true;
  for (const std::string& base : stage.swapped) {
    // A data file that is a symbolic link was converted beside its target.
    const std::string target = DataPath() + base + ".dat";
    const std::string newFile = ReplacementName(DataPath() + base + ".new", target);
    if (!DataFileExists(newFile)) continue;
    if (!ReplacedFileUnchanged(target)) {
      // Another process wrote to the old file while it was converted; what it
      // wrote must not be lost, so the stage is run again.
      ReportProblem(ChangedFileText(ResolveLinks(target)));
      NoteFailure();
      unchanged = false;
    }
    swaps.emplace_back(newFile, ResolveLinks(target));
  }
  if (!unchanged) {
    for (const auto& swap : swaps) (void)EraseFile(swap.first);
    LeaveOrDrop();
    return StageOutcome::Failed;
  }
  if (!journal::Commit(swaps)) {
    ReportJournalProblem();
    if (journal::Broken()) {
      journal::Leave();
    } else {
      LeaveOrDrop();
    }
    return StageOutcome::Failed;
  }
  bool allSwapped = true;
  for (const auto& [newFile, target] : swaps) allSwapped = ReplaceDataFile(newFile, target) && allSwapped;
  if (!allSwapped) {
    // The stage stands committed but for the files named above; the journal
    // stays, so the next run tries those replacements again first and then
    // writes the stamp.
    journal::Leave();
    return StageOutcome::Failed;
  }
  if (!StampOrReport(stage.nextRevision)) {
    journal::Leave();
    return StageOutcome::Failed;
  }
  if (!journal::Finish()) {
    ReportProblem("UNABLE TO ERASE " + journal::JournalPath());
    NoteFailure();
  }
  return StageOutcome::Advanced;
}

// Takes up the journal of an interrupted run, on a line of its own. False when
// it cannot be taken up; then nothing may be converted.
bool TakeUpInterruptedRun() {
  const journal::Recovery r = journal::Recover(Config().DataVersion(), StageFilesOf);
  using Kind = journal::Recovery::Kind;
  switch (r.kind) {
    case Kind::None:
      return true;
    case Kind::Discarded:
      SayLine("An interrupted run left nothing to complete.");
      return true;
    case Kind::Failed:
      SayLine("Completing an interrupted run : " + r.problem);
      NoteFailure();
      return false;
    case Kind::Resumable:
      SayLine("Resuming the interrupted conversion of v" + r.revision + " : " +
              std::to_string(r.done + r.replaced) + " file(s) already converted");
      return true;
    case Kind::Completed:
      Say("Completing the interrupted conversion of v" + r.revision + " : ");
      if (!StampOrReport(r.next)) return false;
      if (!journal::Finish()) {
        ReportProblem("UNABLE TO ERASE " + journal::JournalPath());
        NoteFailure();
        return false;
      }
      SayLine("DONE");
      return true;
  }
  return true;
}

int ExitStatus() { return Run().failed ? kExitFailed : kExitOk; }

}  // namespace

bool LoadConfigPrefix() {
  switch (ReadConfigPrefix()) {
    case ConfigReadResult::Ok:
      return true;
    case ConfigReadResult::CannotOpen:
      SayLine("Error opening KORVEL.DAT run this in root Korvel directory");
      return false;
    case ConfigReadResult::TooShort:
      SayLine("Error reading KORVEL.DAT: the file is shorter than its " +
              std::to_string(kConfigPrefixSize) + "-byte header; nothing was converted");
      return false;
    case ConfigReadResult::ReadFailed:
      SayLine("Error reading KORVEL.DAT: the file cannot be read; nothing was converted");
      return false;
    case ConfigReadResult::NulInDataPath:
      SayLine("Error in KORVEL.DAT: its DataPath holds a NUL byte, which no path can; nothing was converted");
      return false;
    case ConfigReadResult::NulInRootPath:
      SayLine("Error in KORVEL.DAT: its RootPath holds a NUL byte, which no path can; nothing was converted");
      return false;
  }
  return false;
}

void WriteVersionLines() {
  SayLine("Current data file version.....: v" + Config().DataVersion());
  SayLine("Latest data file revision is..: v" + std::string(LatestRevision));
}

int RunUpgrade(const std::vector<std::string>& args, const Chain& chain,
               const PasswordMode& passwordMode) {
  Run() = RunState{};
  const std::string first = args.empty() ? std::string() : args.front();
  if (first == "--help" || first == "-h") {
    WriteUsage();
    return kExitOk;
  }
  if (first == "--check") return RunCheck();
  if (first == "--version") {
    SayLine(kProductName);
    return kExitOk;
  }

  WriteBanner();
  if (!TakeOnOwnerOfConfig()) return kExitNoConfig;
  if (!LoadConfigPrefix()) return kExitNoConfig;
  const std::string refusal = InstallationRefusal();
  if (!refusal.empty()) {
    SayLine(refusal);
    return kExitNoConfig;
  }
  RunLock lock;
  switch (lock.Take(DataPath(), true)) {
    case RunLock::Result::Taken:
      break;
    case RunLock::Result::Held:
      SayLine(LockHeldText(lock.HolderPid()));
      return kExitNoConfig;
    case RunLock::Result::Failed:
      SayLine("Error: the data directory " + (DataPath().empty() ? std::string(".") : DataPath()) +
              " cannot be opened to lock it; nothing was converted");
      return kExitNoConfig;
  }
  journal::SetDirectory(DataPath());
  WriteVersionLines();
  SayLine("");
  if (!TakeUpInterruptedRun()) return ExitStatus();

  const bool current = Config().DataVersion() == LatestRevision;
  if (current && UpperCaseString(first) == "PASSWORD") {
    if (passwordMode.run()) {
      const std::string target = DataPath() + passwordMode.swapped + ".dat";
      const std::string newFile = ReplacementName(DataPath() + passwordMode.swapped + ".new", target);
      if (DataFileExists(newFile)) (void)ReplaceDataFile(newFile, target);
    } else {
      NoteFailure();
    }
    return ExitStatus();
  }
  if (current) {
    SayLine("No actions to take, your data files are up to date");
    return kExitOk;
  }

  for (const Stage& stage : chain) {
    const StageOutcome outcome = RunStage(stage);
    if (outcome == StageOutcome::Stopped) {
      NoteFailure();
      if (Interrupted()) {
        if (LineOpen()) SayLine("");
        SayError("korvel-upgrade: interrupted; the files converted so far are kept. Run korvel-upgrade again "
                 "to resume.");
      }
      return ExitStatus();
    }
    if (outcome == StageOutcome::Failed) break;
  }
  WriteClosingLines();
  return ExitStatus();
}

}  // namespace korvel
