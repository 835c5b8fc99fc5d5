#include "driver/start_up.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "convert/causes.h"
#include "convert/console.h"
#include "convert/file_names.h"
#include "driver/config.h"
#include "driver/product.h"
#include "driver/installation.h"
#include "driver/ownership.h"
#include "driver/plan.h"
#include "driver/privileges.h"
#include "driver/stage_files.h"
#include "support/file_ops.h"
#include "support/held_dirs.h"
#include "support/strings.h"
#include "support/sys.h"

namespace korvel {
namespace {

bool nothingToConvert = false;

}  // namespace

std::string NothingDone() { return nothingToConvert ? "nothing was changed" : "nothing was converted"; }

void RefusalsConvertNothing() { nothingToConvert = true; }

bool LoadConfigPrefix(ConfigPrefix& prefix) {
  FileResult failure;
  const ConfigReadResult result = ReadConfigPrefix(prefix, &failure);
  const int err = failure.SystemError();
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
        ReportCause(SystemCause(kConfigFileName, failure));
      }
      return false;
    case ConfigReadResult::TooShort:
      SayLine("Error reading KORVEL.DAT: the file is shorter than its " +
              std::to_string(kConfigPrefixSize) + "-byte header; " + NothingDone());
      ReportCause(CauseInWords(kConfigFileName, "shorter than " + std::to_string(kConfigPrefixSize) + " bytes"));
      return false;
    case ConfigReadResult::TooLarge:
      SayLine("Error reading KORVEL.DAT: the file is larger than " + std::to_string(kConfigFileMaxSize / 1024) +
              " KiB (its record is " + std::to_string(kConfigRecordSize) +
              " bytes), so no version stamp could be written to it; " + NothingDone());
      ReportCause(CauseInWords(kConfigFileName, "larger than " + std::to_string(kConfigFileMaxSize) + " bytes"));
      return false;
    case ConfigReadResult::ReadFailed:
      SayLine("Error reading KORVEL.DAT: the file cannot be read; " + NothingDone());
      ReportCause(SystemCause(kConfigFileName, failure));
      return false;
    case ConfigReadResult::NulInDataPath:
      SayLine("Error in KORVEL.DAT: its DataPath holds a NUL byte, which no path can; " + NothingDone());
      return false;
    case ConfigReadResult::NulInRootPath:
      SayLine("Error in KORVEL.DAT: its RootPath holds a NUL byte, which no path can; " + NothingDone());
      return false;
  }
  return false;
}

std::optional<int> StartMode(const ModeStart& mode, const Chain& chain, RunLock& lock, ConfigPrefix& prefix) {
  SayLine("");
  SayLine(kProductName);
  SayLine(mode.purpose);
  SayLine("");
  const auto refused = [&mode](const std::optional<Refusal>& refusal) {
    if (refusal) Report(*refusal);
    if (!mode.refusedVerdict.empty()) {
      SayLine("");
      SayLine(mode.refusedVerdict);
    }
    return refusal ? refusal->status : kExitNoConfig;
  };
  // With the rights the run would have.
  if (!TakeOnOwnerOfConfig() || !LoadConfigPrefix(prefix)) return refused(std::nullopt);
  if (std::optional<Refusal> refusal = RefusalAtStart(lock, mode.exclusive, chain, prefix)) return refused(refusal);
  if (mode.holdDirectories) {
    if (std::optional<Refusal> refusal = HoldRunDirectories(chain, prefix)) return refused(refusal);
  }
  if (mode.versionLines) WriteVersionLines(prefix);
  return std::nullopt;
}

void WriteVersionLines(const ConfigPrefix& prefix) {
  SayLine("Current data file version.....: v" + Printable(prefix.DataVersion()));
  SayLine("Latest data file revision is..: v" + std::string(LatestRevision));
}

std::optional<Refusal> RefusalAtStart(RunLock& lock, bool exclusive, const Chain& chain,
                                      const ConfigPrefix& prefix) {
  const std::string refusal = InstallationRefusal(prefix);
  if (!refusal.empty()) return Refusal{kExitNoConfig, refusal, std::nullopt};
  // The lock is on the directory that holds the data files: a DataPath may be
  // a prefix of their names ("data/bbs_") rather than a directory.
  const std::string holder = DirectoryPart(prefix.DataPath());
  const std::string dir = holder.empty() ? std::string(".") : holder;
  switch (lock.Take(holder, exclusive)) {
    case RunLock::Result::Taken:
      break;
    case RunLock::Result::Held:
      return Refusal{kExitNoConfig, LockHeldText(lock.HolderPid()), std::nullopt};
    case RunLock::Result::Failed:
      return Refusal{kExitNoConfig,
                     "Error: the data directory " + Printable(dir) + " cannot be opened to lock it; " + NothingDone(),
                     CauseInWords(dir, std::strerror(lock.Error()))};
  }
  // Under the lock, so that mbases.dat is read as the run will find it.
  if (const std::optional<NameRefusal> unsafe = RootRunRefusal(chain, prefix)) {
    return Refusal{kExitNoConfig, unsafe->line, unsafe->cause};
  }
  if (const std::optional<NameRefusal> other = OtherInstallationRefusal(chain, prefix)) {
    return Refusal{kExitNoConfig, other->line, other->cause};
  }
  // A base directory on a disk that is not mounted would make its files look
  // missing, and the stamp would advance over them.
  bool reached = false;
  bool baseDirectories = false;
  for (const Stage& stage : chain) {
    reached = reached || stage.revision == prefix.DataVersion();
    baseDirectories = baseDirectories || (reached && WorksInMessageBaseDirectories(stage));
  }
  if (baseDirectories) {
    const std::vector<MissingBaseDirectory> missing = PlanOf(chain).MissingBaseDirectories();
    if (!missing.empty()) return Refusal{kExitNoConfig, MissingBaseDirectoriesText(missing), std::nullopt};
  }
  return std::nullopt;
}

