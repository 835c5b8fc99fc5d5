#include "driver/driver.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "convert/file_names.h"
#include "convert/replacement.h"
#include "driver/check.h"
#include "driver/config.h"
#include "driver/installation.h"
#include "driver/ownership.h"
#include "driver/privileges.h"
#include "driver/stage_files.h"
#include "support/console.h"
#include "support/file_ops.h"
#include "support/held_dirs.h"
#include "support/journal.h"
#include "support/record_file.h"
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
  for (const std::string& line : UsageLines()) SayLine(line);
}

// The closing note. "Complete!" only for a run that ends with status 0; any
// other end says plainly that the upgrade is not done and how it goes on.
void WriteClosingLines(bool complete) {
  SayLine("");
  SayLine(complete ? "Complete!"
                   : "NOT complete. Mend the cause named above and run korvel-upgrade again to resume.");
  SayLine("");
  SayLine("NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform");
  SayLine("      additional steps depending on the version you are upgrading from.");
}

bool StampOrReport(const std::string& revision) {
  switch (WriteVersionStamp(revision)) {
    case StampResult::Ok:
      return true;
    case StampResult::CannotOpen:
      ReportProblem("UNABLE TO OPEN KORVEL.DAT TO WRITE THE VERSION STAMP " + revision,
                    LastCause(kConfigFileName));
      break;
    case StampResult::WriteFailed:
      ReportProblem("UNABLE TO WRITE THE VERSION STAMP " + revision + " TO KORVEL.DAT",
                    LastCause(kConfigFileName));
      break;
  }
  NoteFailure();
  return false;
}

void ReportJournalProblem() {
  ReportProblem("UNABLE TO WRITE " + journal::JournalPath(), LastCause(journal::JournalPath()));
  NoteFailure();
}

void ReportJournalEraseProblem() {
  ReportProblem("UNABLE TO ERASE " + journal::JournalPath(), LastCause(journal::JournalPath()));
  NoteFailure();
}

// Decides, in one place, what becomes of a stage's journal when the stage
// ends short of its stamp: it stays for the next run when the stage recorded
// anything that run would take up, or when what it holds on disk is no longer
// known; otherwise there is nothing to resume and it goes. A stage that wrote
// its stamp erases the journal itself (Finished).
class StageJournalGuard {
 public:
  StageJournalGuard() = default;
  StageJournalGuard(const StageJournalGuard&) = delete;
  StageJournalGuard& operator=(const StageJournalGuard&) = delete;
  ~StageJournalGuard() {
    if (finished_) return;
    if (keep_ || journal::HasRecords()) {
      journal::Leave();
    } else {
      (void)journal::Finish();
    }
  }
  // A record could not be written, or the stage committed: the journal stays
  // as it is.
  void Keep() { keep_ = true; }
  void Finished() { finished_ = true; }

 private:
  bool keep_ = false;
  bool finished_ = false;
};

// The new file a conversion left for the data file `base` and the file it
// is to replace (beside the target, when the data file is a symbolic link);
// nothing when the conversion wrote none (it found no old file). A new file
// the conversion made that is gone now was removed by another process: that
// is reported, marks the run as failed and gives nothing to swap.
struct LeftFile {
  std::string newFile;
  std::string target;
  bool gone = false;
};
std::optional<LeftFile> LeftToSwap(const std::string& base) {
  const std::string target = DataFileName(DataPath(), base);
  const std::string resolved = ResolveLinks(target);
  const std::string newFile = ReplacementName(NewDataFileName(DataPath(), base), target);
  if (DataFileExists(newFile)) return LeftFile{newFile, resolved};
  if (!NewFileWasMade(newFile)) return std::nullopt;
  ReportProblem("UNABLE TO REPLACE " + resolved + " WITH " + newFile,
                CauseInWords(newFile, "the converted file is gone: another process removed it"));
  NoteFailure();
  return LeftFile{newFile, resolved, true};
}

