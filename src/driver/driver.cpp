#include "driver/driver.h"

#include <optional>

#include "convert/console.h"
#include "convert/file_names.h"
#include "convert/replacement.h"
#include "convert/signals.h"
#include "driver/backup.h"
#include "driver/check.h"
#include "driver/config.h"
#include "driver/plan.h"
#include "driver/restore.h"
#include "driver/run_log.h"
#include "driver/stage_run.h"
#include "driver/start_up.h"
#include "driver/verify.h"
#include "driver/verify_backup.h"
#include "driver/version.h"
#include "support/file_ops.h"
#include "support/held_dirs.h"
#include "support/strings.h"

namespace korvel {
namespace {

void WriteUsage() {
  for (const std::string& line : UsageLines()) SayLine(line);
}

// The closing note. "Complete!" only for a run that ends with status 0; any
// other end says plainly that the upgrade is not done, why when it was an
// interrupt, and how it goes on; for data of a later revision (`newer`, its
// stamp), that only a newer updater goes on.
void WriteClosingLines(bool complete, const std::string& newer = {}) {
  SayLine("");
  std::string verdict;
  if (complete) {
    verdict = "Complete!";
  } else if (!newer.empty()) {
    verdict = "NOT complete. This updater converts up to v" + std::string(LatestRevision) + "; data revision v" +
              Printable(newer) + " needs a newer korvel-upgrade.";
  } else if (Interrupted()) {
    verdict = "NOT complete: the run was interrupted. Run korvel-upgrade again to resume.";
  } else {
    verdict = "NOT complete. Mend the cause named above and run korvel-upgrade again to resume.";
  }
  SayLine(verdict);
  run_log::Verdict(verdict);
  SayLine("");
  SayLine("NOTE: Steps from UPGRADE.TXT must also be followed. You may need to perform");
  SayLine("      additional steps depending on the version you are upgrading from.");
}

int ExitStatus(const RunContext& run) { return run.Failed() ? kExitFailed : kExitOk; }

// The run itself, after the arguments were taken.
int Upgrade(const Arguments& arguments, const Chain& chain, const PasswordMode& passwordMode, ConfigPrefix& prefix) {
  RunLock lock;
  // The version lines follow once a backup is begun.
  if (const std::optional<int> refused =
          StartMode({.purpose = "Converts the data files of a Korvel BBS installation to the current revision.",
                     .exclusive = true,
                     .versionLines = false},
                    chain, lock, prefix)) {
    return *refused;
  }
  run_log::Begin("run", prefix);
  // The run's keeping of its old files (made first, so that it outlasts the
  // journal whose replacements it keeps), its journal, and what the run
  // hands down to its stages.
  backup::Session keeping;
  journal::Journal journal({JournalName(prefix.DataPath()), LatestRevision});
  RunContext run(journal, prefix);
  run.UseBases(&PlanOf(chain));
  // A stamp no revision has ends the run with nothing changed.
  const auto unconvertible = [&run, &keeping](const Refusal& refusal) {
    Report(refusal);
    run.NoteFailure();
    keeping.End(false);
    const std::string stamp = run.Prefix().DataVersion();
    WriteClosingLines(false, NewerThanLatest(stamp) ? stamp : std::string());
    return ExitStatus(run);
  };
  // With no interrupted run to take up, that is known before a backup is
  // begun: the run makes none and says nothing of one.
  if (!IdentityOf(journal.Path()).exists) {
    if (const std::optional<Refusal> refusal = RefusalOfRevision(chain, run.Prefix().DataVersion())) {
      WriteVersionLines(run.Prefix());
      SayLine("");
      return unconvertible(*refusal);
    }
  }
  if (const std::optional<Refusal> refusal = keeping.Begin(chain, run.Prefix(), arguments.backup, journal)) {
    Report(*refusal);
    return refusal->status;
  }
  WriteVersionLines(run.Prefix());
  SayLine("");
  if (!TakeUpInterruptedRun(run, chain)) {
    keeping.End(false);
    WriteClosingLines(false);
    return ExitStatus(run);
  }
  if (const std::optional<Refusal> refusal = RefusalOfRevision(chain, run.Prefix().DataVersion())) {
    return unconvertible(*refusal);
  }

  const bool current = run.Prefix().DataVersion() == LatestRevision;
  if (current && arguments.password) {
    run.Files().ForgetMadeFiles();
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
    keeping.End(!run.Failed());
    return ExitStatus(run);
  }
  if (current) {
    SayLine("No actions to take, your data files are up to date");
    keeping.End(true);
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
  keeping.End(!run.Failed());
  WriteClosingLines(!run.Failed());
  return ExitStatus(run);
}

}  // namespace

namespace {

// What the arguments ask for, once they were taken.
int Dispatch(const Arguments& arguments, const Chain& chain, const PasswordMode& passwordMode,
             ConfigPrefix& prefix) {
  switch (arguments.mode) {
    case Arguments::Mode::Help:
      WriteUsage();
      return kExitOk;
    case Arguments::Mode::Version:
      for (const std::string& line : VersionLines(chain)) SayLine(line);
      return kExitOk;
    case Arguments::Mode::Check:
      if (!arguments.restore.empty()) {
        RefusalsConvertNothing();
        return RunRestore(chain, prefix, arguments.restore, true);
      }
      return RunCheck(chain, prefix, arguments.verbose, arguments.backup, arguments.password);
    case Arguments::Mode::Verify:
      RefusalsConvertNothing();
      if (!arguments.verifyDir.empty()) return RunVerifyBackup(chain, prefix, arguments.verifyDir);
      return RunVerify(chain, prefix);
    case Arguments::Mode::Upgrade:
      break;
  }
  if (!arguments.restore.empty()) {
    RefusalsConvertNothing();
    const int status = run_log::End(RunRestore(chain, prefix, arguments.restore, false));
    ReleaseDirectories();
    FlushCauses();
    return status;
  }
  const int status = run_log::End(Upgrade(arguments, chain, passwordMode, prefix));
  ReleaseDirectories();
  FlushCauses();
  return status;
}

}  // namespace

int RunUpgrade(const std::vector<std::string>& args, const Chain& chain,
               const PasswordMode& passwordMode) {
  const Arguments arguments = ParseArguments(args);
  run_log::SetCommand(args);
  if (!arguments.refused.empty()) {
    // The reason and where the usage is, nothing more: the reason stays on
    // the screen.
    SayError("korvel-upgrade: " + arguments.refused);
    SayError(kTryHelpLine);
    return kExitNoConfig;
  }
  // korvel.dat's prefix, which the mode's start reads and the mode then works
  // from.
  ConfigPrefix prefix;
  // The files each stage touches, worked out once for the run, --check,
  // --restore and --verify.
  const ScopedRunPlan plan(chain, prefix);
  if (!arguments.quiet) return Dispatch(arguments, chain, passwordMode, prefix);
  // --quiet: standard output is held, and written at the end only when the
  // status is not 0; held text shows no percentages.
  SetProgressShown(false);
  HoldOutput();
  const int status = Dispatch(arguments, chain, passwordMode, prefix);
  ReleaseHeldOutput(status != kExitOk);
  return status;
}

}  // namespace korvel