std::optional<Refusal> HoldRunDirectories(const Chain& chain, const ConfigPrefix& prefix) {
  (void)HoldDirectory("");
  const std::string root = prefix.RootPath();
  if (!root.empty() && root.front() == '/') (void)HoldDirectoryAlias(root.back() == '/' ? root : root + "/", "");
  (void)HoldDirectory(DirectoryPart(prefix.DataPath()));
  // Every base directory the stages still to run name a file in, each once,
  // as their Paths spell it: through a link, or outside the root directory,
  // the descriptor is what the run works in from here on.
  std::vector<BaseFiles> wanted;
  std::set<std::string> seen;
  (void)EachBaseFiles(chain, prefix.DataVersion(), [&](BaseFiles& base) {
    if (base.files.empty() || IsHeldSpelling(base.directory)) return true;
    if (seen.insert(base.directory).second) wanted.push_back(std::move(base));
    return true;
  });
  MakeRoomToHold(wanted.size(), kSpareDescriptors);
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const BaseFiles& base = wanted[i];
    int err = 0;
    if (HoldDirectory(base.directory, kSpareDescriptors, &err)) continue;
    if (err == EMFILE) {
      // More descriptors were open than the count above saw: room for the
      // rest, counted from the held ones.
      MakeRoomToHold(wanted.size() - i, kSpareDescriptors);
      if (HoldDirectory(base.directory, kSpareDescriptors, &err)) continue;
    }
    if (err != EMFILE && err != ENFILE) {
      // Not there, or not to be reached: its files fail as they would have,
      // with the same errno, and no name in it is resolved anew later.
      HoldUnreachable(base.directory, err);
      continue;
    }
    struct rlimit limit {};
    const bool known = Sys().getNofile(&limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    const std::string kind = base.table == "fbases.dat" ? "file base" : "message base";
    const std::string table = base.table == "fbases.dat" ? "FBASES.DAT" : "MBASES.DAT";
    std::string line = "Error: the " + std::to_string(wanted.size()) + " base directories named in " + table +
                       " cannot all be held open";
    if (known) line += " within the limit of " + std::to_string(limit.rlim_cur) + " open files";
    line += "; the first that does not fit is that of " + kind + " " + std::to_string(base.number) + " (" +
            Printable(base.fileName) + "), " + Printable(base.directory) +
            "; nothing was converted.";
    if (known) {
      line += "\nRaise the hard limit on open files (ulimit -Hn) to at least " +
              std::to_string(limit.rlim_cur + (wanted.size() - i)) + " and run korvel-upgrade again.";
    }
    return Refusal{kExitNoConfig, line, CauseInWords(base.directory, std::strerror(err))};
  }
  return std::nullopt;
}

bool KnownRevision(const Chain& chain, const std::string& stamp) {
  if (stamp == LatestRevision) return true;
  for (const Stage& stage : chain) {
    if (stage.revision == stamp) return true;
  }
  return false;
}

namespace {

// "MAJOR.MINOR A<number>" or "MAJOR.MINOR", as numbers; false for any other
// text. A missing number counts as -1.
bool RevisionNumbers(const std::string& stamp, long& major, long& minor, long& number) {
  std::size_t at = 0;
  const auto digits = [&](long& value) {
    const std::size_t from = at;
    value = 0;
    while (at < stamp.size() && stamp[at] >= '0' && stamp[at] <= '9' && at - from < 9) {
      value = value * 10 + (stamp[at++] - '0');
    }
    return at > from && (at == stamp.size() || stamp[at] < '0' || stamp[at] > '9');
  };
  if (!digits(major) || at >= stamp.size() || stamp[at++] != '.' || !digits(minor)) return false;
  number = -1;
  if (at == stamp.size()) return true;
  if (stamp.compare(at, 2, " A") != 0) return false;
  at += 2;
  return digits(number) && at == stamp.size();
}

}  // namespace

bool NewerThanLatest(const std::string& stamp) {
  long major = 0, minor = 0, number = 0, latestMajor = 0, latestMinor = 0, latestNumber = 0;
  if (!RevisionNumbers(stamp, major, minor, number) ||
      !RevisionNumbers(LatestRevision, latestMajor, latestMinor, latestNumber)) {
    return false;
  }
  if (major != latestMajor) return major > latestMajor;
  if (minor != latestMinor) return minor > latestMinor;
  return number > latestNumber;
}

std::optional<Refusal> RefusalOfRevision(const Chain& chain, const std::string& stamp) {
  if (KnownRevision(chain, stamp)) return std::nullopt;
  if (NewerThanLatest(stamp)) {
    return Refusal{kExitFailed,
                   "The data revision v" + Printable(stamp) + " is newer than v" + std::string(LatestRevision) +
                       ", the latest this updater writes; no data file was changed.",
                   CauseInWords(kConfigFileName, "the stamp is of a later revision than " +
                                                     std::string(LatestRevision) +
                                                     ": a newer korvel-upgrade converts it")};
  }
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

}  // namespace korvel