// Before a stage is stamped: every file it recorded as put in place is still
// there. One that is not fails the stage, which the next run resumes.
bool AllPlacedOrReport() {
  std::string target, newFile;
  if (journal::AllPlaced(target, newFile)) return true;
  ReportProblem("UNABLE TO REPLACE " + target + " WITH " + newFile,
                CauseInWords(target, "it is not the converted file put in its place"));
  NoteFailure();
  return false;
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
  StageJournalGuard guard;
  // Any failure noted from here on fails the stage, whatever failed before it.
  const int failuresBefore = Run().failures;
  ForgetMadeFiles();
  for (const ConversionStep& step : stage.steps) {
    const bool ok = step.run();
    if (Run().stopRequested || Interrupted()) return StageOutcome::Stopped;
    if (journal::Broken()) {
      // What the journal holds on disk is not known: nothing more is done.
      if (Run().failures == failuresBefore) ReportJournalProblem();
      NoteFailure();
      guard.Keep();
      return StageOutcome::Failed;
    }
    if (!ok && stage.resultsDecide) {
      for (const std::string& line : stage.failureLines) SayLine(line);
      NoteFailure();
      return StageOutcome::Failed;
    }
  }
  if (Run().failures != failuresBefore) return StageOutcome::Failed;
  std::vector<std::pair<std::string, std::string>> swaps;
  bool unchanged = true;
  for (const std::string& base : stage.swapped) {
    const auto swap = LeftToSwap(base);
    if (!swap) continue;
    if (swap->gone) {
      unchanged = false;
      continue;
    }
    if (!ReplacedFileUnchanged(swap->target)) {
      // Another process wrote to the old file while it was converted; what it
      // wrote must not be lost, so the stage is run again.
      ReportProblem(ChangedFileText(swap->target));
      NoteFailure();
      unchanged = false;
    }
    swaps.emplace_back(swap->newFile, swap->target);
  }
  if (!unchanged) {
    for (const auto& swap : swaps) (void)EraseFile(swap.first);
    return StageOutcome::Failed;
  }
  if (!journal::Commit(swaps)) {
    ReportJournalProblem();
    if (journal::Broken()) guard.Keep();
    return StageOutcome::Failed;
  }
  bool allSwapped = true;
  for (const auto& [newFile, target] : swaps) allSwapped = ReplaceDataFile(newFile, target) && allSwapped;
  // From here the stage stands committed: should a swap or the stamp fail,
  // the journal stays, so the next run completes those replacements first
  // and then writes the stamp.
  guard.Keep();
  if (!allSwapped || !AllPlacedOrReport()) return StageOutcome::Failed;
  if (!StampOrReport(stage.nextRevision)) return StageOutcome::Failed;
  guard.Finished();
  if (!journal::Finish()) ReportJournalEraseProblem();
  return StageOutcome::Advanced;
}

// Takes up the journal of an interrupted run, on a line of its own. False when
// it cannot be taken up; then nothing may be converted.
bool TakeUpInterruptedRun(const Chain& chain) {
  const journal::Recovery r = journal::Recover(Config().DataVersion(), StageFilesIn(chain));
  using Kind = journal::Recovery::Kind;
  switch (r.kind) {
    case Kind::None:
      return true;
    case Kind::Discarded:
      SayLine("An interrupted run left nothing to complete.");
      return true;
    case Kind::Failed:
      Say("Completing an interrupted run : ");
      if (r.problem.starts_with("UNABLE")) {
        ReportProblem(r.problem, LastCause(journal::JournalPath()));
      } else {
        ReportProblem(r.problem);
      }
      NoteFailure();
      return false;
    case Kind::Resumable:
      SayLine("Resuming the interrupted conversion of v" + r.revision + " : " +
              std::to_string(r.done + r.replaced) + " file(s) already converted");
      return true;
    case Kind::Completed:
      Say("Completing the interrupted conversion of v" + r.revision + " : ");
      if (!AllPlacedOrReport() || !StampOrReport(r.next)) return false;
      if (!journal::Finish()) {
        ReportJournalEraseProblem();
        return false;
      }
      SayLine("DONE");
      return true;
  }
  return true;
}

int ExitStatus() { return Run().failed ? kExitFailed : kExitOk; }

