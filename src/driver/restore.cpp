#include "driver/restore.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

#include "convert/console.h"
#include "convert/file_names.h"
#include "driver/backup.h"
#include "driver/chain.h"
#include "driver/config.h"
#include "driver/manifest.h"
#include "driver/privileges.h"
#include "driver/stage_files.h"
#include "driver/start_up.h"
#include "support/file_ops.h"
#include "support/journal_records.h"
#include "support/keep_files.h"
#include "support/record_file.h"
#include "support/run_lock.h"

namespace korvel {
namespace {

enum class Step { InPlace, PutBack, Remove };

// A file as the lines name it: by its full name, korvel.dat too, which the
// manifest records relative to the installation's root.
std::string Shown(const Manifest& m, const std::string& path) {
  return Printable(path.empty() || path.front() == '/' ? path : m.root + "/" + path);
}

struct Plan {
  std::vector<std::pair<const ManifestEntry*, Step>> entries;
  std::vector<std::string> temporaries;  // to remove
  bool journal = false;
};

// The names a run from `from` may write: every stage's files from that
// revision on (the per-base files named by the base records as the run first
// found them), korvel.dat and its temporary name, PASSWORD mode's users
// files, the journal. The base records come from what the run kept in DIR:
// the lists as it started, else the originals it replaced; only a backup made
// before the run kept its lists reads the files in place. A look or read that
// fails on the way blocks nothing by itself: it leaves the names incomplete,
// and `failed` holds the first one, to name when the manifest holds a name
// outside them.
std::set<std::string> InstallationFiles(const Chain& chain, const Manifest& m, const std::string& dir,
                                        journal::StageNames& failed) {
  failed = {};
  const auto resolve = [&failed](const std::string& name) {
    std::string resolved;
    const FileResult code = ResolveLinksOrFail(name, resolved);
    failed.Note(code, name);
    return code == kFileOk ? resolved : name;
  };
  std::set<std::string> names;
  const std::string config = resolve(kConfigFileName);
  names.insert(config);
  names.insert(ReplacementNameAt(kNewConfigName, kConfigFileName, config));
  names.insert(JournalName(DataPath()));
  const std::string users = DataFileName(DataPath(), "users");
  const std::string usersResolved = resolve(users);
  names.insert(usersResolved);
  names.insert(ReplacementNameAt(NewDataFileName(DataPath(), "users"), users, usersResolved));
  // A run from the last revision (PASSWORD mode), or from one this updater
  // does not convert, writes no stage's files.
  bool stages = false;
  for (const Stage& stage : chain) stages = stages || stage.revision == m.fromRevision;
  if (!stages) return names;
  const std::string msgBases = resolve(DataFileName(DataPath(), "mbases"));
  const std::string fileBases = resolve(DataFileName(DataPath(), "fbases"));
  BaseRecordFiles from;
  const auto keptList = [&](const char* name, const std::string& live, std::string& into) {
    const std::string atStart = dir + "/" + name;
    const NodeFacts startFacts = FactsOf(atStart);
    if (startFacts.regular) return void(into = atStart);
    for (const ManifestEntry& e : m.entries) {
      if (e.created || e.path != live) continue;
      const std::string kept = dir + "/" + e.kept;
      const NodeFacts keptFacts = FactsOf(kept);
      failed.Note(keptFacts.error, kept);
      into = keptFacts.regular ? kept : e.path;
      return;
    }
    into = live;
  };
  keptList(backup::kStartMsgBases, msgBases, from.msgBases);
  keptList(backup::kStartFileBases, fileBases, from.fileBases);
  bool reached = false;
  for (const Stage& stage : chain) {
    reached = reached || stage.revision == m.fromRevision;
    if (!reached) continue;
    std::vector<journal::StageFile> files;
    const journal::StageNames named = StageFilesFrom(chain, stage.revision, stage.nextRevision, files, from);
    failed.Note(named.lookup, named.lookupPath);
    if (!named.known) continue;
    for (const journal::StageFile& f : files) {
      names.insert(f.target);
      names.insert(f.newFile);
    }
  }
  return names;
}

bool IsPlaced(const ManifestEntry& e, const FileIdentity& id) {
  return std::any_of(e.placed.begin(), e.placed.end(), [&id](const FileIdentity& p) { return SameFile(p, id); });
}

// A copied-back file is a new inode: it is the original again when its size,
// time and bytes are.
bool IsOriginal(const ManifestEntry& e, const NodeFacts& now) {
  if (!now.regular) return false;
  if (SameFile(now.identity, e.original)) return true;
  if (!e.copied || now.identity.size != e.original.size || now.identity.mtimeNs != e.original.mtimeNs) return false;
  std::string hash;
  return HashOfFile(e.path, hash) == kFileOk && hash == e.sha512 && now.mode == e.mode;
}

// Checks everything and decides each step; nothing is changed. An empty
// result is fine; otherwise the upper-case reason and its cause.
std::string Judge(const Chain& chain, const Manifest& m, const std::string& dir, Plan& plan,
                  std::optional<Cause>& cause) {
  journal::StageNames failed;
  const std::set<std::string> allowed = InstallationFiles(chain, m, dir, failed);
  // A name outside the installation's files is refused; where a look on the
  // way failed, the names are incomplete and that failure is the reason.
  const auto outside = [&](const std::string& path) {
    if (failed.lookup != kFileOk) {
      cause = FileCause(failed.lookupPath, failed.lookup);
      return "UNABLE TO LOOK AT " + Printable(failed.lookupPath);
    }
    cause = CauseInWords(path, "the manifest names a file that no run on this installation writes");
    return "THE MANIFEST NAMES " + Shown(m, path) + ", WHICH IS NO FILE OF THE INSTALLATION";
  };
  std::set<std::string> paths, kept;
  for (const ManifestEntry& e : m.entries) {
    if (!allowed.count(e.path)) return outside(e.path);
    if (!paths.insert(e.path).second || (!e.created && !kept.insert(e.kept).second) ||
        (e.placed.empty() && !KeepsStaleTemporary(m, e))) {
      cause = CauseInWords(dir + "/" + kManifestName, "an entry is repeated or incomplete");
      return "THE MANIFEST " + Printable(dir + "/" + kManifestName) + " IS DAMAGED";
    }
  }
  for (const auto& [path, existed] : m.temporaries) {
    if (!allowed.count(path)) return outside(path);
  }
  for (const ManifestEntry& e : m.entries) {
    const NodeFacts now = FactsOf(e.path);
    if (now.error != kFileOk) {
      cause = FileCause(e.path, now.error);
      return "UNABLE TO LOOK AT " + Shown(m, e.path);
    }
    Step step;
    if (e.created) {
      if (!now.exists) {
        step = Step::InPlace;
      } else if (now.regular && IsPlaced(e, now.identity)) {
        step = Step::Remove;
      } else {
        cause = CauseInWords(e.path, "not the file the upgrade created there");
        return Shown(m, e.path) + " CHANGED AFTER THE UPGRADE PUT IT IN PLACE (DID THE BBS RUN AGAIN?)";
      }
      plan.entries.emplace_back(&e, step);
      continue;
    }
    const std::string keptPath = dir + "/" + e.kept;
    const NodeFacts keptFacts = FactsOf(keptPath);
    if (keptFacts.error != kFileOk) {
      cause = FileCause(keptPath, keptFacts.error);
      return "UNABLE TO LOOK AT " + Printable(keptPath);
    }
    if (now.exists && IsOriginal(e, now)) {
      step = Step::InPlace;
    } else if (KeepsStaleTemporary(m, e) && (!now.exists || now.regular)) {
      // A file an older run left at a temporary name: what stands there now
      // is this run's, which the kept file replaces.
      step = Step::PutBack;
    } else if (now.exists && now.regular && IsPlaced(e, now.identity)) {
      step = Step::PutBack;
    } else {
      cause = CauseInWords(e.path, now.exists ? "not the file the upgrade put in its place" : "it is gone");
      return Shown(m, e.path) + (now.exists ? " CHANGED AFTER THE UPGRADE PUT IT IN PLACE (DID THE BBS RUN AGAIN?)"
                                             : " IS GONE SINCE THE UPGRADE PUT IT IN PLACE");
    }
    if (step == Step::PutBack) {
      // The kept file must be the regular file recorded, bytes and all.
      std::string why;
      if (!keptFacts.exists) {
        why = "it is missing";
      } else if (keptFacts.link) {
        why = "it is a symbolic link";
      } else if (!keptFacts.regular) {
        why = "it is not a regular file";
      } else if (keptFacts.identity.size != e.original.size ||
                 (!e.copied && (!SameFile(keptFacts.identity, e.original) || keptFacts.mode != e.mode ||
                                keptFacts.uid != e.uid || keptFacts.gid != e.gid))) {
        why = "it is not the file recorded";
      } else {
        std::string hash;
        Xattrs attributes;
        if (HashOfFile(keptPath, hash) != kFileOk || hash != e.sha512) {
          why = "its SHA-512 is not the one recorded";
        } else if (!e.copied && (ReadXattrs(keptPath, attributes) != kFileOk || attributes != e.xattrs)) {
          why = "its extended attributes are not the ones recorded";
        }
      }
      if (!why.empty()) {
        cause = CauseInWords(keptPath, why);
        return "THE KEPT FILE " + Printable(keptPath) + " OF " + Shown(m, e.path) + " CANNOT BE USED";
      }
    }
    plan.entries.emplace_back(&e, step);
  }
  for (const auto& [path, existed] : m.temporaries) {
    if (existed) continue;
    const NodeFacts now = FactsOf(path);
    if (now.error != kFileOk) {
      cause = FileCause(path, now.error);
      return "UNABLE TO LOOK AT " + Shown(m, path);
    }
    if (now.exists && now.regular && !paths.count(path)) plan.temporaries.push_back(path);
  }
  const NodeFacts journalFacts = FactsOf(JournalName(DataPath()));
  if (journalFacts.error != kFileOk) {
    cause = FileCause(JournalName(DataPath()), journalFacts.error);
    return "UNABLE TO LOOK AT " + Printable(JournalName(DataPath()));
  }
  // A journal an earlier run left goes back with the files it describes.
  plan.journal = journalFacts.exists && !paths.count(JournalName(DataPath()));
  // korvel.dat goes back last, so that until then its stamp says the files
  // are not those of the old revision.
  std::stable_sort(plan.entries.begin(), plan.entries.end(), [](const auto& a, const auto& b) {
    const bool aConfig = a.first->path == ResolveLinks(kConfigFileName);
    const bool bConfig = b.first->path == ResolveLinks(kConfigFileName);
    return !aConfig && bConfig;
  });
  return {};
}

int PutBack(const ManifestEntry& e, const std::string& dir) {
  const std::string keptPath = dir + "/" + e.kept;
  int code;
  if (!e.copied) {
    code = RenameFile(keptPath, e.path);
  } else {
    const std::string temp = ReplacementName(e.path + ".restore", e.path);
    code = CopyFlushed(keptPath, temp);
    if (code == kFileOk) code = ApplyFacts(temp, e.mode, e.uid, e.gid, e.xattrs, e.original.mtimeNs);
    if (code == kFileOk) code = RenameFile(temp, e.path);
    if (code != kFileOk) (void)EraseFile(temp);
  }
  if (code == kFileOk) code = SyncDirectoryOf(e.path);
  if (code == kFileOk && !e.copied) code = SyncDirectory(dir);
  return code;
}

int Remove(const std::string& path) {
  const FileResult code = EraseFile(path);
  if (code != kFileOk && code != kFileNotFound) return code;
  return SyncDirectoryOf(path);
}

// Why `dir` (as backup::Normalized gave it) is no directory a restore by this
// process may take a backup from, each condition in its own words.
std::string NotABackupDirectory(const std::string& dir) {
  if (dir.empty()) return "no absolute name can be formed for it";
  const NodeFacts facts = FactsOf(dir);
  if (facts.error != kFileOk) return "it cannot be looked at: " + FileCause(dir, facts.error).reason;
  if (!facts.exists) return "it does not exist";
  if (facts.link) return "it is a symbolic link";
  if (!facts.directory) return "it is not a directory";
  if (facts.uid != ::geteuid()) {
    return "it is user " + std::to_string(facts.uid) + "'s, not this account's (user " +
           std::to_string(::geteuid()) + ")";
  }
  if ((facts.mode & 077) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", facts.mode);
    return std::string("others may enter it (its mode is ") + mode + ")";
  }
  if (::geteuid() == 0 && !OnlyRootCanChange(dir)) return "a directory above it is not root's, or others may write in it";
  return "not a directory of this account that only it may enter";
}

}  // namespace

int RunRestore(const Chain& chain, const std::string& requested, bool checkOnly) {
  SayLine("");
  SayLine(kProductName);
  SayLine(checkOnly ? "Checking a restore; no file is changed." : "Puts back the files a run with --backup kept.");
  SayLine("");
  if (!TakeOnOwnerOfConfig()) return kExitNoConfig;
  if (!LoadConfigPrefix()) return kExitNoConfig;
  RunLock lock;
  if (const std::optional<Refusal> refusal = RefusalAtStart(lock, !checkOnly, chain)) {
    Report(*refusal);
    return refusal->status;
  }
  WriteVersionLines();
  SayLine("");
  const std::string dir = backup::Normalized(requested);
  auto refuse = [&](const std::string& line, const std::optional<Cause>& cause) {
    if (cause) {
      ReportProblem(line, *cause);
    } else {
      ReportProblem(line);
    }
    SayLine("");
    SayLine(checkOnly ? "A restore would NOT go through; it would change nothing."
                      : "Nothing was changed.");
    return kExitNoConfig;
  };
  Say((checkOnly ? "Checking the files kept in " : "Restoring the files kept in ") + Printable(dir) + " : ");
  if (dir.empty() || !IsPrivateDirectory(dir) || (::geteuid() == 0 && !OnlyRootCanChange(dir))) {
    return refuse(Printable(requested) + " IS NOT A BACKUP DIRECTORY OF THIS UPDATER",
                  CauseInWords(requested, NotABackupDirectory(dir)));
  }
  Manifest m;
  std::string problem;
  if (!ReadManifest(dir, m, problem)) return refuse(problem, LastCause(dir + "/" + kManifestName));
  // The installation's root, as the manifest records it; one that cannot be
  // named is no reason to take the backup for another installation's.
  const std::string here = WorkingDirectory();
  if (here.empty()) return refuse("THE WORKING DIRECTORY CANNOT BE NAMED", LastCause("."));
  if (m.root != here || m.dataPath != DataPath()) {
    return refuse("THE BACKUP IN " + Printable(dir) + " IS NOT ONE OF THIS INSTALLATION",
                  CauseInWords(dir + "/" + kManifestName, "it was made in " + Printable(m.root)));
  }
  if (m.state == Manifest::State::Restored) {
    Outcome("ALREADY DONE");
    SayLine("");
    SayLine("The files kept in " + Printable(dir) + " were put back before; nothing to do.");
    return kExitOk;
  }
  if (!KnownRevision(chain, m.fromRevision) && !m.entries.empty()) {
    return refuse("THE MANIFEST " + Printable(dir + "/" + kManifestName) + " NAMES NO REVISION OF THIS UPDATER",
                  std::nullopt);
  }
  Plan plan;
  std::optional<Cause> cause;
  const std::string why = Judge(chain, m, dir, plan, cause);
  if (!why.empty()) return refuse(why, cause);
  int putBack = 0, removed = 0;
  for (const auto& [e, step] : plan.entries) {
    putBack += step == Step::PutBack ? 1 : 0;
    removed += step == Step::Remove ? 1 : 0;
  }
  removed += static_cast<int>(plan.temporaries.size());
  const std::string counts = std::to_string(putBack) + " file(s) to put back, " + std::to_string(removed) +
                             " file(s) the upgrade made to remove";
  if (checkOnly) {
    Outcome("OK");
    SayLine(counts + (plan.journal ? ", and its journal" : "") + ".");
    SayLine("");
    SayLine("A restore would go through.");
    return kExitOk;
  }
  auto fail = [&](const std::string& line, const Cause& c) {
    ReportProblem(line, c);
    SayLine("");
    SayLine("NOT complete. Mend the cause named above and run korvel-upgrade --restore " + Printable(dir) +
            " again to finish.");
    return kExitFailed;
  };
  // An interrupt stops the restore between two files; running it again finishes it.
  auto interrupted = [&] {
    if (!Interrupted()) return false;
    if (LineOpen()) SayLine("");
    SayLine("");
    SayLine("NOT complete: the restore was interrupted. Run korvel-upgrade --restore " + Printable(dir) +
            " again to finish.");
    SayError("korvel-upgrade: interrupted by " + InterruptName() + "; the files put back so far stay back.");
    return true;
  };
  for (const auto& [e, step] : plan.entries) {
    if (step == Step::InPlace) continue;
    if (interrupted()) return kExitFailed;
    const FileResult code = step == Step::PutBack ? PutBack(*e, dir) : Remove(e->path);
    if (code != kFileOk) {
      return fail((step == Step::PutBack ? "UNABLE TO PUT BACK " : "UNABLE TO REMOVE ") + Shown(m, e->path),
                  FileCause(e->path, code));
    }
  }
  for (const std::string& path : plan.temporaries) {
    if (interrupted()) return kExitFailed;
    const FileResult code = Remove(path);
    if (code != kFileOk) return fail("UNABLE TO REMOVE " + Shown(m, path), FileCause(path, code));
  }
  if (plan.journal) {
    const FileResult code = Remove(JournalName(DataPath()));
    if (code != kFileOk) {
      return fail("UNABLE TO ERASE " + Printable(JournalName(DataPath())), FileCause(JournalName(DataPath()), code));
    }
  }
  m.state = Manifest::State::Restored;
  const FileResult code = WriteManifest(dir, m);
  if (code != kFileOk) return fail("UNABLE TO WRITE " + Printable(dir + "/" + kManifestName),
                                   FileCause(dir + "/" + kManifestName, code));
  // The old files are back in place: a second name of one would change with
  // it, and a copy is no longer needed.
  for (const ManifestEntry& e : m.entries) {
    if (!e.created) (void)EraseFile(dir + "/" + e.kept);
  }
  for (const char* list : {backup::kStartMsgBases, backup::kStartFileBases, backup::kIndexName}) {
    (void)EraseFile(dir + "/" + list);
    (void)EraseFile(dir + "/" + list + ".new");
  }
  if (putBack == 0 && removed == 0 && !plan.journal) {
    Outcome("DONE");
    SayLine("Nothing to put back: the run changed no file; the data files are those of v" +
            Printable(m.fromRevision) + " as before.");
    return kExitOk;
  }
  Outcome("DONE");
  SayLine(std::to_string(putBack) + " file(s) put back, " + std::to_string(removed) +
          " file(s) the upgrade made removed; the data files are those of v" + Printable(m.fromRevision) +
          " again.");
  return kExitOk;
}

}  // namespace korvel
