#include "driver/driver.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "convert/file_names.h"
#include "convert/replacement.h"
#include "driver/backup.h"
#include "driver/check.h"
#include "driver/config.h"
#include "driver/installation.h"
#include "driver/ownership.h"
#include "driver/privileges.h"
#include "driver/restore.h"
#include "driver/stage_files.h"
#include "driver/version.h"
#include "support/console.h"
#include "support/file_ops.h"
#include "support/held_dirs.h"
#include "support/record_file.h"
#include "support/strings.h"
#include "support/sys.h"

namespace korvel {
namespace {

// "user N (name)", or "user N" for a number without an account entry.
std::string AccountText(uid_t uid) {
  std::string text = "user " + std::to_string(uid);
  if (const passwd* account = ::getpwuid(uid); account != nullptr) text += " (" + Printable(account->pw_name) + ")";
  return text;
}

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
// other end says plainly that the upgrade is not done, why when it was an
// interrupt, and how it goes on.
void WriteClosingLines(bool complete) {
  SayLine("");
  if (complete) {
    SayLine("Complete!");
  } else if (Interrupted()) {
    SayLine("NOT complete: the run was interrupted. Run korvel-upgrade again to resume.");
  } else {
    SayLine("NOT complete. Mend the cause named above and run korvel-upgrade again to resume.");
  }
  SayLine("");
  SayLine("NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform");
  SayLine("      additional steps depending on the version you are upgrading from.");
}

bool StampOrReport(RunContext& run, const std::string& revision) {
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
  run.NoteFailure();
  return false;
}

void ReportJournalProblem(RunContext& run) {
  const std::string& path = run.Journal().Path();
  run.Fail("UNABLE TO WRITE " + path, LastCause(path));
}

void ReportJournalEraseProblem(RunContext& run) {
  const std::string& path = run.Journal().Path();
  run.Fail("UNABLE TO ERASE " + path, LastCause(path));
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

// The new file a conversion left for the data file `base` and the file it
// is to replace (beside the target, when the data file is a symbolic link);
// nothing when the conversion wrote none (it found no old file). A new file
// the conversion made that is gone now was removed by another process: that
// is reported, marks the run as failed and gives nothing to swap; so is one
// that cannot be looked for.
struct LeftFile {
  std::string newFile;
  std::string target;
  bool gone = false;
};
std::optional<LeftFile> LeftToSwap(RunContext& run, const std::string& base) {
  const std::string target = DataFileName(DataPath(), base);
  const std::string resolved = ResolveLinks(target);
  const std::string newFile = ReplacementName(NewDataFileName(DataPath(), base), target);
  bool exists = false;
  if (const int code = LookUpDataFile(newFile, exists); code != kFileOk) {
    // Taken for one never written, a new file that cannot be looked for would
    // let the stage be stamped with the old file in place.
    run.Fail("UNABLE TO REPLACE " + resolved + " WITH " + newFile, FileCause(newFile, code));
    return LeftFile{newFile, resolved, true};
  }
  if (exists) return LeftFile{newFile, resolved};
  if (!NewFileWasMade(newFile)) return std::nullopt;
  run.Fail("UNABLE TO REPLACE " + resolved + " WITH " + newFile,
           CauseInWords(newFile, "the converted file is gone: another process removed it"));
  return LeftFile{newFile, resolved, true};
}

// Before a stage is stamped: every file it recorded as put in place is still
// there. One that is not fails the stage, which the next run resumes.
bool AllPlacedOrReport(RunContext& run) {
  std::string target, newFile;
  if (run.Journal().AllPlaced(target, newFile)) return true;
  run.Fail("UNABLE TO REPLACE " + target + " WITH " + newFile,
           CauseInWords(target, "it is not the converted file put in its place"));
  return false;
}

// The new files of a stage whose driver swaps them, when the stage stops
// before its commit: the next run converts the stage again, so they only
// hold disk space.
void AbandonNewFiles(const Stage& stage) {
  for (const std::string& base : stage.swapped) {
    const std::string target = DataFileName(DataPath(), base);
    const std::string newFile = ReplacementName(NewDataFileName(DataPath(), base), target);
    if (DataFileExists(newFile)) (void)EraseFile(newFile);
  }
}

enum class StageOutcome { NotRun, Advanced, Failed, Stopped };

// What standard error says of an interrupt that stopped the stage of
// `revision` (`began`: after its first conversion had started; `kept`: the
// stage had put files in place that its journal keeps).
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

// Runs one stage under the journal: its conversions, then the swap of the new
// files it left beside the old ones (a conversion that found no old file
// wrote no new one), the stamp, and the end of the journal. A stage in which
// a conversion failed, or reported a failure of its own, swaps nothing and
// writes no stamp; what it already put in place is in the journal, so the
// next run resumes it without converting a file twice.
// `keptOnStop` says, for a stage that stopped, whether its journal keeps files
// it had put in place.
StageOutcome RunStage(RunContext& run, const Stage& stage, bool& keptOnStop) {
  if (Config().DataVersion() != stage.revision) return StageOutcome::NotRun;
  if (Interrupted()) return StageOutcome::Stopped;
  if (!stage.available) {
    run.Fail("THE CONVERSION OF DATA REVISION " + stage.revision + " IS NOT PART OF THIS BUILD");
    return StageOutcome::Failed;
  }
  journal::Journal& journal = run.Journal();
  if (!journal.Begin(stage.revision, stage.nextRevision)) {
    ReportJournalProblem(run);
    return StageOutcome::Failed;
  }
  StageJournalGuard guard(journal);
  // Any failure noted from here on fails the stage, whatever failed before it.
  const RunContext::Mark start = run.Now();
  ForgetMadeFiles();
  for (const ConversionStep& step : stage.steps) {
    const bool ok = step.run(run);
    if (run.StopRequested() || Interrupted()) {
      if (Interrupted()) AbandonNewFiles(stage);
      keptOnStop = journal.HasRecords();
      return StageOutcome::Stopped;
    }
    if (journal.Broken()) {
      // What the journal holds on disk is not known: nothing more is done.
      if (!run.FailedSince(start)) ReportJournalProblem(run);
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
    if (const int code = CheckReplacedFile(swap->target, same); code != kFileOk) {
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
  if (!journal.Commit(swaps)) {
    ReportJournalProblem(run);
    if (journal.Broken()) guard.Keep();
    return StageOutcome::Failed;
  }
  bool allSwapped = true;
  // Committed: the swaps are made even when an interrupt arrives meanwhile,
  // as the journal now says they are due.
  for (const auto& [newFile, target] : swaps) allSwapped = ReplaceDataFile(run, newFile, target, true) && allSwapped;
  // From here the stage stands committed: should a swap or the stamp fail,
  // the journal stays, so the next run completes those replacements first
  // and then writes the stamp.
  guard.Keep();
  if (!allSwapped || !AllPlacedOrReport(run)) return StageOutcome::Failed;
  if (!StampOrReport(run, stage.nextRevision)) return StageOutcome::Failed;
  if (!journal.Finish()) {
    // The names the stage put in place may not be on the disk (a flush of
    // their directory failed), and the journal that says what they are must
    // not give way to the next stage's: the run stops here, and the next run
    // completes this stage from its journal.
    ReportJournalEraseProblem(run);
    return StageOutcome::Failed;
  }
  guard.Finished();
  return StageOutcome::Advanced;
}

// Takes up the journal of an interrupted run, on a line of its own. False when
// it cannot be taken up; then nothing may be converted.
bool TakeUpInterruptedRun(RunContext& run, const Chain& chain) {
  journal::Journal& journal = run.Journal();
  const journal::Recovery r = journal.Recover(Config().DataVersion(), StageFilesIn(chain));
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
        ReportProblem(r.problem, LastCause(journal.Path()));
      } else {
        ReportProblem(r.problem);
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
      if (!journal.Finish()) {
        ReportJournalEraseProblem(run);
        return false;
      }
      SayLine("DONE");
      return true;
  }
  return true;
}

int ExitStatus(const RunContext& run) { return run.Failed() ? kExitFailed : kExitOk; }

// The run itself, after the arguments were taken.
int Upgrade(const Arguments& arguments, const Chain& chain, const PasswordMode& passwordMode) {
  WriteBanner();
  if (!TakeOnOwnerOfConfig()) return kExitNoConfig;
  if (!LoadConfigPrefix()) return kExitNoConfig;
  RunLock lock;
  if (const std::optional<Refusal> refusal = RefusalAtStart(lock, true, chain)) {
    Report(*refusal);
    return refusal->status;
  }
  HoldRunDirectories(chain);
  // The run's journal and what the run hands down to its stages.
  journal::Journal journal({JournalName(DataPath()), LatestRevision});
  RunContext run(journal);
  if (const std::optional<Refusal> refusal = backup::Begin(arguments.backup, journal)) {
    Report(*refusal);
    return refusal->status;
  }
  WriteVersionLines();
  SayLine("");
  if (!TakeUpInterruptedRun(run, chain)) {
    backup::End(false);
    WriteClosingLines(false);
    return ExitStatus(run);
  }
  if (const std::optional<Refusal> refusal = RefusalOfRevision(chain, Config().DataVersion())) {
    Report(*refusal);
    run.NoteFailure();
    backup::End(false);
    WriteClosingLines(false);
    return ExitStatus(run);
  }

  const bool current = Config().DataVersion() == LatestRevision;
  if (current && arguments.password) {
    ForgetMadeFiles();
    if (passwordMode.run(run)) {
      const auto swap = LeftToSwap(run, passwordMode.swapped);
      if (swap && !swap->gone) (void)ReplaceDataFile(run, swap->newFile, swap->target);
    } else {
      run.NoteFailure();
    }
    if (Interrupted() && run.Failed()) {
      if (LineOpen()) SayLine("");
      SayLine("");
      SayLine("NOT complete: the run was interrupted. Run korvel-upgrade PASSWORD again to resume.");
      SayError("korvel-upgrade: interrupted by " + InterruptName() +
               "; users.dat is unchanged and its new file was erased.");
    }
    backup::End(!run.Failed());
    return ExitStatus(run);
  }
  if (current) {
    SayLine("No actions to take, your data files are up to date");
    backup::End(true);
    return kExitOk;
  }

  for (const Stage& stage : chain) {
    const bool interruptedBefore = Interrupted();
    bool kept = false;
    const StageOutcome outcome = RunStage(run, stage, kept);
    if (outcome == StageOutcome::Stopped) {
      run.NoteFailure();
      if (Interrupted()) {
        if (LineOpen()) SayLine("");
        ReportInterrupt(stage, !interruptedBefore, kept, journal.Path());
      }
    }
    if (outcome == StageOutcome::Failed || outcome == StageOutcome::Stopped) break;
  }
  backup::End(!run.Failed());
  WriteClosingLines(!run.Failed());
  return ExitStatus(run);
}

}  // namespace

namespace {

// One row per word the command line knows: a first argument (`after` empty),
// or a word that may stand behind the first argument `after`. `take` records
// it; `help` is its text in the usage, the first line beside its names.
struct ArgumentRow {
  std::vector<std::string> names;  // the first is the one the usage's synopsis shows
  std::string after;
  bool anyCase = false;            // matched in any letter case (PASSWORD)
  void (*take)(Arguments&) = nullptr;
  std::vector<std::string> help;
};

const std::vector<ArgumentRow>& ArgumentTable() {
  using Mode = Arguments::Mode;
  static const std::vector<ArgumentRow> rows = {
      {.names = {"PASSWORD"},
       .after = "",
       .anyCase = true,
       .take = [](Arguments& a) { a.password = true; },
       .help = {"on a current installation, hash any password text left in",
                "users.dat (any letter case)"}},
      {.names = {"--check"},
       .after = "",
       .anyCase = false,
       .take = [](Arguments& a) { a.mode = Mode::Check; },
       .help = {"open every file a run would touch, as the run would, and say",
                "whether the run would go through; nothing is written. Its",
                "exit status is the one the run would end with."}},
      {.names = {"--verbose"},
       .after = "--check",
       .anyCase = false,
       .take = [](Arguments& a) { a.verbose = true; },
       .help = {"(after --check) list every file of every warning, not only", "the first three"}},
      {.names = {"--help", "-h"},
       .after = "",
       .anyCase = false,
       .take = [](Arguments& a) { a.mode = Mode::Help; },
       .help = {"show this text and exit"}},
      {.names = {"--version"},
       .after = "",
       .anyCase = false,
       .take = [](Arguments& a) { a.mode = Mode::Version; },
       .help = {"show the version, the revisions it converts and writes, the",
                "source commit it was built from and its SHA-512 engine, and exit"}},
  };
  return rows;
}

const ArgumentRow* FindArgument(const std::string& word, const std::string& after) {
  for (const ArgumentRow& row : ArgumentTable()) {
    if (row.after != after) continue;
    for (const std::string& name : row.names) {
      if (row.anyCase ? UpperCaseString(word) == name : word == name) return &row;
    }
  }
  return nullptr;
}

bool KnownAnywhere(const std::string& word) {
  for (const ArgumentRow& row : ArgumentTable()) {
    if (FindArgument(word, row.after) != nullptr) return true;
  }
  return false;
}

// Why `word` is refused where it stands (`after` is the first argument it
// follows, empty for the first argument itself).
std::string RefusalOf(const std::string& word, const std::string& after) {
  if (word.starts_with("-") && !KnownAnywhere(word)) return "unknown option " + Printable(word);
  if (!after.empty()) return Printable(word) + " cannot follow " + Printable(after);
  if (KnownAnywhere(word)) return Printable(word) + " cannot be the first argument";
  std::string text = "unknown argument " + Printable(word);
  if (word.find('/') != std::string::npos || IsDirectory(word)) {
    text += "; korvel-upgrade takes no directory: run it in the root directory of the BBS "
            "(cd " + Printable(word) + " && korvel-upgrade)";
  }
  return text;
}

}  // namespace

// The words of the command line other than --backup DIR and --restore DIR.
Arguments ParseWords(const std::vector<std::string>& args) {
  Arguments a;
  if (args.empty()) return a;
  const ArgumentRow* first = FindArgument(args[0], "");
  if (first == nullptr) {
    a.refused = RefusalOf(args[0], "");
    return a;
  }
  first->take(a);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const ArgumentRow* row = FindArgument(args[i], first->names.front());
    if (row == nullptr) {
      a.refused = RefusalOf(args[i], args[0]);
      return a;
    }
    row->take(a);
  }
  return a;
}

Arguments ParseArguments(const std::vector<std::string>& given) {
  // --backup DIR and --restore DIR may stand anywhere; each needs its DIR,
  // once, and they do not go together. The other words are taken as without
  // them.
  std::vector<std::string> args;
  std::string backup, restore, refused;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const std::string& arg = given[i];
    if (arg != "--backup" && arg != "--restore") {
      args.push_back(arg);
      continue;
    }
    std::string& dir = arg == "--backup" ? backup : restore;
    if (i + 1 >= given.size() || given[i + 1].empty() || given[i + 1].starts_with("-")) {
      if (refused.empty()) refused = arg + " needs a directory (" + arg + " DIR)";
      continue;
    }
    if (!dir.empty() && refused.empty()) refused = arg + " is given twice";
    dir = given[++i];
  }
  Arguments a = ParseWords(args);
  a.backup = backup;
  a.restore = restore;
  if (a.refused.empty()) a.refused = refused;
  if (a.refused.empty() && !backup.empty() && !restore.empty()) a.refused = "--backup and --restore do not go together";
  if (a.refused.empty() && !restore.empty() && a.password) a.refused = "PASSWORD does not go with --restore";
  return a;
}

std::vector<std::string> UsageLines() {
  std::string synopsis;
  for (const ArgumentRow& row : ArgumentTable()) {
    if (!row.after.empty()) continue;
    synopsis += (synopsis.empty() ? "" : " | ") + row.names.front();
    for (const ArgumentRow& follower : ArgumentTable()) {
      if (follower.after == row.names.front()) synopsis += " [" + follower.names.front() + "]";
    }
  }
  std::vector<std::string> lines = {
      kProductName,
      "",
      "Usage: korvel-upgrade [" + synopsis + "]",
      "       korvel-upgrade [--check | PASSWORD] --backup DIR",
      "       korvel-upgrade [--check] --restore DIR",
      "",
      "Run it from the root directory of the BBS, where korvel.dat lies, after",
      "installing new program files. It converts the data files from the installed",
      "revision up to " + std::string(LatestRevision) + ".",
      "",
      "  (no argument)  convert the data files from the installed revision",
  };
  constexpr std::size_t kHelpColumn = 17;
  for (const ArgumentRow& row : ArgumentTable()) {
    std::string label = "  ";
    for (std::size_t i = 0; i < row.names.size(); ++i) label += (i == 0 ? "" : ", ") + row.names[i];
    for (std::size_t i = 0; i < row.help.size(); ++i) {
      std::string line = i == 0 ? label : std::string();
      line += std::string(line.size() + 1 < kHelpColumn ? kHelpColumn - line.size() : 1, ' ');
      lines.push_back(line + row.help[i]);
    }
  }
  for (const char* line : {
           "  --backup DIR   run, and keep every file it replaces in the new directory",
           "                 DIR (no copying where DIR is on the same file system)",
           "  --restore DIR  put back what the run with --backup DIR changed; refused",
           "                 when a file changed since (did the BBS run again?)",
           "",
           "Besides --backup DIR and --restore DIR, which may stand anywhere, the first",
           "argument is PASSWORD or one of these options, and only --verbose may follow",
           "--check. Any other argument (a word, a path, anything behind an option) is",
           "refused before anything is read (exit status 1).",
           "",
           "Exit status: 0 the run succeeded or there was nothing to do; the last lines",
           "               say \"Complete!\" (--check: a run would go through);",
           "             1 refused at the start: a wrong argument; korvel.dat cannot be",
           "               opened or read, or is too short or too large; a data or message",
           "               base directory is missing; another run holds the installation;",
           "               the installation is a copy, or a base lies in another one; a",
           "               root run would act on a name another account can change; the",
           "               backup directory or the restore is refused. Nothing was",
           "               converted or written;",
           "             2 the upgrade is not complete: a conversion, a file replacement or",
           "               a stamp write failed, the run stopped or was interrupted, or the",
           "               data revision is not one this updater converts; the last lines",
           "               say \"NOT complete\" and the error lines name the cause; or a",
           "               restore stopped midway (run it again) (--check: a run would not",
           "               go through).",
           "",
           "Error lines name the file in upper case on standard output; its full path and",
           "the system's reason follow on standard error. A run after mending the cause",
           "resumes the upgrade where it stopped.",
           "",
           "Back up the whole installation before a run. See korvel-upgrade(1).",
       }) {
    lines.emplace_back(line);
  }
  return lines;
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
      } else if (err == EACCES || err == EPERM) {
        // The run reads and writes korvel.dat; an account that may not do
        // both is not the one to run it.
        struct stat st {};
        const bool known = StatName(kConfigFileName, &st) == 0;
        ReportCause(CauseInWords(
            kConfigFileName, std::string(std::strerror(err)) + ": this account, " + AccountText(::geteuid()) +
                                 ", may not read and write it; run korvel-upgrade as its owner" +
                                 (known ? ", " + AccountText(st.st_uid) + "," : "") + " or as root"));
      } else {
        ReportCause(LastCause(kConfigFileName));
      }
      return false;
    case ConfigReadResult::TooShort:
      SayLine("Error reading KORVEL.DAT: the file is shorter than its " +
              std::to_string(kConfigPrefixSize) + "-byte header; nothing was converted");
      ReportCause(CauseInWords(kConfigFileName, "shorter than " + std::to_string(kConfigPrefixSize) + " bytes"));
      return false;
    case ConfigReadResult::TooLarge:
      SayLine("Error reading KORVEL.DAT: the file is larger than " + std::to_string(kConfigFileMaxSize / 1024) +
              " KiB (its record is " + std::to_string(kConfigRecordSize) +
              " bytes), so no version stamp could be written to it; nothing was converted");
      ReportCause(CauseInWords(kConfigFileName, "larger than " + std::to_string(kConfigFileMaxSize) + " bytes"));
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

std::optional<Refusal> RefusalAtStart(RunLock& lock, bool exclusive, const Chain& chain) {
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
  if (const std::optional<NameRefusal> unsafe = RootRunRefusal(chain, Config().DataVersion())) {
    return Refusal{kExitNoConfig, unsafe->line, unsafe->cause};
  }
  if (const std::optional<NameRefusal> other = OtherInstallationRefusal(chain, Config().DataVersion())) {
    return Refusal{kExitNoConfig, other->line, other->cause};
  }
  // A base directory on a disk that is not mounted would make its files look
  // missing, and the stamp would advance over them.
  bool reached = false;
  bool baseDirectories = false;
  for (const Stage& stage : chain) {
    reached = reached || stage.revision == Config().DataVersion();
    baseDirectories = baseDirectories || (reached && WorksInMessageBaseDirectories(stage));
  }
  if (baseDirectories) {
    const std::vector<MissingBaseDirectory> missing = MissingBaseDirectories();
    if (!missing.empty()) return Refusal{kExitNoConfig, MissingBaseDirectoriesText(missing), std::nullopt};
  }
  return std::nullopt;
}

void HoldRunDirectories(const Chain& chain) {
  (void)HoldDirectory("");
  const std::string root = RootPath();
  if (!root.empty() && root.front() == '/') (void)HoldDirectoryAlias(root.back() == '/' ? root : root + "/", "");
  (void)HoldDirectory(DirectoryPart(DataPath()));
  // The base directories, as the stages still to run name them. Not more
  // than a share of the descriptors a process may have: past that, a base
  // directory is named through the directories above.
  constexpr int kMostHeld = 256;
  int held = 0;
  for (const BaseFiles& base : BaseFilesFrom(chain, Config().DataVersion())) {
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
  const Arguments arguments = ParseArguments(args);
  if (!arguments.refused.empty()) {
    SayError("korvel-upgrade: " + arguments.refused);
    SayError("");
    for (const std::string& line : UsageLines()) SayError(line);
    return kExitNoConfig;
  }
  switch (arguments.mode) {
    case Arguments::Mode::Help:
      WriteUsage();
      return kExitOk;
    case Arguments::Mode::Version:
      for (const std::string& line : VersionLines(chain)) SayLine(line);
      return kExitOk;
    case Arguments::Mode::Check:
      if (!arguments.restore.empty()) return RunRestore(arguments.restore, true);
      return RunCheck(chain, arguments.verbose, arguments.backup);
    case Arguments::Mode::Upgrade:
      break;
  }
  if (!arguments.restore.empty()) {
    const int status = RunRestore(arguments.restore, false);
    ReleaseDirectories();
    FlushCauses();
    return status;
  }
  const int status = Upgrade(arguments, chain, passwordMode);
  ReleaseDirectories();
  FlushCauses();
  return status;
}

}  // namespace korvel