// The run itself, after the arguments were taken.
int Upgrade(const Arguments& arguments, const Chain& chain, const PasswordMode& passwordMode) {
  WriteBanner();
  if (!TakeOnOwnerOfConfig()) return kExitNoConfig;
  if (!LoadConfigPrefix()) return kExitNoConfig;
  RunLock lock;
  if (const std::optional<Refusal> refusal = RefusalAtStart(lock, true)) {
    Report(*refusal);
    return refusal->status;
  }
  HoldRunDirectories();
  journal::SetPath(JournalName(DataPath()));
  journal::SetLatestRevision(LatestRevision);
  WriteVersionLines();
  SayLine("");
  if (!TakeUpInterruptedRun(chain)) {
    WriteClosingLines(false);
    return ExitStatus();
  }
  if (const std::optional<Refusal> refusal = RefusalOfRevision(chain, Config().DataVersion())) {
    Report(*refusal);
    NoteFailure();
    WriteClosingLines(false);
    return ExitStatus();
  }

  const bool current = Config().DataVersion() == LatestRevision;
  if (current && arguments.password) {
    ForgetMadeFiles();
    if (passwordMode.run()) {
      const auto swap = LeftToSwap(passwordMode.swapped);
      if (swap && !swap->gone) (void)ReplaceDataFile(swap->newFile, swap->target);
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
    }
    if (outcome == StageOutcome::Failed || outcome == StageOutcome::Stopped) break;
  }
  WriteClosingLines(!Run().failed);
  return ExitStatus();
}

}  // namespace

Arguments ParseArguments(const std::vector<std::string>& args) {
  Arguments a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i == 0) {
      if (arg == "--check") {
        a.mode = Arguments::Mode::Check;
        continue;
      }
      if (arg == "--help" || arg == "-h") {
        a.mode = Arguments::Mode::Help;
        continue;
      }
      if (arg == "--version") {
        a.mode = Arguments::Mode::Version;
        continue;
      }
      a.password = UpperCaseString(arg) == "PASSWORD";
    }
    if (arg.starts_with("-")) {
      a.refused = arg;
      return a;
    }
  }
  return a;
}

std::vector<std::string> UsageLines() {
  return {
      kProductName,
      "",
      "Usage: korvel-upgrade [PASSWORD | --check | --help | --version]",
      "",
      "Run it from the root directory of the BBS, where korvel.dat lies, after",
      "installing new program files. It converts the data files from the installed",
      "revision up to " + std::string(LatestRevision) + ".",
      "",
      "  (no argument)  convert the data files from the installed revision",
      "  PASSWORD       on a current installation, hash any password text left in",
      "                 users.dat (any letter case)",
      "  --check        open every file a run would touch, as the run would, and say",
      "                 whether the run would go through; nothing is written. Its",
      "                 exit status is the one the run would end with.",
      "  --help, -h     show this text and exit",
      "  --version      show the version and exit",
      "",
      "Only the first argument counts. Any argument that begins with '-' other than",
      "these first arguments is refused before anything is read (exit status 1).",
      "",
      "Exit status: 0 the run succeeded or there was nothing to do; the last lines",
      "               say \"Complete!\" (--check: a run would go through);",
      "             1 refused at the start: a wrong argument, or korvel.dat cannot",
      "               be opened or read, or is too short; nothing was read or written;",
      "             2 the upgrade is not complete: a conversion, a file replacement or",
      "               a stamp write failed, the run stopped, or the data revision is",
      "               not one this updater converts; the last lines say \"NOT",
      "               complete\" and the error lines name the cause (--check: a run",
      "               would not go through).",
      "",
      "Error lines name the file in upper case on standard output; its full path and",
      "the system's reason follow on standard error. A run after mending the cause",
      "resumes the upgrade where it stopped.",
      "",
      "Back up the whole installation before a run. See korvel-upgrade(1).",
  };
}

