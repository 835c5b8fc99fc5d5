#include "driver/check.h"

#include <sys/statvfs.h>

#include <cstdint>
#include <string>
#include <vector>

#include "convert/records/file_base_record.h"
#include "convert/records/msg_base_record.h"
#include "convert/records/user_record.h"
#include "driver/chain.h"
#include "driver/config.h"
#include "driver/driver.h"
#include "driver/installation.h"
#include "driver/privileges.h"
#include "support/console.h"
#include "support/journal.h"
#include "support/run_lock.h"
#include "support/record_file.h"

namespace korvel {
namespace {

struct FileFacts {
  bool exists = false;
  bool readable = false;
  std::int64_t bytes = 0;
  int code = 0;
};

// Opens the file for reading only and takes its size; nothing is written.
FileFacts Inspect(const std::string& path) {
  FileFacts facts;
  RecordFile file(path);
  facts.code = file.OpenExisting(1, kModeRead);
  if (facts.code == kFileNotFound) return facts;
  facts.exists = true;
  if (facts.code != kFileOk) return facts;
  facts.readable = file.SizeBytes(facts.bytes) == kFileOk;
  return facts;
}

std::string Plural(std::int64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

class Checker {
 public:
  bool ok = true;
  std::int64_t spaceNeeded = 0;
  std::vector<std::string> blockers;

  // Reports one file: its record count and trailing fragment, or what is
  // wrong with it. Returns its facts.
  FileFacts File(const std::string& path, int recordSize, bool required, const char* missingNote) {
    const FileFacts f = Inspect(path);
    std::string line = "  " + path + ": ";
    if (!f.exists) {
      line += "missing";
      if (missingNote != nullptr) line += std::string(" (") + missingNote + ")";
      if (required) Block(path + " is missing");
    } else if (!f.readable) {
      line += "CANNOT BE OPENED (file code " + std::to_string(f.code) + ")";
      Block(path + " cannot be opened");
    } else {
      line += Plural(f.bytes / recordSize, "record");
      const std::int64_t fragment = f.bytes % recordSize;
      if (fragment != 0) line += ", " + Plural(fragment, "trailing byte") + " (not a whole record; not converted)";
    }
    SayLine(line);
    return f;
  }

  void Block(const std::string& why) {
    ok = false;
    blockers.push_back(why);
  }

  // The base records of a file in the old layout: (name, directory) pairs.
  std::vector<std::pair<std::string, std::string>> Bases(const std::string& path, int recordSize,
                                                         int nameOffset, int nameCapacity, int pathOffset,
                                                         int pathCapacity) {
    std::vector<std::pair<std::string, std::string>> bases;
    RecordFile file(path);
    if (file.OpenExisting(recordSize, kModeRead) != kFileOk) return bases;
    std::int64_t count = 0;
    if (file.Size(count) != kFileOk) return bases;
    std::vector<Byte> record(static_cast<std::size_t>(recordSize));
    for (std::int64_t i = 0; i < count; ++i) {
      if (file.Read(record.data(), 1) != kFileOk) {
        Block(path + " cannot be read");
        break;
      }
      const std::string name = GetText(record.data() + nameOffset, nameCapacity);
      const std::string dir = pathOffset < 0 ? DataPath() : GetText(record.data() + pathOffset, pathCapacity);
      bases.emplace_back(name, dir);
    }
    return bases;
  }

  std::vector<std::pair<std::string, std::string>> MsgBases() {
    namespace m = msg_base_record::old_layout;
    return Bases(DataPath() + "mbases.dat", m::kSize, m::kFileName, m::kFileNameCapacity, m::kPath,
                 m::kPathCapacity);
  }
  std::vector<std::pair<std::string, std::string>> FileBases() {
    namespace f = file_base_record::old_layout;
    return Bases(DataPath() + "fbases.dat", f::kSize, f::kFileName, f::kFileNameCapacity, -1, 0);
  }

  void StageOne() {
    File(DataPath() + "mbases.dat", msg_base_record::old_layout::kSize, false, "no last-read files to convert");
    File(DataPath() + "users.dat", user_record::kSize, false, "every last-read pointer becomes -1");
    for (const auto& [name, dir] : MsgBases()) {
      const FileFacts f = File(dir + name + ".jlr", 16, false, "passed over");
      spaceNeeded += f.bytes;  // written beside the old file
    }
    for (const char* group : {"groups_g.dat", "groups_f.dat"}) {
      const FileFacts f = File(DataPath() + group, 63, false, "passed over");
      spaceNeeded += f.bytes / 63 * 67;
    }
    File(DataPath() + "fbases.dat", file_base_record::old_layout::kSize, false, "no index is created");
    for (const auto& [name, dir] : FileBases()) {
      const FileFacts f = File(dir + name + ".dir", 121, false, "no index for this base");
      spaceNeeded += (f.bytes + 120) / 121 * 8;
    }
  }

  void StageTwo() {
    const FileFacts f = File(DataPath() + "theme.dat", 768, true, "the run would stop here");
    spaceNeeded += f.bytes / 768 * 576;
  }

  void StageThree(std::int64_t users) {
    File(DataPath() + "users.dat", user_record::kSize, true, "the scan conversion needs it");
    for (const char* name : {"mbases.dat", "fbases.dat"}) {
      const FileFacts f = Inspect(DataPath() + name);
      if (!f.exists || !f.readable) Block(DataPath() + name + " is needed by the scan conversion");
    }
    for (const auto& [name, dir] : MsgBases()) ScanFile(dir, name, 2, users * 6);
    for (const auto& [name, dir] : FileBases()) ScanFile(dir, name, 5, users * 9);
  }

  void ScanFile(const std::string& dir, const std::string& name, int oldSize, std::int64_t newBytes) {
    if (!Inspect(dir.empty() ? "." : dir).exists) {
      SayLine("  " + dir + name + ".scn: the directory is missing (\"CANNOT CREATE NEW SCAN FILE\"; the base is passed over)");
      return;
    }
    File(dir + name + ".scn", oldSize, false, "every user gets the base's defaults");
    spaceNeeded += newBytes;
  }

  void StageFour() {
    const struct {
      const char* name;
      int oldSize;
      int newSize;
    } files[] = {{"users.dat", 1536, 1536}, {"fbases.dat", 495, 640}, {"mbases.dat", 640, 768},
                 {"servers.dat", 128, 384}, {"event.dat", 412, 640}};
    for (const auto& f : files) {
      const FileFacts facts = File(DataPath() + f.name, f.oldSize, false, "nothing to convert");
      spaceNeeded += facts.bytes / f.oldSize * f.newSize;
    }
  }

  void StageFive() {
    const FileFacts f = File(DataPath() + "users.dat", user_record::kSize, false, "nothing to convert");
    spaceNeeded += f.bytes / user_record::kSize * user_record::kSize;
  }
};

std::int64_t FreeBytes(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.empty() ? "." : dir.c_str(), &vfs) != 0) return -1;
  return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

std::string KiB(std::int64_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KiB"; }

}  // namespace

int RunCheck() {
  SayLine("");
  SayLine(kProductName);
  SayLine("Checking the installation; no file is changed.");
  SayLine("");
  if (!TakeOnOwnerOfConfig()) return kExitNoConfig;
  if (!LoadConfigPrefix()) return kExitNoConfig;
  // The refusals of a run are the check's too.
  const std::string refusal = InstallationRefusal();
  if (!refusal.empty()) {
    SayLine(refusal);
    return kExitNoConfig;
  }
  RunLock lock;
  if (lock.Take(DataPath(), false) == RunLock::Result::Held) {
    SayLine(LockHeldText(lock.HolderPid()));
    return kExitNoConfig;
  }
  const std::string version = Config().DataVersion();
  journal::SetDirectory(DataPath());
  WriteVersionLines();
  SayLine("Data directory................: " + DataPath());
  SayLine("");
  if (Inspect(journal::JournalPath()).exists) {
    SayLine("An interrupted run left its journal " + journal::JournalPath() +
            "; a run completes or resumes that stage first.");
    SayLine("");
  }
  if (version == LatestRevision) {
    SayLine("No actions to take, your data files are up to date.");
    SayLine("A run would go through.");
    return kExitOk;
  }
  const FileFacts dataDir = Inspect(DataPath().empty() ? "." : DataPath());
  Checker check;
  for (const std::string& path : {std::string(kConfigFileName), journal::JournalPath()}) {
    if (const std::string why = ReplaceProblem(path); !why.empty()) check.Block(path + " " + why);
  }
  if (!dataDir.exists) {
    SayLine("The data directory " + DataPath() + " does not exist: there is no data file to convert.");
    SayLine("");
  }

  const Chain chain = DefaultChain();
  std::size_t first = chain.size();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].revision == version) first = i;
  }
  if (first == chain.size()) {
    SayLine("The revision v" + version + " is not one this updater knows; a run would convert nothing.");
    SayLine("A run would go through, but would change nothing.");
    return kExitOk;
  }
  const FileFacts users = Inspect(DataPath() + "users.dat");
  for (std::size_t i = first; i < chain.size(); ++i) {
    const Stage& stage = chain[i];
    std::string names;
    for (const ConversionStep& step : stage.steps) names += (names.empty() ? "" : ", ") + step.name;
    SayLine("Stage " + std::to_string(i + 1) + ": v" + stage.revision + " -> v" + stage.nextRevision +
            " (" + names + ")");
    if (!stage.available) check.Block("stage " + std::to_string(i + 1) + " is not part of this build");
    switch (i) {
      case 0: check.StageOne(); break;
      case 1: check.StageTwo(); break;
      case 2: check.StageThree(users.bytes / user_record::kSize); break;
      case 3: check.StageFour(); break;
      default: check.StageFive(); break;
    }
  }
  SayLine("");
  const std::int64_t free = FreeBytes(DataPath());
  SayLine("Disk space: the run writes up to " + KiB(check.spaceNeeded) + " of new files; " +
          (free < 0 ? std::string("the free space is unknown") : KiB(free) + " are free in " + DataPath()));
  if (free >= 0 && free < check.spaceNeeded) check.Block("not enough free disk space");
  if (check.ok) {
    SayLine("A run would go through.");
    return kExitOk;
  }
  std::string why;
  for (const std::string& b : check.blockers) why += (why.empty() ? "" : "; ") + b;
  SayLine("A run would NOT go through: " + why + ".");
  return kExitFailed;
}

}  // namespace korvel
