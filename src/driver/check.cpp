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
#include "support/sys.h"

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
  if (Sys().statvfs(dir.empty() ? "." : dir.c_str(), &vfs) != 0) return -1;
  return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

std::string KiB(std::int64_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KiB"; }

// Walks the stages the run would walk, looking at each file as the run
// would meet it.
class Checker : private FileProbe {
 public:
  Checker(const Chain& chain, ConfigPrefix& prefix, bool verbose)
      : FileProbe(verbose), chain_(chain), prefix_(prefix) {}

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
          CauseInWords(prefix_.DataPath() + list.name, UnplainNamesCause(base.number, base.path, base.fileName)));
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

  // --- the conversions, as the stage's row describes their files ------------
  // Calls `each` with the stem of every file `f` walks; `list` is the base
  // list a walk over bases goes through, as the step opened it (none: as the
  // plan read it), whose records the plan read. A base whose names are no
  // plain names is named where the run meets it.
  template <typename Each>
  void ForEachStem(const FileStep& f, const Input* list, Each each) {
    if (f.walk == Walk::Config) {
      each(std::string(kConfigFileName));
      return;
    }
    if (f.walk == Walk::DataFiles) {
      for (const std::string& base : f.bases) each(prefix_.DataPath() + base);
      return;
    }
    const korvel::BaseList* bases = PlanOf(chain_).ListOf(f.walk);
    if (bases == nullptr || (list != nullptr ? !list->opened : !bases->exists)) return;
    for (const BaseRecord& base : bases->records) {
      if (PlainBase(*bases, base)) each(base.path + base.fileName);
    }
    if (bases->readFailed) {
      const std::string path = list != nullptr ? list->path : bases->path;
      Block(path + " cannot be read", FileCause(path, bases->failure));
    }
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

  // A file a conversion only reads, opened as it opens it. A base list is
  // what the plan's one reading of it found, as the conversion takes it.
  Input OpenRead(const FileStep& f, const std::string& path, Tally& tally) {
    const std::string name = f.walk == Walk::DataFiles && f.bases.size() == 1 ? f.target(f.bases.front()) : "";
    const korvel::BaseList* list = name == "mbases.dat"   ? &PlanOf(chain_).MessageBases()
                                   : name == "fbases.dat" ? &PlanOf(chain_).FileBases()
                                                          : nullptr;
    if (list == nullptr || list->path != path || At(path) != path || !list->Covers(f.mode)) {
      return Open(path, f.mode, f.oldRecord, tally);
    }
    const check::Opened opened{list->OpenIn(f.mode), list->bytes,
                               list->opened == kFileOk && !list->readFailed ? list->failure : kFileOk};
    return Open(path, f.mode, f.oldRecord, tally, &opened);
  }

  // A file the run needs is missing: a warning, or a problem when the run
  // cannot go through without it.
  void Missed(Missing missing, const std::string& path, Tally& tally) {
    if (!MissingStops(missing)) {
      Warn(MissingWarning(missing), path);
      return;
    }
    ++tally.problems;
    Block(path + " is " + MissingWarning(missing), CauseInWords(path, std::strerror(ENOENT)));
  }

  // What a line counts the records of a file as.
  static const char* CountedAs(Count counts) {
    switch (counts) {
      case Count::MessageBases: return "message base";
      case Count::FileBases: return "file base";
      case Count::Users: return "user";
      case Count::Nothing: break;
    }
    return "record";
  }

  // What the step in hand has met so far.
  struct StepState {
    Tally line;                          // its line's counts
    std::map<std::string, Input> read;   // the files it only read, by name
    std::int64_t counted = -1;           // what its line counts, when it counts something
    const char* word = nullptr;
    std::int64_t users = 0;
    bool asked = false;                  // a record asked for the files opened When::Asked
  };

  // A file the step only reads, opened as the run opens it. The records of
  // users.dat number the users; a base list whose records the line counts
  // stands apart from the line's files, its problems on lines of their own.
  void ProbeRead(const FileStep& f, StepState& step) {
    if (f.when == When::Asked && !step.asked) return;
    if (f.when == When::ThereAreUsers && step.users == 0) return;
    ForEachStem(f, nullptr, [&](const std::string& stem) {
      const std::string path = f.target(stem);
      Tally own;
      const Input in = OpenRead(f, path, own);
      if (!in.exists && f.missing) Missed(*f.missing, path, own);
      step.read[path] = in;
      const bool bases = f.counts == Count::MessageBases || f.counts == Count::FileBases;
      if (!bases) step.line.problems += own.problems;
      if (f.counts == Count::Users) step.users = static_cast<std::int64_t>(own.records);
      if (f.counts != Count::Nothing) {
        step.counted = static_cast<std::int64_t>(own.records);
        step.word = CountedAs(f.counts);
      }
    });
  }

  // Each file the step puts in place: the file it is made of, opened as the
  // run opens it, and the new file made, renamed over the old one and
  // journaled. A new file made of the old one's records is made only when
  // that could be read; one that is not is made whatever its open gave.
  void ProbeReplaced(const FileStep& f, StepState& step) {
    const korvel::BaseList* bases = PlanOf(chain_).ListOf(f.walk);
    const auto list = bases == nullptr ? step.read.end() : step.read.find(bases->path);
    const bool journaled = f.walk != Walk::Config;
    const bool ofRecords = f.MadeOfRecords();
    Tally& tally = step.line;
    ForEachStem(f, list == step.read.end() ? nullptr : &list->second, [&](const std::string& stem) {
      const std::string target = f.target(stem);
      const std::string from = f.ReadFrom(stem);
      if (f.onceEach && !FirstTime(At(from))) return;
      if (journaled && !f.swapped && Done(target)) {
        ++tally.converted;
        return;
      }
      if (f.sourceIsDirectory && Look(DirectoryOf(target)).kind == Kind::Missing) {
        Warn(MissingWarning(Missing::NoDirectory), target);
        return;
      }
      if (f.createdFirst) Creates(f.newFile(stem), tally, target);
      Input in;
      if (f.when != When::ThereAreUsers || step.users > 0) {
        in = Open(from, f.mode, f.oldRecord, tally);
        if (!in.exists && f.missing) {
          Missed(*f.missing, from, tally);
          if (ofRecords) return;
        }
        if (!in.opened && ofRecords) return;
      }
      NewFile(f.NewBytes(in.bytes, step.users), target, f.swapped);
      if (f.asks != nullptr && !step.asked) {
        ForEachRecord(in, f.oldRecord, [&](std::span<const Byte> record) {
          step.asked = f.asks(record);
          return !step.asked;  // one record that asks is enough
        });
      }
      if (!f.createdFirst) Creates(f.newFile(stem), tally, target);
      Renames(target, tally);
      if (journaled) Journaled(f.newFile(stem), target, f.swapped);
    });
  }

  // One conversion: each file of its row in turn, then its line.
  void Conversion(const ConversionStep& step) {
    seen_.clear();
    StepState state;
    for (const FileStep& f : step.files) {
      if (f.Replaces()) {
        ProbeReplaced(f, state);
      } else {
        ProbeRead(f, state);
      }
    }
    const std::string label = step.label.empty() ? step.name : step.label;
    const auto rewritten = std::find_if(step.files.begin(), step.files.end(),
                                        [](const FileStep& f) { return f.walk == Walk::Config; });
    if (rewritten != step.files.end()) {
      // Rewritten at once, outside the journal: no files to count.
      SayLine("  " + label + ": " + rewritten->target(kConfigFileName) + " is rewritten through " +
              rewritten->newFile(kConfigFileName) +
              (state.line.problems > 0 ? ", " + Plural(state.line.problems, "PROBLEM") : ""));
      return;
    }
    Line(state.counted < 0 ? label : label + " (" + Plural(state.counted, state.word) + ")", state.line);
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
      m.dataPath = prefix_.DataPath();
      m.fromRevision = prefix_.DataVersion();
      return static_cast<std::int64_t>(EncodeManifest(m).size());
    }
    return static_cast<std::int64_t>(EncodeManifest(m).size()) - empty;
  }
  // Whether the backup lies on the file system of the data directory.
  bool BackupHere() {
    if (!backupHere_) {
      std::string dir = AbsoluteBackup();
      while (dir.size() > 1 && !IdentityOf(dir).exists) dir = dir.substr(0, dir.rfind('/') == 0 ? 1 : dir.rfind('/'));
      backupHere_ = SameFileSystem(dir, prefix_.DataPath().empty() ? "." : prefix_.DataPath());
    }
    return *backupHere_;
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
    const std::int64_t free = FreeBytes(prefix_.DataPath());
    SayLine("Disk space: at its peak the run needs " + KiB(peak_) + " for new files; " +
            (free < 0 ? std::string("the free space is unknown")
                      : KiB(free) + " are free in " + Printable(prefix_.DataPath().empty() ? "." : prefix_.DataPath())));
    if (free >= 0 && free < peak_) blockers_.push_back("not enough free disk space");
  }

  const Chain& chain_;
  // korvel.dat's prefix, which the start reads.
  ConfigPrefix& prefix_;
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
          lock, prefix_)) {
    return *refused;
  }
  journalPlace_ = {JournalName(prefix_.DataPath()), LatestRevision};
  SayLine("Data directory................: " + Printable(prefix_.DataPath()));
  SayLine("");
  {
    std::vector<std::string> refusals;
    backup::Check(chain_, prefix_, backup_, refusals, blockers_);
    if (!refusals.empty()) {
      SayLine("");
      SayLine("A run would be refused at the start.");
      return kExitNoConfig;
    }
  }
  // As for the run: without the journal's directory and the data directory,
  // a stage runs without a journal.
  dataDirExists_ = Look(prefix_.DataPath()).kind != Kind::Missing ||
                   Look(DirectoryOf(journalPlace_.path)).kind != Kind::Missing;
  if (!dataDirExists_) {
    SayLine("The data directory " + Printable(prefix_.DataPath()) + " does not exist: there is no data file to convert.");
  }
  std::string stamp = prefix_.DataVersion();
  if (dataDirExists_ && !TakeUpJournal(stamp)) return Verdict(prefix_);
  if (const std::optional<Refusal> refusal = RefusalOfRevision(chain_, stamp)) {
    blockers_.push_back(NewerThanLatest(stamp) ? "data revision v" + Printable(stamp) + " needs a newer korvel-upgrade"
                                               : refusal->line);
    Report(*refusal);
    return Verdict(prefix_);
  }
  if (stamp == LatestRevision && password_) {
    // PASSWORD mode: users.dat rewritten through users.new, outside any
    // stage journal.
    SayLine("PASSWORD mode: the password texts left in users.dat are hashed into users.new, which takes its "
            "place.");
    Conversion(PasswordModeFiles());
    DiskSpace();
    return Verdict(prefix_);
  }
  if (stamp == LatestRevision) {
    SayLine("No actions to take, your data files are up to date.");
    return Verdict(prefix_);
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
  return Verdict(prefix_);
}

}  // namespace

int RunCheck(const Chain& chain, ConfigPrefix& prefix, bool verbose, const std::string& backup, bool password) {
  Checker checker(chain, prefix, verbose);
  checker.SetBackup(backup);
  checker.SetPassword(password);
  const int status = checker.Run();
  ReleaseDirectories();
  FlushCauses();
  return status;
}

}  // namespace korvel