bool LoadConfigPrefix() {
  const ConfigReadResult result = ReadConfigPrefix();
  const int err = LastSystemError();
  switch (result) {
    case ConfigReadResult::Ok:
      return true;
    case ConfigReadResult::CannotOpen:
      SayLine("Error opening KORVEL.DAT run this in root Korvel directory");
      if (err == ENOENT) {
        ReportCause(CauseInWords(".", "there is no korvel.dat in this directory"));
      } else {
        ReportCause(LastCause(kConfigFileName));
      }
      return false;
    case ConfigReadResult::TooShort:
      SayLine("Error reading KORVEL.DAT: the file is shorter than its " +
              std::to_string(kConfigPrefixSize) + "-byte header; nothing was converted");
      ReportCause(CauseInWords(kConfigFileName, "shorter than " + std::to_string(kConfigPrefixSize) + " bytes"));
      return false;
    case ConfigReadResult::ReadFailed:
      SayLine("Error reading KORVEL.DAT: the file cannot be read; nothing was converted");
      ReportCause(LastCause(kConfigFileName));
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
  SayLine("Current data file version.....: v" + Printable(Config().DataVersion()));
  SayLine("Latest data file revision is..: v" + std::string(LatestRevision));
}

std::optional<Refusal> RefusalAtStart(RunLock& lock, bool exclusive) {
  const std::string refusal = InstallationRefusal();
  if (!refusal.empty()) return Refusal{kExitNoConfig, refusal, std::nullopt};
  // The lock is on the directory that holds the data files: a DataPath may be
  // a prefix of their names ("data/bbs_") rather than a directory.
  const std::string holder = DirectoryPart(DataPath());
  const std::string dir = holder.empty() ? std::string(".") : holder;
  const RunLock::Result taken = lock.Take(holder, exclusive);
  const int err = errno;
  switch (taken) {
    case RunLock::Result::Taken:
      break;
    case RunLock::Result::Held:
      return Refusal{kExitNoConfig, LockHeldText(lock.HolderPid()), std::nullopt};
    case RunLock::Result::Failed:
      return Refusal{kExitNoConfig,
                     "Error: the data directory " + Printable(dir) + " cannot be opened to lock it; nothing was converted",
                     CauseInWords(dir, std::strerror(err))};
  }
  // Under the lock, so that mbases.dat is read as the run will find it.
  if (const std::optional<NameRefusal> unsafe = RootRunRefusal(Config().DataVersion())) {
    return Refusal{kExitNoConfig, unsafe->line, unsafe->cause};
  }
  if (const std::optional<NameRefusal> other = OtherInstallationRefusal(Config().DataVersion())) {
    return Refusal{kExitNoConfig, other->line, other->cause};
  }
  return std::nullopt;
}

void HoldRunDirectories() {
  (void)HoldDirectory("");
  const std::string root = RootPath();
  if (!root.empty() && root.front() == '/') (void)HoldDirectoryAlias(root.back() == '/' ? root : root + "/", "");
  (void)HoldDirectory(DirectoryPart(DataPath()));
  // The base directories, as the stages still to run name them. Not more
  // than a share of the descriptors a process may have: past that, a base
  // directory is named through the directories above.
  constexpr int kMostHeld = 256;
  int held = 0;
  for (const BaseFiles& base : BaseFilesFrom(Config().DataVersion())) {
    const Dir* covering = HeldDirectoryOf(base.directory);
    if (covering != nullptr && covering->display == base.directory) continue;
    if (held < kMostHeld && HoldDirectory(base.directory)) ++held;
  }
}

bool KnownRevision(const Chain& chain, const std::string& stamp) {
  if (stamp == LatestRevision) return true;
  for (const Stage& stage : chain) {
    if (stage.revision == stamp) return true;
  }
  return false;
}

std::optional<Refusal> RefusalOfRevision(const Chain& chain, const std::string& stamp) {
  if (KnownRevision(chain, stamp)) return std::nullopt;
  return Refusal{kExitFailed,
                 "The data revision v" + Printable(stamp) +
                     " is not one this updater converts; no data file was changed.",
                 CauseInWords(kConfigFileName, "the stamp matches none of the revisions " + [&] {
                   std::string all;
                   for (const Stage& stage : chain) all += stage.revision + ", ";
                   return all + LatestRevision;
                 }())};
}

void Report(const Refusal& refusal) {
  if (refusal.cause) {
    ReportProblem(refusal.line, *refusal.cause);
  } else {
    ReportProblem(refusal.line);
  }
}

int RunUpgrade(const std::vector<std::string>& args, const Chain& chain,
               const PasswordMode& passwordMode) {
  Run() = RunState{};
  const Arguments arguments = ParseArguments(args);
  if (!arguments.refused.empty()) {
    SayError("korvel-upgrade: unknown option " + Printable(arguments.refused));
    SayError("");
    for (const std::string& line : UsageLines()) SayError(line);
    return kExitNoConfig;
  }
  switch (arguments.mode) {
    case Arguments::Mode::Help:
      WriteUsage();
      return kExitOk;
    case Arguments::Mode::Version:
      SayLine(kProductName);
      return kExitOk;
    case Arguments::Mode::Check:
      return RunCheck(chain);
    case Arguments::Mode::Upgrade:
      break;
  }
  const int status = Upgrade(arguments, chain, passwordMode);
  ReleaseDirectories();
  FlushCauses();
  return status;
}

}  // namespace korvel
