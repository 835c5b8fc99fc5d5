#include "convert/file_names.h"
#include "driver/check.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "convert/base_names.h"
#include "convert/records/event_record.h"
#include "convert/records/file_base_record.h"
#include "convert/records/file_list_record.h"
#include "convert/records/group_record.h"
#include "convert/records/last_read_record.h"
#include "convert/records/msg_base_record.h"
#include "convert/records/scan_record.h"
#include "convert/records/server_record.h"
#include "convert/records/theme_record.h"
#include "convert/records/user_record.h"
#include "driver/config.h"
#include "driver/driver.h"
#include "driver/privileges.h"
#include "driver/stage_files.h"
#include "support/console.h"
#include "support/file_ops.h"
#include "support/journal.h"
#include "support/record_file.h"
#include "support/sys.h"

namespace korvel {
namespace {

// How each conversion opens the files it only reads; the check opens them the
// same way, so that a file the run cannot open in its mode is found here.
constexpr std::uint8_t kConfigOpen = kModeShared;       // korvel.dat
constexpr std::uint8_t kBaseListOpen = kModeRead;       // mbases.dat (last-read), fbases.dat (indexes)
constexpr std::uint8_t kLastReadOpen = kModeRead;       // each .jlr
constexpr std::uint8_t kUserLookupOpen = kModeShared;   // users.dat, looked up for the last-read pointers
constexpr std::uint8_t kGroupOpen = kModeShared;        // groups_g.dat, groups_f.dat
constexpr std::uint8_t kFileListOpen = kModeRead;       // each .dir
constexpr std::uint8_t kThemeOpen = kModeShared;        // theme.dat
constexpr std::uint8_t kScanInputsOpen = kModeShared;   // users.dat, mbases.dat, fbases.dat, each .scn
constexpr std::uint8_t kRecordFileOpen = kModeShared;   // the X.dat -> X.new conversions

enum class Kind { Missing, Regular, Directory, Special, Unknown };

struct Node {
  Kind kind = Kind::Missing;
  int err = 0;  // of the stat that failed, for Unknown
};

Node Look(const std::string& path) {
  struct stat st {};
  if (Sys().stat(path.empty() ? "." : path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {Kind::Missing, errno};
    return {Kind::Unknown, errno};
  }
  if (S_ISREG(st.st_mode)) return {Kind::Regular, 0};
  if (S_ISDIR(st.st_mode)) return {Kind::Directory, 0};
  return {Kind::Special, 0};
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Plural(std::int64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// The facts of an input file, opened as the run opens it.
struct Input {
  bool exists = false;
  bool opened = false;
  std::int64_t bytes = 0;
  std::string path;  // the file that will be there when the run opens it
};

// What a conversion did with its files, for its one line.
struct Tally {
  int files = 0;
  std::int64_t records = 0;
  int missing = 0;
  int converted = 0;
  int problems = 0;

  std::string Text() const {
    std::string t = Plural(files, "file") + ", " + Plural(records, "record");
    if (missing > 0) t += ", " + std::to_string(missing) + " missing";
    if (converted > 0) t += ", " + std::to_string(converted) + " already converted";
    if (problems > 0) t += ", " + Plural(problems, "PROBLEM");
    return t;
  }
};

class Checker {
 public:
  Checker(const Chain& chain, bool verbose) : chain_(chain), verbose_(verbose) {}

  int Run();

 private:
  // --- findings -----------------------------------------------------------
  void Block(const std::string& line, const Cause& cause) {
    if (std::find(blockers_.begin(), blockers_.end(), line) == blockers_.end()) blockers_.push_back(line);
    SayLine("  " + line);
    ReportCause(cause);
  }
  void Warn(const std::string& kind, const std::string& path) { warnings_[kind].push_back(path); }

  // --- what the run will find ----------------------------------------------
  // The file the run finds at `path` once the interrupted run's replacements
  // are completed.
  std::string At(const std::string& path) const {
    const auto it = view_.find(path);
    return it == view_.end() ? path : it->second;
  }
  // Whether the interrupted stage already put this file in place, however the
  // base names it (another spelling, a link): the file is the same.
  bool Done(const std::string& target) const {
    const FileIdentity id = IdentityOf(At(target));
    return id.exists && done_.count({id.device, id.inode}) != 0;
  }
  void MarkDone(const std::string& file) {
    const FileIdentity id = IdentityOf(file);
    if (id.exists) done_.insert({id.device, id.inode});
  }

  // Opens an input as the run does. A missing file is no problem here; the
  // caller says what it means.
  Input Open(const std::string& name, std::uint8_t mode, int recordSize, Tally& tally) {
    Input in;
    in.path = At(name);
    const Node node = Look(in.path);
    if (node.kind == Kind::Missing) {
      ++tally.missing;
      return in;
    }
    in.exists = true;
    ++tally.files;
    if (node.kind == Kind::Unknown) {
      ++tally.problems;
      Block(name + " cannot be looked at", CauseInWords(in.path, std::strerror(node.err)));
      return in;
    }
    if (node.kind != Kind::Regular) {
      ++tally.problems;
      Block(name + (node.kind == Kind::Directory ? " is a directory" : " is not a regular file") +
                "; the run cannot read it as a data file",
            CauseInWords(in.path, "not a regular file"));
      return in;
    }
    RecordFile file(in.path);
    const int code = file.OpenExisting(1, mode);
    if (code != kFileOk) {
      ++tally.problems;
      Block(name + " CANNOT BE OPENED" + (mode == kModeRead ? "" : " for reading and writing, as the run opens it"),
            FileCause(in.path, code));
      return in;
    }
    const int sizeCode = file.SizeBytes(in.bytes);
    if (sizeCode != kFileOk) {
      ++tally.problems;
      Block(name + " cannot be read", FileCause(in.path, sizeCode));
      return in;
    }
    in.opened = true;
    tally.records += in.bytes / recordSize;
    if (in.bytes % recordSize != 0) Warn("bytes behind the last whole record", name);
    return in;
  }

  // The run creates a new file at `path` to replace `target` (in the
  // directory of the file a link at `target` leads to). Whatever has the name
  // is removed first; a directory cannot be, and then the create fails.
  void Creates(const std::string& path, Tally& tally, const std::string& target = {}) {
    const std::string actual = target.empty() ? path : ReplacementName(path, target);
    struct stat st {};
    if (Sys().lstat(actual.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      ++tally.problems;
      Block("a directory stands at " + actual + ", where the run writes a new file",
            CauseInWords(actual, "is a directory"));
      return;
    }
    Writable(DirectoryOf(actual), W_OK | X_OK, tally);
  }

  // The run renames a new file over `target` (over the file a link there
  // leads to) and flushes the directory.
  void Renames(const std::string& linkedTarget, Tally& tally) {
    const std::string target = ResolveLinks(linkedTarget);
    if (Look(target).kind == Kind::Directory) {
      ++tally.problems;
      Block("a directory stands at " + target + ", which the run replaces by a file",
            CauseInWords(target, "is a directory"));
      return;
    }
    Writable(DirectoryOf(target), R_OK | W_OK | X_OK, tally);
  }

  void Writable(const std::string& dir, int how, Tally& tally) {
    const std::string key = std::to_string(how) + dir;
    if (checkedDirs_.count(key) == 0) {
      const bool ok = Sys().access(dir.c_str(), how) == 0;
      const int err = errno;
      checkedDirs_[key] = ok;
      // One line for a directory, however many files the run puts there.
      if (!ok && blockedDirs_.insert(dir).second) {
        Block("FILES IN " + (dir == "." ? std::string("THE WORKING DIRECTORY") : "THE DIRECTORY " + dir) +
                  " CANNOT BE REPLACED: IT DOES NOT LET THIS ACCOUNT CREATE AND RENAME FILES",
              CauseInWords(dir, std::strerror(err)));
      }
    }
    if (!checkedDirs_[key]) ++tally.problems;
  }

  // The base records of a base file, read from the file the run will read.
  std::vector<std::vector<Byte>> Records(const Input& in, int recordSize) {
    std::vector<std::vector<Byte>> records;
    if (!in.opened) return records;
    RecordFile file(in.path);
    if (file.OpenExisting(recordSize, kModeRead) != kFileOk) return records;
    std::int64_t count = 0;
    if (file.Size(count) != kFileOk) return records;
    for (std::int64_t i = 0; i < count; ++i) {
      std::vector<Byte> record(static_cast<std::size_t>(recordSize));
      const int code = file.Read(record.data(), 1);
      if (code != kFileOk) {
        Block(in.path + " cannot be read", FileCause(in.path, code));
        break;
      }
      records.push_back(std::move(record));
    }
    return records;
  }

  void Line(const std::string& what, const Tally& tally) { SayLine("  " + what + ": " + tally.Text()); }

  // A base whose FileName or Path is no plain name has none of its files
  // opened by the run, which names it and leaves the stage unstamped.
  bool SafeBase(const std::vector<Byte>& base, bool messageBase, std::int64_t number) {
    namespace mb = msg_base_record::old_layout;
    namespace fb = file_base_record::old_layout;
    const std::string fileName = messageBase ? GetText(base.data() + mb::kFileName, mb::kFileNameCapacity)
                                             : GetText(base.data() + fb::kFileName, fb::kFileNameCapacity);
    const std::string path = messageBase ? GetText(base.data() + mb::kPath, mb::kPathCapacity) : DataPath();
    if (IsSafeBaseFileName(fileName) && IsSafeBasePath(path)) return true;
    const char* basesName = messageBase ? "mbases.dat" : "fbases.dat";
    Block(UnsafeBaseText(basesName, number),
          CauseInWords(DataPath() + basesName, "record " + std::to_string(number) + " names its files \"" +
                                                   Printable(path) + "\" + \"" + Printable(fileName) +
                                                   "\", which is no plain file name"));
    return false;
  }

  // --- the run's steps ------------------------------------------------------
  void JournalOfStage(const std::string& revision) {
    if (!dataDirExists_) return;
    if (journalStage_ == revision) return;  // taken up at start-up and continued
    Tally t;
    Creates(journal::JournalPath(), t);
    Writable(DirectoryOf(journal::JournalPath()), R_OK | W_OK | X_OK, t);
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

  void ConfigRewrite() {
    Tally t;
    (void)Open(kConfigFileName, kConfigOpen, 1, t);
    Creates(kNewConfigName, t, kConfigFileName);
    Renames(kConfigFileName, t);
    SayLine(std::string("  configuration: korvel.dat is rewritten through korvel.dat.new") +
            (t.problems > 0 ? ", " + Plural(t.problems, "PROBLEM") : ""));
  }

  void StageOne() {
    namespace mb = msg_base_record::old_layout;
    namespace fb = file_base_record::old_layout;
    namespace lr = last_read_record;
    Tally bases;
    const Input msgBases = Open(DataPath() + "mbases.dat", kBaseListOpen, mb::kSize, bases);
    if (!msgBases.exists) Warn("missing, nothing to convert", DataPath() + "mbases.dat");
    Tally files;
    bool lookups = false;
    std::int64_t number = 0;
    for (const auto& base : Records(msgBases, mb::kSize)) {
      if (!SafeBase(base, true, ++number)) continue;
      const std::string stem = GetText(base.data() + mb::kPath, mb::kPathCapacity) +
                               GetText(base.data() + mb::kFileName, mb::kFileNameCapacity);
      const std::string path = LastReadName(stem);
      if (Done(path)) {
        ++files.converted;
        continue;
      }
      const Input jlr = Open(path, kLastReadOpen, lr::kSize, files);
      if (!jlr.exists) {
        Warn("missing, the run passes over them", path);
        continue;
      }
      if (!jlr.opened) continue;
      space_ += jlr.bytes;
      for (const auto& record : Records(jlr, lr::kSize)) {
        if (static_cast<std::int32_t>(Get32(record.data() + lr::kUserRef)) >= 1) lookups = true;
      }
      Creates(NewLastReadName(stem), files, path);
      Renames(path, files);
    }
    if (lookups) {
      Tally users;
      const Input u = Open(DataPath() + "users.dat", kUserLookupOpen, user_record::kSize, users);
      if (!u.exists) Warn("missing, every last-read pointer becomes -1", DataPath() + "users.dat");
      files.problems += users.problems;
    }
    Line("last-read pointers (" + Plural(static_cast<std::int64_t>(bases.records), "message base") + ")", files);

    Tally groups;
    for (const char* name : group_record::kGroupFiles) {
      const std::string path = DataPath() + name;
      if (Done(path)) {
        ++groups.converted;
        continue;
      }
      const Input in = Open(path, kGroupOpen, group_record::old_layout::kSize, groups);
      if (!in.exists) {
        Warn("missing, the run passes over them", path);
        continue;
      }
      if (!in.opened) continue;
      space_ += in.bytes / group_record::old_layout::kSize * group_record::new_layout::kSize;
      Creates(NewGroupsName(DataPath()), groups, path);
      Renames(path, groups);
    }
    Line("groups", groups);

    Tally fileBaseTally;
    const Input fileBases = Open(DataPath() + "fbases.dat", kBaseListOpen, fb::kSize, fileBaseTally);
    if (!fileBases.exists) Warn("missing, nothing to convert", DataPath() + "fbases.dat");
    Tally lists;
    number = 0;
    for (const auto& base : Records(fileBases, fb::kSize)) {
      if (!SafeBase(base, false, ++number)) continue;
      const std::string name = GetText(base.data() + fb::kFileName, fb::kFileNameCapacity);
      const std::string index = IndexName(DataPath() + name);
      if (Done(index)) {
        ++lists.converted;
        continue;
      }
      const Input list = Open(FileListName(DataPath() + name), kFileListOpen, file_list_record::kEntrySize, lists);
      if (!list.exists) {
        Warn("missing, their base gets no index", FileListName(DataPath() + name));
        continue;
      }
      if (!list.opened) continue;
      space_ += (list.bytes + file_list_record::kEntrySize - 1) / file_list_record::kEntrySize *
                file_list_record::kIndexEntrySize;
      Creates(NewIndexName(DataPath() + name), lists, index);
      Renames(index, lists);
    }
    Line("file list indexes (" + Plural(static_cast<std::int64_t>(fileBaseTally.records), "file base") + ")",
         lists);
  }

  void StageTwo() {
    Tally t;
    const std::string path = DataFileName(DataPath(), "theme");
    if (Done(path)) {
      ++t.converted;
    } else {
      const Input in = Open(path, kThemeOpen, theme_record::old_layout::kSize, t);
      if (!in.exists) {
        ++t.problems;
        Block(path + " is missing; the run stops at the theme conversion", CauseInWords(path, std::strerror(ENOENT)));
      } else if (in.opened) {
        space_ += in.bytes / theme_record::old_layout::kSize * theme_record::new_layout::kSize;
        Creates(NewDataFileName(DataPath(), "theme"), t, path);
        Renames(path, t);
      }
    }
    Line("themes", t);
  }

  void StageThree() {
    namespace mb = msg_base_record::old_layout;
    namespace fb = file_base_record::old_layout;
    Tally inputs;
    Input needed[3];
    const char* names[] = {"users.dat", "mbases.dat", "fbases.dat"};
    const int sizes[] = {user_record::kSize, mb::kSize, fb::kSize};
    for (int i = 0; i < 3; ++i) {
      needed[i] = Open(DataPath() + names[i], kScanInputsOpen, sizes[i], inputs);
      if (!needed[i].exists) {
        ++inputs.problems;
        Block(DataPath() + names[i] + " is missing; the scan conversion needs it",
              CauseInWords(DataPath() + names[i], std::strerror(ENOENT)));
      }
    }
    const std::int64_t users = needed[0].bytes / user_record::kSize;
    Tally scans;
    scans.problems += inputs.problems;
    auto scanFile = [&](const std::string& stem, int oldSize, int newSize) {
      const std::string old = ScanName(stem);
      if (Done(old)) {
        ++scans.converted;
        return;
      }
      if (Look(DirectoryOf(old)).kind == Kind::Missing) {
        Warn("passed over, their directory does not exist", old);
        return;
      }
      Creates(NewScanName(stem), scans, old);
      if (users > 0) {
        const Input in = Open(old, kScanInputsOpen, oldSize, scans);
        if (!in.exists) Warn("missing, every user gets the base's defaults", old);
      }
      space_ += users * newSize;
      Renames(old, scans);
    };
    std::int64_t number = 0;
    for (const auto& base : Records(needed[1], mb::kSize)) {
      if (!SafeBase(base, true, ++number)) continue;
      scanFile(GetText(base.data() + mb::kPath, mb::kPathCapacity) +
                   GetText(base.data() + mb::kFileName, mb::kFileNameCapacity),
               scan_record::old_msg::kSize, scan_record::new_msg::kSize);
    }
    number = 0;
    for (const auto& base : Records(needed[2], fb::kSize)) {
      if (!SafeBase(base, false, ++number)) continue;
      scanFile(DataPath() + GetText(base.data() + fb::kFileName, fb::kFileNameCapacity),
               scan_record::old_file::kSize, scan_record::new_file::kSize);
    }
    Line("scan settings (" + Plural(users, "user") + ")", scans);
  }

  // One X.dat -> X.new conversion whose new file the driver swaps.
  bool RecordConversion(const char* base, int oldSize, int newSize) {
    Tally t;
    const std::string path = DataFileName(DataPath(), base);
    const Input in = Open(path, kRecordFileOpen, oldSize, t);
    if (!in.exists) Warn("missing, nothing to convert", path);
    if (in.opened) {
      space_ += in.bytes / oldSize * newSize;
      Creates(NewDataFileName(DataPath(), base), t, path);
      Renames(path, t);
    }
    Line(DataFileName("", base), t);
    return t.problems == 0;
  }

  void StageFour() {
    ConfigRewrite();
    (void)RecordConversion("users", user_record::kSize, user_record::kSize);
    (void)RecordConversion("fbases", file_base_record::old_layout::kSize, file_base_record::new_layout::kSize);
    (void)RecordConversion("mbases", msg_base_record::old_layout::kSize, msg_base_record::new_layout::kSize);
    (void)RecordConversion("servers", server_record::old_layout::kSize, server_record::new_layout::kSize);
    (void)RecordConversion("event", event_record::old_layout::kSize, event_record::new_layout::kSize);
  }

  void StageFive() {
    (void)RecordConversion("users", user_record::kSize, user_record::kSize);
    ConfigRewrite();
  }

  // --- the journal of an interrupted run --------------------------------------
  // False when the run could not take it up.
  bool TakeUpJournal(std::string& stamp) {
    using K = journal::Preview::Kind;
    const std::string path = journal::JournalPath();
    const Node node = Look(path);
    if (node.kind == Kind::Special) {
      // The run would wait on it for ever.
      Block("A SPECIAL FILE STANDS AT THE JOURNAL'S NAME " + path, CauseInWords(path, "not a regular file"));
      return false;
    }
    const journal::Preview p = journal::Peek(stamp, StageFilesOf);
    switch (p.kind) {
      case K::None:
        return true;
      case K::Discarded:
        SayLine("An interrupted run left the journal " + path + "; it no longer fits, and a run drops it.");
        return true;
      case K::Failed:
        if (p.problem.starts_with("UNABLE")) {
          Block(p.problem, LastCause(path));
        } else {
          Block(p.problem, CauseInWords(path, "the journal of an interrupted run does not fit this installation"));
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
    const int code = file.OpenExisting(1, kModeReadWrite);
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

  void Warnings() {
    if (warnings_.empty()) return;
    SayLine("");
    SayLine("Warnings (the run goes on past these):");
    for (const auto& [kind, paths] : warnings_) {
      std::string line = "  " + kind + ": " + Plural(static_cast<std::int64_t>(paths.size()), "file") + ": ";
      const std::size_t shown = verbose_ || paths.size() <= 3 ? paths.size() : 3;
      for (std::size_t i = 0; i < shown; ++i) line += (i == 0 ? "" : ", ") + Printable(paths[i]);
      if (paths.size() > shown) {
        line += " and " + std::to_string(paths.size() - shown) + " more (korvel-upgrade --check --verbose lists them)";
      }
      SayLine(line);
    }
  }

  int Verdict() {
    Warnings();
    SayLine("");
    if (blockers_.empty()) {
      SayLine("A run would go through.");
      return kExitOk;
    }
    std::string why;
    const std::size_t shown = blockers_.size() > 3 ? 3 : blockers_.size();
    for (std::size_t i = 0; i < shown; ++i) why += (i == 0 ? "" : "; ") + blockers_[i];
    if (blockers_.size() > shown) why += "; and " + std::to_string(blockers_.size() - shown) + " more";
    SayLine("A run would NOT go through: " + why + ".");
    return kExitFailed;
  }

  const Chain& chain_;
  const bool verbose_;
  std::vector<std::string> blockers_;
  std::map<std::string, std::vector<std::string>> warnings_;
  std::map<std::string, std::string> view_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> done_;  // device and inode
  std::map<std::string, bool> checkedDirs_;
  std::set<std::string> blockedDirs_;
  std::string journalStage_;
  bool dataDirExists_ = true;
  bool stampChecked_ = false;
  std::int64_t space_ = 0;
};

std::int64_t FreeBytes(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.empty() ? "." : dir.c_str(), &vfs) != 0) return -1;
  return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

std::string KiB(std::int64_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KiB"; }

int Checker::Run() {
  SayLine("");
  SayLine(kProductName);
  SayLine("Checking the installation; no file is changed.");
  SayLine("");
  // With the rights the run would have.
  if (!TakeOnOwnerOfConfig()) return kExitNoConfig;
  if (!LoadConfigPrefix()) return kExitNoConfig;
  // The refusals of the run are the check's too.
  RunLock lock;
  if (const std::optional<Refusal> refusal = RefusalAtStart(lock, false, chain_)) {
    Report(*refusal);
    SayLine("");
    SayLine("A run would be refused at the start.");
    return refusal->status;
  }
  journal::SetPath(JournalName(DataPath()));
  WriteVersionLines();
  SayLine("Data directory................: " + Printable(DataPath()));
  SayLine("");
  // As for the run: without the journal's directory and the data directory,
  // a stage runs without a journal.
  dataDirExists_ = Look(DataPath()).kind != Kind::Missing ||
                   Look(DirectoryOf(journal::JournalPath())).kind != Kind::Missing;
  if (!dataDirExists_) {
    SayLine("The data directory " + Printable(DataPath()) + " does not exist: there is no data file to convert.");
  }
  std::string stamp = Config().DataVersion();
  if (dataDirExists_ && !TakeUpJournal(stamp)) return Verdict();
  if (const std::optional<Refusal> refusal = RefusalOfRevision(chain_, stamp)) {
    blockers_.push_back(refusal->line);
    Report(*refusal);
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
    switch (i) {
      case 0: StageOne(); break;
      case 1: StageTwo(); break;
      case 2: StageThree(); break;
      case 3: StageFour(); break;
      default: StageFive(); break;
    }
    Stamp();
    done_.clear();  // what the journal recorded belongs to its one stage
  }
  SayLine("");
  const std::int64_t free = FreeBytes(DataPath());
  SayLine("Disk space: the run writes up to " + KiB(space_) + " of new files; " +
          (free < 0 ? std::string("the free space is unknown")
                    : KiB(free) + " are free in " + Printable(DataPath().empty() ? "." : DataPath())));
  if (free >= 0 && free < space_) blockers_.push_back("not enough free disk space");
  return Verdict();
}

}  // namespace

int RunCheck(const Chain& chain, bool verbose) {
  Checker checker(chain, verbose);
  const int status = checker.Run();
  FlushCauses();
  return status;
}

}  // namespace korvel
