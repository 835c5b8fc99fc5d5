#include "driver/check.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "convert/base_names.h"
#include "convert/causes.h"
#include "convert/console.h"
#include "convert/file_names.h"
#include "convert/records/file_base_record.h"
#include "convert/records/last_read_record.h"
#include "convert/records/msg_base_record.h"
#include "convert/record_conversion.h"
#include "driver/backup.h"
#include "driver/check_probe.h"
#include "driver/config.h"
#include "driver/config_record.h"
#include "driver/manifest.h"
#include "driver/plan.h"
#include "driver/stage_files.h"
#include "driver/start_up.h"
#include "support/file_ops.h"
#include "support/held_dirs.h"
#include "support/journal_format.h"
#include "support/journal_reader.h"
#include "support/keep_files.h"
#include "support/record_file.h"
#include "support/strings.h"

namespace korvel {
namespace {

using check::DirectoryOf;
using check::FileProbe;
using check::Input;
using check::Kind;
using check::kRefusedVerdict;
using check::Look;
using check::Node;
using check::Plural;
using check::Tally;

std::int64_t FreeBytes(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.empty() ? "." : dir.c_str(), &vfs) != 0) return -1;
  return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

std::string KiB(std::int64_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KiB"; }

// Walks the stages the run would walk, looking at each file as the run
// would meet it.
class Checker : private FileProbe {
 public:
  Checker(const Chain& chain, bool verbose) : FileProbe(verbose), chain_(chain) {}

  int Run();
  void SetBackup(const std::string& backup) { backup_ = backup; }
  void SetPassword(bool password) { password_ = password; }
  // The backup directory as the journal records it.
  std::string AbsoluteBackup() const {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(backup_, ec);
    return ec ? backup_ : absolute.string();
  }

 private:
  // Whether a file is met for the first time in this conversion: bases that
  // share a file (another spelling, a link) have it converted once.
  bool FirstTime(const std::string& path) {
    const FileIdentity id = IdentityOf(path);
    if (!id.exists) return true;
    return seen_.insert({id.device, id.inode}).second;
  }

  void Line(const std::string& what, const Tally& tally) { SayLine("  " + what + ": " + tally.Text()); }

  // A base whose FileName or Path is no plain name has none of its files
  // opened by the run, which names it and leaves the stage unstamped.
  bool PlainBase(const korvel::BaseList& list, const BaseRecord& base) {
    if (base.plain) return true;
    Block(UnsafeBaseText(list.name, base.number),
          CauseInWords(DataPath() + list.name, UnplainNamesCause(base.number, base.path, base.fileName)));
    return false;
  }

  // --- the run's steps ------------------------------------------------------
  void JournalOfStage(const std::string& revision) {
    if (!dataDirExists_) return;
    // Its first lines; the records of the files follow as they are met.
    journal_ = static_cast<std::int64_t>(
        journal::Encode({.kind = journal::Record::Kind::Begin, .revision = revision, .next = LatestRevision})
            .size() +
        (backup_.empty() ? 0
                         : journal::Encode({.kind = journal::Record::Kind::Backup, .directory = AbsoluteBackup()})
                                   .size() +
                               1) +
        journal::Encode({.kind = journal::Record::Kind::Commit}).size() + 2);
    if (journalStage_ == revision) return;  // taken up at start-up and continued
    Tally t;
    Creates(journalPlace_.path, t);
    Writable(DirectoryOf(journalPlace_.path), R_OK | W_OK | X_OK, t);
  }

  // The stamp is written as korvel.dat is rewritten: through korvel.dat.new
  // and a rename.
  void Stamp() {
    if (stampChecked_) return;
    stampChecked_ = true;
    Tally t;
    Creates(kNewConfigName, t, kConfigFileName);
    Renames(kConfigFileName, t);
  }

  // --- the conversions, as the stage's row describes them --------------------
  // The base list `read`, as the conversion opens it; a missing one leaves
  // nothing to convert.
  Input BaseList(const Read& read, Tally& tally) {
    const Input in = OpenRead(read, tally);
    if (!in.exists) Warn(MissingWarning(Missing::NothingToConvert), DataPath() + read.name);
    return in;
  }

  // A file a conversion only reads, opened as it opens it. A base list is
  // what the plan's one reading of it found, as the conversion takes it.
  Input OpenRead(const Read& read, Tally& tally) {
    const std::string path = DataPath() + read.name;
    const korvel::BaseList* list = read.name == "mbases.dat"   ? &PlanOf(chain_).MessageBases()
                                   : read.name == "fbases.dat" ? &PlanOf(chain_).FileBases()
                                                               : nullptr;
    if (list == nullptr || list->path != path || At(path) != path || !list->Covers(read.mode)) {
      return Open(path, read.mode, read.recordSize, tally);
    }
    const check::Opened opened{list->OpenIn(read.mode), list->bytes,
                               list->opened == kFileOk && !list->readFailed ? list->failure : kFileOk};
    return Open(path, read.mode, read.recordSize, tally, &opened);
  }

  // Calls `each` with the stem of every file `r` walks; `list` is the base
  // list a walk over bases opens as the run does, whose records the plan
  // read. A base whose names are no plain names is named where the run meets
  // it.
  template <typename Each>
  void ForEachStem(const Replaced& r, const Input& list, Each each) {
    if (r.walk == Walk::DataFiles) {
      for (const std::string& base : r.bases) each(DataPath() + base);
      return;
    }
    const korvel::BaseList* bases = PlanOf(chain_).ListOf(r.walk);
    if (bases == nullptr || !list.opened) return;
    for (const BaseRecord& base : bases->records) {
      if (PlainBase(*bases, base)) each(base.path + base.fileName);
    }
    if (bases->readFailed) Block(list.path + " cannot be read", FileCause(list.path, bases->failure));
  }

  // The new file replacing `target` is made and renamed over it.
  void Replaces(const Replaced& r, const std::string& stem, const std::string& target, Tally& tally) {
    Creates(r.newFile(stem), tally, target);
    Renames(target, tally);
    Journaled(r.newFile(stem), target, r.swapped);
  }

  // The journal's records of one file a stage puts in place: its replacement
  // (or swap) and its "done", each with identities as wide as they can be.
  void Journaled(const std::string& newFile, const std::string& target, bool swapped) {
    using journal::Record;
    const FileIdentity widest = WidestIdentity();
    const Record placed{.kind = swapped ? Record::Kind::Swap : Record::Kind::Replace,
                        .newFile = newFile,
                        .target = target,
                        .identity = widest,
                        .old = widest,
                        .haveOld = !swapped};
    const Record done{.kind = Record::Kind::Done, .target = target, .identity = widest};
    journal_ += static_cast<std::int64_t>(journal::Encode(placed).size() + journal::Encode(done).size() + 2);
  }

  void ConfigRewrite(const ConversionStep& step) {
    const Replaced& r = step.replaces.front();
    Tally t;
    const Input config = Open(kConfigFileName, r.mode, 1, t);
    NewFile(std::max<std::int64_t>(config.bytes, config_record::kSize), kConfigFileName, false);
    Creates(kNewConfigName, t, kConfigFileName);
    Renames(kConfigFileName, t);
    SayLine(std::string("  configuration: korvel.dat is rewritten through korvel.dat.new") +
            (t.problems > 0 ? ", " + Plural(t.problems, "PROBLEM") : ""));
  }

  // Each base's last-read file; users.dat is looked up once a pointer names
  // a user.
  void LastReads(const ConversionStep& step) {
    namespace lr = last_read_record;
    const Read& userLookup = step.reads.at(1);
    const Replaced& r = step.replaces.front();
    Tally bases;
    const Input msgBases = BaseList(step.reads.at(0), bases);
    Tally files;
    bool lookups = false;
    ForEachStem(r, msgBases, [&](const std::string& stem) {
      const std::string path = r.target(stem);
      if (!FirstTime(At(path))) return;
      if (Done(path)) {
        ++files.converted;
        return;
      }
      const Input jlr = Open(path, r.mode, r.oldRecord, files);
      if (!jlr.exists) {
        Warn(MissingWarning(Missing::UnreadBase), path);
        return;
      }
      if (!jlr.opened) return;
      NewFile(jlr.bytes, path, r.swapped);
      if (!lookups) {
        ForEachRecord(jlr, r.oldRecord, [&](std::span<const Byte> record) {
          lookups = static_cast<std::int32_t>(Get32(record.data() + lr::kUserRef)) >= 1;
          return !lookups;  // one pointer that names a user is enough
        });
      }
      Replaces(r, stem, path, files);
    });
    if (lookups) {
      Tally users;
      const Input u = Open(DataPath() + userLookup.name, userLookup.mode, userLookup.recordSize, users);
      if (!u.exists) Warn(MissingWarning(Missing::NoUserLookup), DataPath() + userLookup.name);
      files.problems += users.problems;
    }
    Line(step.name + " (" + Plural(static_cast<std::int64_t>(bases.records), "message base") + ")", files);
  }

  // Each group file, in place.
  void Groups(const ConversionStep& step) {
    const Replaced& r = step.replaces.front();
    Tally groups;
    ForEachStem(r, Input{}, [&](const std::string& stem) {
      const std::string path = r.target(stem);
      if (Done(path)) {
        ++groups.converted;
        return;
      }
      const Input in = Open(path, r.mode, r.oldRecord, groups);
      if (!in.exists) {
        Warn(MissingWarning(Missing::GroupFile), path);
        return;
      }
      if (!in.opened) return;
      NewFile(in.bytes / r.oldRecord * r.newRecord, path, r.swapped);
      Replaces(r, stem, path, groups);
    });
    Line(step.name, groups);
  }

  // Each file base's index, made from its list; a trailing fragment of the
  // list gives one more entry.
  void Indexes(const ConversionStep& step) {
    const Replaced& r = step.replaces.front();
    Tally fileBaseTally;
    const Input fileBases = BaseList(step.reads.at(0), fileBaseTally);
    Tally lists;
    ForEachStem(r, fileBases, [&](const std::string& stem) {
      const std::string index = r.target(stem);
      if (!FirstTime(At(r.source(stem)))) return;
      if (Done(index)) {
        ++lists.converted;
        return;
      }
      const std::string listPath = r.source(stem);
      const Input list = Open(listPath, r.mode, r.oldRecord, lists);
      if (!list.exists) {
        Warn(MissingWarning(Missing::NoIndex), listPath);
        return;
      }
      if (!list.opened) return;
      NewFile((list.bytes + r.oldRecord - 1) / r.oldRecord * r.newRecord, index, r.swapped);
      Replaces(r, stem, index, lists);
    });
    Line(step.name + " (" + Plural(static_cast<std::int64_t>(fileBaseTally.records), "file base") + ")", lists);
  }

  // theme.dat, without which the run stops.
  void Theme(const ConversionStep& step) {
    const Replaced& r = step.replaces.front();
    Tally t;
    ForEachStem(r, Input{}, [&](const std::string& stem) {
      const std::string path = r.target(stem);
      if (Done(path)) {
        ++t.converted;
        return;
      }
      const Input in = Open(path, r.mode, r.oldRecord, t);
      if (!in.exists) {
        ++t.problems;
        Block(path + " is missing; the run stops at the theme conversion", CauseInWords(path, std::strerror(ENOENT)));
      } else if (in.opened) {
        NewFile(in.bytes / r.oldRecord * r.newRecord, path, r.swapped);
        Replaces(r, stem, path, t);
      }
    });
    Line(step.name, t);
  }

  // Every base's scan file, rebuilt with one record for each user: the
  // inputs must all be there, and the old scan file is read only when there
  // are users.
  void Scans(const ConversionStep& step) {
    Tally inputs;
    std::vector<Input> needed;
    for (const Read& read : step.reads) {
      needed.push_back(OpenRead(read, inputs));
      if (!needed.back().exists) {
        ++inputs.problems;
        Block(DataPath() + read.name + " is missing; the scan conversion needs it",
              CauseInWords(DataPath() + read.name, std::strerror(ENOENT)));
      }
    }
    const std::int64_t users = needed.at(0).bytes / step.reads.at(0).recordSize;
    Tally scans;
    scans.problems += inputs.problems;
    for (std::size_t i = 0; i < step.replaces.size(); ++i) {
      const Replaced& r = step.replaces[i];
      ForEachStem(r, needed.at(i + 1), [&](const std::string& stem) {
        const std::string old = r.target(stem);
        if (!FirstTime(At(old))) return;
        if (Done(old)) {
          ++scans.converted;
          return;
        }
        if (Look(DirectoryOf(old)).kind == Kind::Missing) {
          Warn("passed over, their directory does not exist", old);
          return;
        }
        Creates(r.newFile(stem), scans, old);
        if (users > 0) {
          const Input in = Open(old, r.mode, r.oldRecord, scans);
          if (!in.exists) Warn(MissingWarning(Missing::BaseDefaults), old);
        }
        NewFile(users * r.newRecord, old, r.swapped);
        Renames(old, scans);
        Journaled(r.newFile(stem), old, r.swapped);
      });
    }
    Line(step.name + " (" + Plural(users, "user") + ")", scans);
  }

  // One X.dat -> X.new conversion whose new file the driver swaps.
  void RecordConversion(const ConversionStep& step) {
    const Replaced& r = step.replaces.front();
    for (const std::string& base : r.bases) {
      Tally t;
      const std::string stem = DataPath() + base;
      const std::string path = r.target(stem);
      const Input in = Open(path, r.mode, r.oldRecord, t);
      if (!in.exists) Warn(MissingWarning(Missing::NothingToConvert), path);
      if (in.opened) {
        NewFile(in.bytes / r.oldRecord * r.newRecord, path, r.swapped);
        Replaces(r, stem, path, t);
      }
      Line(r.target(base), t);
    }
  }

  // A new file of `bytes` the run writes in place of `target`, in whole
  // blocks of the file system. One that replaces its old file at once lives
  // beside it only until its rename, which frees the old file's space; one
  // left for the stage's swaps stays beside its old file until the stage
  // ends. What a new file takes beyond its old one (all of it where there was
  // none) stays taken for the rest of the run, and so does every old file a
  // backup keeps a link to. The stage's journal is there all along beside
  // them, and grows by each file's records. The run's need is the largest sum
  // of these at one time.
  void NewFile(std::int64_t bytes, const std::string& target, bool swapped) {
    const std::int64_t blocks = WholeBlocks(bytes);
    const FileIdentity old = IdentityOf(target);
    const std::int64_t freed = old.exists && backup_.empty() ? WholeBlocks(old.size) : 0;
    if (swapped) {
      held_ += blocks;
      swapGrowth_ += blocks - freed;
    }
    // A backup's manifest on this file system is written anew (beside the
    // one it replaces) before each replacement it covers.
    const std::int64_t manifest = ManifestGrowth(target);
    const std::int64_t manifests = manifest == 0 ? 0 : WholeBlocks(manifest_) + WholeBlocks(manifest_ + manifest);
    manifest_ += manifest;
    peak_ = std::max(peak_, grown_ + held_ + WholeBlocks(journal_) + manifests + (swapped ? 0 : blocks));
    if (!swapped) grown_ += blocks - freed;
  }

  // Bytes the manifest of a backup on the installation's file system grows by
  // for the replacement of `target`: its record of the old file, with
  // identities and owner as wide as they can be, and of its temporary name.
  std::int64_t ManifestGrowth(const std::string& target) {
    if (backup_.empty() || !BackupHere()) return 0;
    Manifest m;
    const std::int64_t empty = static_cast<std::int64_t>(EncodeManifest(m).size());
    m.entries.push_back(WidestEntry(target));
    m.temporaries.emplace_back(target + ".new", false);
    if (manifest_ == 0) {
      m.root = WorkingDirectory();
      m.dataPath = DataPath();
      m.fromRevision = Config().DataVersion();
      return static_cast<std::int64_t>(EncodeManifest(m).size());
    }
    return static_cast<std::int64_t>(EncodeManifest(m).size()) - empty;
  }
  // Whether the backup lies on the file system of the data directory.
  bool BackupHere() {
    if (!backupHere_) {
      std::string dir = AbsoluteBackup();
      while (dir.size() > 1 && !IdentityOf(dir).exists) dir = dir.substr(0, dir.rfind('/') == 0 ? 1 : dir.rfind('/'));
      backupHere_ = SameFileSystem(dir, DataPath().empty() ? "." : DataPath());
    }
    return *backupHere_;
  }

  void Conversion(const ConversionStep& step) {
    seen_.clear();
    switch (step.frame) {
      case Frame::LastReads: LastReads(step); break;
      case Frame::Groups: Groups(step); break;
      case Frame::Indexes: Indexes(step); break;
      case Frame::Theme: Theme(step); break;
      case Frame::Scans: Scans(step); break;
      case Frame::Record: RecordConversion(step); break;
      case Frame::Config: ConfigRewrite(step); break;
    }
  }

  // --- the journal of an interrupted run --------------------------------------
  // False when the run could not take it up.
  bool TakeUpJournal(std::string& stamp) {
    using K = journal::Preview::Kind;
    const std::string path = journalPlace_.path;
    const Node node = Look(path);
    if (node.kind == Kind::Special) {
      // The run would wait on it for ever.
      Block("A SPECIAL FILE STANDS AT THE JOURNAL'S NAME " + path, CauseInWords(path, "not a regular file"));
      return false;
    }
    const journal::Preview p = journal::Peek(journalPlace_, stamp, StageFilesIn(chain_));
    switch (p.kind) {
      case K::None:
      case K::Discarded:
        if (p.kind == K::Discarded) {
          SayLine("An interrupted run left the journal " + path + "; it no longer fits, and a run drops it.");
        }
        // Without a journal to take them up, new files on disk are an earlier
        // run's leftovers, which the run writes over.
        for (const std::string& left : LeftoverNewFiles(chain_)) {
          Warn("new files an earlier run left (delete them after restoring a backup)", left);
        }
        return true;
      case K::Failed:
        if (p.problem.kind == Problem::Kind::Failed) {
          Block(p.problem.text, FileCause(p.problem.path.empty() ? path : p.problem.path, p.problem.result));
        } else {
          Block(p.problem.text, CauseInWords(path, "the journal of an interrupted run does not fit this installation"));
          SayLine("  If a backup was restored over this installation, delete the journal and the new files the");
          SayLine("  interrupted run left: " + Printable(path) + [&] {
            std::string all;
            for (const std::string& left : LeftoverNewFiles(chain_)) all += ", " + Printable(left);
            return all;
          }());
        }
        return false;
      case K::Committed:
      case K::Open:
        break;
    }
    SayLine("An interrupted run of the conversion of v" + Printable(p.revision) + " left its journal " + path +
            (p.kind == K::Committed ? "; a run completes that stage first." : "; a run resumes that stage."));
    Tally t;
    RecordFile file(path);
    const FileResult code = file.OpenExisting(1, kModeReadWrite);
    if (code != kFileOk) {
      Block("THE JOURNAL " + path + " CANNOT BE WRITTEN", FileCause(path, code));
      return false;
    }
    file.Close();
    for (const std::string& target : p.done) MarkDone(target);
    for (const auto& [newFile, target] : p.due) {
      if (newFile.empty() || Look(newFile).kind == Kind::Missing) {
        MarkDone(target);  // the rename had happened
        continue;
      }
      MarkDone(newFile);  // what the target will be
      view_[target] = newFile;
      Renames(target, t);
    }
    if (p.kind == K::Committed) {
      Stamp();
      Writable(DirectoryOf(path), R_OK | W_OK | X_OK, t);
      stamp = p.next;
      done_.clear();
    } else {
      journalStage_ = p.revision;
    }
    return true;
  }

  // The run's need of disk space at its peak, and whether it is free.
  void DiskSpace() {
    SayLine("");
    const std::int64_t free = FreeBytes(DataPath());
    SayLine("Disk space: at its peak the run needs " + KiB(peak_) + " for new files; " +
            (free < 0 ? std::string("the free space is unknown")
                      : KiB(free) + " are free in " + Printable(DataPath().empty() ? "." : DataPath())));
    if (free >= 0 && free < peak_) blockers_.push_back("not enough free disk space");
  }

  const Chain& chain_;
  bool password_ = false;
  journal::Place journalPlace_;  // of the interrupted run's journal, which is only read
  std::string backup_;
  std::string journalStage_;
  bool dataDirExists_ = true;
  bool stampChecked_ = false;
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen_;  // files met in the conversion in hand
  std::int64_t held_ = 0;  // bytes of the new files the stage in hand keeps for its swaps
  std::int64_t peak_ = 0;  // the most bytes of new files at one time
  std::int64_t journal_ = 0;  // bytes the stage in hand's journal grows to, so far
  std::int64_t grown_ = 0;    // bytes the files put in place so far take beyond the old ones
  std::int64_t swapGrowth_ = 0;  // the same for the stage in hand's swaps, once they are made
  std::int64_t manifest_ = 0;    // bytes of a backup's manifest so far
  std::optional<bool> backupHere_;
};

int Checker::Run() {
  // With the rights of the run, and its refusals.
  RunLock lock;
  if (const std::optional<int> refused = StartMode(
          {.purpose = "Checking the installation; no file is changed.", .refusedVerdict = kRefusedVerdict}, chain_,
          lock)) {
    return *refused;
  }
  journalPlace_ = {JournalName(DataPath()), LatestRevision};
  SayLine("Data directory................: " + Printable(DataPath()));
  SayLine("");
  {
    std::vector<std::string> refusals;
    backup::Check(chain_, backup_, refusals, blockers_);
    if (!refusals.empty()) {
      SayLine("");
      SayLine("A run would be refused at the start.");
      return kExitNoConfig;
    }
  }
  // As for the run: without the journal's directory and the data directory,
  // a stage runs without a journal.
  dataDirExists_ = Look(DataPath()).kind != Kind::Missing ||
                   Look(DirectoryOf(journalPlace_.path)).kind != Kind::Missing;
  if (!dataDirExists_) {
    SayLine("The data directory " + Printable(DataPath()) + " does not exist: there is no data file to convert.");
  }
  std::string stamp = Config().DataVersion();
  if (dataDirExists_ && !TakeUpJournal(stamp)) return Verdict();
  if (const std::optional<Refusal> refusal = RefusalOfRevision(chain_, stamp)) {
    blockers_.push_back(NewerThanLatest(stamp) ? "data revision v" + Printable(stamp) + " needs a newer korvel-upgrade"
                                               : refusal->line);
    Report(*refusal);
    return Verdict();
  }
  if (stamp == LatestRevision && password_) {
    // PASSWORD mode: users.dat rewritten through users.new, outside any
    // stage journal.
    SayLine("PASSWORD mode: the password texts left in users.dat are hashed into users.new, which takes its "
            "place.");
    Conversion(PasswordModeFiles());
    DiskSpace();
    return Verdict();
  }
  if (stamp == LatestRevision) {
    SayLine("No actions to take, your data files are up to date.");
    return Verdict();
  }

  std::size_t first = chain_.size();
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (chain_[i].revision == stamp) first = i;
  }
  for (std::size_t i = first; i < chain_.size(); ++i) {
    const Stage& stage = chain_[i];
    std::string names;
    for (const ConversionStep& step : stage.steps) names += (names.empty() ? "" : ", ") + step.name;
    SayLine("Stage " + std::to_string(i + 1) + ": v" + stage.revision + " -> v" + stage.nextRevision + " (" +
            names + ")");
    if (!stage.available) {
      blockers_.push_back("stage " + std::to_string(i + 1) + " is not part of this build");
      SayLine("  THE CONVERSION OF DATA REVISION " + stage.revision + " IS NOT PART OF THIS BUILD");
      continue;
    }
    JournalOfStage(stage.revision);
    for (const ConversionStep& step : stage.steps) Conversion(step);
    Stamp();
    done_.clear();  // what the journal recorded belongs to its one stage
    held_ = 0;      // the stage's swaps free the old files
    grown_ += swapGrowth_;
    swapGrowth_ = 0;
    // The stamp: korvel.dat.new beside the stage's whole journal.
    peak_ = std::max(peak_, grown_ + WholeBlocks(journal_) + WholeBlocks(config_record::kSize));
    journal_ = 0;   // erased once the stamp is written
  }
  DiskSpace();
  return Verdict();
}

}  // namespace

int RunCheck(const Chain& chain, bool verbose, const std::string& backup, bool password) {
  Checker checker(chain, verbose);
  checker.SetBackup(backup);
  checker.SetPassword(password);
  const int status = checker.Run();
  ReleaseDirectories();
  FlushCauses();
  return status;
}

}  // namespace korvel
