#include "driver/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "convert/causes.h"
#include "convert/console.h"
#include "convert/file_names.h"
#include "convert/signals.h"
#include "driver/backup.h"
#include "driver/chain.h"
#include "driver/config.h"
#include "driver/manifest.h"
#include "driver/ownership.h"
#include "driver/run_log.h"
#include "driver/stage_files.h"
#include "driver/start_up.h"
#include "support/file_ops.h"
#include "support/journal_records.h"
#include "support/keep_files.h"
#include "support/held_dirs.h"
#include "support/record_file.h"
#include "support/run_lock.h"
#include "support/strings.h"
#include "support/sys.h"

namespace korvel {
namespace {

// What one manifest entry still needs: nothing, its kept file moved or copied back, or the file
// the upgrade created erased.
enum class Step { InPlace, PutBack, Remove };

// A file as the lines name it: by its full name, korvel.dat too, which the
// manifest records relative to the installation's root.
std::string Shown(const Manifest& m, const std::string& path) {
  return Printable(path.empty() || path.front() == '/' ? path : m.root + "/" + path);
}

// The entries point into the Manifest given to Judge, so that manifest must outlive the plan and
// its entry list must not change while the plan is in use.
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
std::set<std::string> InstallationFiles(const ConfigPrefix& prefix, const Chain& chain, const Manifest& m, const std::string& dir,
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
  names.insert(JournalName(prefix.DataPath()));
  const std::string users = DataFileName(prefix.DataPath(), "users");
  const std::string usersResolved = resolve(users);
  names.insert(usersResolved);
  names.insert(ReplacementNameAt(NewDataFileName(prefix.DataPath(), "users"), users, usersResolved));
  // A run from the last revision (PASSWORD mode), or from one this updater
  // does not convert, writes no stage's files.
  bool stages = false;
  for (const Stage& stage : chain) stages = stages || stage.revision == m.fromRevision;
  if (!stages) return names;
  const std::string msgBases = resolve(DataFileName(prefix.DataPath(), "mbases"));
  const std::string fileBases = resolve(DataFileName(prefix.DataPath(), "fbases"));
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
  const RunPlan kept(chain, prefix, from);  // the base lists read once
  bool reached = false;
  for (const Stage& stage : chain) {
    reached = reached || stage.revision == m.fromRevision;
    if (!reached) continue;
    std::vector<journal::StageFile> files;
    const journal::StageNames named = kept.StageFiles(stage.revision, stage.nextRevision, files);
    failed.Note(named.lookup, named.lookupPath);
    if (!named.known) continue;
    for (const journal::StageFile& f : files) {
      names.insert(f.target);
      names.insert(f.newFile);
    }
  }
  return names;
}

// The name a copied-back file is written at before it is renamed into place.
std::string CopyName(const ManifestEntry& e) { return ReplacementName(e.path + ".restore", e.path); }

// DIR's own files, which the restore reads, writes and at its end removes.
std::vector<std::string> FilesOfDir(const std::string& dir) {
  std::vector<std::string> files = {dir + "/" + kManifestName, dir + "/" + kManifestNewName};
  for (const char* list : {backup::kStartMsgBases, backup::kStartFileBases, backup::kIndexName}) {
    files.push_back(dir + "/" + list);
    files.push_back(dir + "/" + list + ".new");
  }
  return files;
}

// Every name the restore looks at, reads, creates, renames or removes, as the
// manifest gives them: each file and the name its copy is made at, each kept
// file, the run's temporaries, korvel.dat, users.dat, mbases.dat and
// fbases.dat (read for the names of the bases), the journal, and DIR's own
// files. They are names only: whether the installation has them is judged
// after they were walked and their directories are held.
std::vector<std::string> NamesOfRestore(const ConfigPrefix& prefix, const Manifest& m, const std::string& dir) {
  std::vector<std::string> names = {kConfigFileName, JournalName(prefix.DataPath()), RunLogName(prefix.DataPath()),
                                    NewRunLogName(prefix.DataPath()), DataFileName(prefix.DataPath(), "users"),
                                    DataFileName(prefix.DataPath(), "mbases"), DataFileName(prefix.DataPath(), "fbases")};
  for (const ManifestEntry& e : m.entries) {
    names.push_back(e.path);
    if (e.created) continue;
    names.push_back(dir + "/" + e.kept);
    if (e.copied) names.push_back(CopyName(e));
  }
  for (const auto& [path, existed] : m.temporaries) names.push_back(path);
  for (const std::string& file : FilesOfDir(dir)) names.push_back(file);
  return names;
}

// Holds the directory of every name the restore acts on (as the run holds
// its own), after a restore that stays root walked them: each held directory
// must be the one the walk reached, so that one put in its place between the
// two is never written in. A directory that is not there is held as
// unreachable: no name in it is resolved anew later.
std::optional<NameRefusal> HoldRestoreDirectories(const ConfigPrefix& prefix, const std::vector<std::string>& names,
                                                  const std::map<std::string, ReachedDirectory>& walked) {
  (void)HoldDirectory("");
  const std::string root = prefix.RootPath();
  if (!root.empty() && root.front() == '/') (void)HoldDirectoryAlias(root.back() == '/' ? root : root + "/", "");
  std::set<std::string> spellings;
  for (const std::string& name : names) spellings.insert(DirectoryPart(name));
  MakeRoomToHold(spellings.size(), kSpareDescriptors);
  const bool root_ = ::geteuid() == 0;
  for (const std::string& spelled : spellings) {
    if (int err = 0; !HoldDirectory(spelled, kSpareDescriptors, &err)) {
      if (err == EMFILE || err == ENFILE) {
        return NameRefusal{"Error: the " + std::to_string(spellings.size()) +
                               " directories the restore works in cannot all be held open",
                           CauseInWords(spelled.empty() ? "." : spelled, std::strerror(err))};
      }
      HoldUnreachable(spelled, err);
    }
    if (!root_) continue;
    const auto it = walked.find(spelled);
    const Located at = Locate(spelled.empty() ? "." : spelled);
    struct stat st {};
    const bool held = at.error == 0 && at.dir != AT_FDCWD && Sys().fstat(at.dir, &st) == 0;
    const bool same = it != walked.end() && held == it->second.exists &&
                      (!held || (static_cast<std::uint64_t>(st.st_dev) == it->second.device &&
                                 static_cast<std::uint64_t>(st.st_ino) == it->second.inode));
    if (!same) {
      const std::string shown = spelled.empty() ? std::string("the working directory") : Printable(spelled);
      return NameRefusal{"Error: " + shown +
                             " is no longer the directory the restore looked at a moment ago (was it moved, or "
                             "put in place of another?)",
                         CauseInWords(spelled.empty() ? "." : spelled, "another directory has the name now")};
    }
  }
  return std::nullopt;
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
std::string Judge(const ConfigPrefix& prefix, const Chain& chain, const Manifest& m, const std::string& dir, Plan& plan,
                  std::optional<Cause>& cause) {
  journal::StageNames failed;
  const std::set<std::string> allowed = InstallationFiles(prefix, chain, m, dir, failed);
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
  const NodeFacts journalFacts = FactsOf(JournalName(prefix.DataPath()));
  if (journalFacts.error != kFileOk) {
    cause = FileCause(JournalName(prefix.DataPath()), journalFacts.error);
    return "UNABLE TO LOOK AT " + Printable(JournalName(prefix.DataPath()));
  }
  // A journal an earlier run left goes back with the files it describes.
  plan.journal = journalFacts.exists && !paths.count(JournalName(prefix.DataPath()));
  // korvel.dat goes back last, so that until then its stamp says the files
  // are not those of the old revision.
  const std::string config = ResolveLinks(kConfigFileName);
  std::stable_partition(plan.entries.begin(), plan.entries.end(),
                        [&config](const auto& step) { return step.first->path != config; });
  return {};
}

// What the restore is about to do must be allowed before it starts, so that
// it fails midway only on what no look can foresee (a failing disk): it may
// create, rename and remove files in every directory it writes in; no file
// it renames or removes is immutable or append-only, nor another account's
// in a sticky directory that is not this account's; and where it copies a
// file back, the disk has room for the copy (less what the file it replaces
// frees), file after file in the order the restore goes. Empty when all of
// it holds; otherwise the upper-case reason and its cause.
std::string Forbidden(const ConfigPrefix& prefix, const std::string& dir, const Plan& plan, std::optional<Cause>& cause) {
  std::vector<std::string> written;    // the directories the restore writes in
  std::vector<std::string> displaced;  // the names it renames away, over or removes
  const auto note = [&](const std::string& path) {
    written.push_back(DirectoryPart(path));
    displaced.push_back(path);
  };
  for (const auto& [e, step] : plan.entries) {
    if (step == Step::InPlace) continue;
    note(e->path);
    if (step == Step::PutBack && !e->copied) note(dir + "/" + e->kept);
  }
  for (const std::string& path : plan.temporaries) note(path);
  if (plan.journal) note(JournalName(prefix.DataPath()));
  note(dir + "/" + kManifestName);
  std::set<std::string> seen;
  for (const std::string& spelled : written) {
    if (!seen.insert(spelled).second) continue;
    const std::string name = spelled.empty() ? "." : spelled;
    if (AccessName(name, W_OK | X_OK) != 0) {
      cause = CauseInWords(name, std::strerror(errno));
      return "FILES IN " + (spelled.empty() ? std::string("THE WORKING DIRECTORY") : "THE DIRECTORY " + Printable(name)) +
             " CANNOT BE PUT BACK: IT DOES NOT LET THIS ACCOUNT CREATE, RENAME AND REMOVE FILES";
    }
  }
  const uid_t me = ::geteuid();
  for (const std::string& path : displaced) {
    struct stat st {}, in {};
    if (LstatName(path, &st) != 0) continue;  // nothing there: the restore makes the name
    std::uint64_t attributes = 0;
    if (AttributesOfName(path, attributes) != 0 && errno != ENOENT && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EINVAL) {
      // Whether the name may be replaced cannot be told: no pass.
      cause = CauseInWords(path, std::strerror(errno));
      return "UNABLE TO LOOK AT " + Printable(path);
    }
    if ((attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0) {
      const bool immutable = (attributes & STATX_ATTR_IMMUTABLE) != 0;
      cause = CauseInWords(path, std::string(immutable ? "immutable" : "append-only") +
                                     " (chattr): no account may rename or remove it");
      return Printable(path) + " IS " + (immutable ? "IMMUTABLE" : "APPEND-ONLY") + "; THE RESTORE CANNOT REPLACE IT";
    }
    const std::string holder = DirectoryPart(path);
    if (me != 0 && StatName(holder.empty() ? "." : holder, &in) == 0 && (in.st_mode & S_ISVTX) != 0 &&
        in.st_uid != me && st.st_uid != me) {
      cause = CauseInWords(path, "owned by user " + std::to_string(st.st_uid) +
                                     " in a sticky directory, which lets only a file's owner rename or remove it");
      return Printable(path) + " BELONGS TO ANOTHER ACCOUNT IN A STICKY DIRECTORY; THE RESTORE CANNOT REPLACE IT";
    }
  }
  // The room on each disk, by its device number, as the copies use it.
  std::map<std::uint64_t, std::int64_t> room;
  for (const auto& [e, step] : plan.entries) {
    if (step != Step::PutBack || !e->copied) continue;
    const std::string holder = DirectoryPart(e->path);
    struct stat in {};
    if (StatName(holder.empty() ? "." : holder, &in) != 0) continue;  // the copy's create fails and says why
    const auto device = static_cast<std::uint64_t>(in.st_dev);
    if (room.count(device) == 0) room[device] = FreeBytesAt(AttributeName(holder.empty() ? "." : holder));
    std::int64_t& free = room[device];
    if (free < 0) continue;  // unknown: the copy finds out
    const std::int64_t needed = WholeBlocks(e->original.size);
    if (free < needed) {
      cause = CauseInWords(holder.empty() ? "." : holder, std::to_string(free) + " bytes free, " +
                                                              std::to_string(needed) + " needed for the copy");
      return "THE DISK OF " + Printable(e->path) + " HAS NO ROOM FOR THE COPY OF IT THAT GOES BACK";
    }
    const NodeFacts now = FactsOf(e->path);
    free += (now.regular ? WholeBlocks(now.identity.size) : 0) - needed;
  }
  return {};
}

int PutBack(const ManifestEntry& e, const std::string& dir) {
  const std::string keptPath = dir + "/" + e.kept;
  int code;
  if (!e.copied) {
    code = RenameFile(keptPath, e.path);
  } else {
    const std::string temp = CopyName(e);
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
  // A file that is already gone counts as removed. The directory is still flushed, which covers an
  // earlier attempt that stopped between erasing and flushing.
  if (code != kFileOk && code != kFileNotFound) return code;
  return SyncDirectoryOf(path);
}

// Why `dir` (as backup::Normalized gave it) is no directory a restore by this
// process may take a backup from, each condition in its own words; empty
// when it is a directory of this account, no link, that only it may enter.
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
  return {};
}

}  // namespace

bool TakeBackupDirectory(const ConfigPrefix& prefix, const std::string& requested, const std::string& dir, Manifest& m, std::string& line,
                         std::optional<Cause>& cause) {
  // DIR lies where no account but this one and root can rename it, or
  // anything above it: another could put its own directory, and its own
  // manifest and kept files, in its place while the restore reads them.
  if (const std::string why = NotABackupDirectory(dir); !why.empty()) {
    line = Printable(requested) + " IS NOT A BACKUP DIRECTORY OF THIS UPDATER";
    cause = CauseInWords(requested, why);
    return false;
  }
  if (!OnlyThisAccountOrRootCanChange(dir)) {
    line = Printable(dir) + " LIES WHERE ANOTHER ACCOUNT CAN RENAME IT";
    cause = CauseInWords(dir, "a directory above it is neither this account's nor root's, or others may write in it");
    return false;
  }
  std::string problem;
  FileResult failure;
  if (!ReadManifest(dir, m, problem, &failure)) {
    line = problem;
    cause = SystemCause(dir + "/" + kManifestName, failure);
    return false;
  }
  // The installation's root, as the manifest records it; one that cannot be
  // named is no reason to take the backup for another installation's.
  const std::string here = WorkingDirectory(&failure);
  if (here.empty()) {
    line = "THE WORKING DIRECTORY CANNOT BE NAMED";
    cause = SystemCause(".", failure);
    return false;
  }
  if (m.root != here || m.dataPath != prefix.DataPath()) {
    line = "THE BACKUP IN " + Printable(dir) + " IS NOT ONE OF THIS INSTALLATION";
    cause = CauseInWords(dir + "/" + kManifestName, "it was made in " + Printable(m.root));
    return false;
  }
  return true;
}

int RunRestore(const Chain& chain, ConfigPrefix& prefix, const std::string& requested, bool checkOnly) {
  // The restore holds its directories once it has walked the manifest's names.
  RunLock lock;
  if (const std::optional<int> refused =
          StartMode({.purpose = checkOnly ? "Checking a restore; no file is changed."
                                          : "Puts back the files a run with --backup kept.",
                     .exclusive = !checkOnly,
                     .holdDirectories = false},
                    chain, lock, prefix)) {
    return *refused;
  }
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
  Manifest m;
  {
    std::string line;
    std::optional<Cause> cause;
    if (!TakeBackupDirectory(prefix, requested, dir, m, line, cause)) return refuse(line, cause);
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
  // A restore that stays root walks every name it goes through before it
  // looks at any file (as a run does), and from here on works only in the
  // directories it holds, each the one that walk reached.
  const std::vector<std::string> names = NamesOfRestore(prefix, m, dir);
  std::map<std::string, ReachedDirectory> walked;
  if (const std::optional<NameRefusal> unsafe = RootNamesRefusal(prefix, names, walked)) {
    return refuse(unsafe->line, unsafe->cause);
  }
  if (const std::optional<NameRefusal> moved = HoldRestoreDirectories(prefix, names, walked)) {
    return refuse(moved->line, moved->cause);
  }
  if (!checkOnly) run_log::Begin("restore", prefix);
  Plan plan;
  std::optional<Cause> cause;
  std::string why = Judge(prefix, chain, m, dir, plan, cause);
  if (why.empty()) why = Forbidden(prefix, dir, plan, cause);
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
    if (step == Step::PutBack) {
      run_log::PutBack(e->path, e->original.size, e->sha512);
    } else {
      run_log::Removed(e->path);
    }
  }
  for (const std::string& path : plan.temporaries) {
    if (interrupted()) return kExitFailed;
    const FileResult code = Remove(path);
    if (code != kFileOk) return fail("UNABLE TO REMOVE " + Shown(m, path), FileCause(path, code));
    run_log::Removed(path);
  }
  if (plan.journal) {
    const FileResult code = Remove(JournalName(prefix.DataPath()));
    if (code != kFileOk) {
      return fail("UNABLE TO ERASE " + Printable(JournalName(prefix.DataPath())), FileCause(JournalName(prefix.DataPath()), code));
    }
    run_log::Removed(JournalName(prefix.DataPath()));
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
  run_log::RevisionAfter(m.fromRevision);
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
