#include "driver/driver.h"

#include "driver/check.h"
#include "driver/config.h"
#include "support/console.h"
#include "support/file_ops.h"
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
  SayLine("             1 korvel.dat cannot be opened or is too short;");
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

// Swaps the new files a stage left beside the old ones. A conversion that found
// no old file wrote no new one; that base name is passed over.
void SwapFiles(const std::vector<std::string>& baseNames) {
  for (const std::string& base : baseNames) {
    const std::string newFile = DataPath() + base + ".new";
    if (!DataFileExists(newFile)) continue;
    (void)ReplaceDataFile(newFile, DataPath() + base + ".dat");
  }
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

enum class StageOutcome { NotRun, Advanced, Failed, Stopped };

StageOutcome RunStage(const Stage& stage) {
  if (Config().DataVersion() != stage.revision) return StageOutcome::NotRun;
  if (!stage.available) {
    ReportProblem("THE CONVERSION OF DATA REVISION " + stage.revision +
                  " IS NOT PART OF THIS BUILD");
    NoteFailure();
    return StageOutcome::Failed;
  }
  for (const ConversionStep& step : stage.steps) {
    const bool ok = step.run();
    if (Run().stopRequested) return StageOutcome::Stopped;
    if (!ok && stage.resultsDecide) {
      for (const std::string& line : stage.failureLines) SayLine(line);
      NoteFailure();
      return StageOutcome::Failed;
    }
  }
  SwapFiles(stage.swapped);
  if (!StampOrReport(stage.nextRevision)) return StageOutcome::Failed;
  return StageOutcome::Advanced;
}

int ExitStatus() { return Run().failed ? kExitFailed : kExitOk; }

}  // namespace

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
  switch (ReadConfigPrefix()) {
    case ConfigReadResult::Ok:
      break;
    case ConfigReadResult::CannotOpen:
      SayLine("Error opening KORVEL.DAT run this in root Korvel directory");
      return kExitNoConfig;
    case ConfigReadResult::TooShort:
      SayLine("Error reading KORVEL.DAT: the file is shorter than its " +
              std::to_string(kConfigPrefixSize) + "-byte header; nothing was converted");
      return kExitNoConfig;
  }
  SayLine("Current data file version.....: v" + Config().DataVersion());
  SayLine("Latest data file revision is..: v" + std::string(LatestRevision));
  SayLine("");

  const bool current = Config().DataVersion() == LatestRevision;
  if (current && UpperCaseString(first) == "PASSWORD") {
    if (passwordMode.run()) {
      const std::string newFile = DataPath() + passwordMode.swapped + ".new";
      if (DataFileExists(newFile)) (void)ReplaceDataFile(newFile, DataPath() + passwordMode.swapped + ".dat");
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
      return ExitStatus();
    }
    if (outcome == StageOutcome::Failed) break;
  }
  WriteClosingLines();
  return ExitStatus();
}

}  // namespace korvel
