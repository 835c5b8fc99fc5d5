#include "support/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "support/held_dirs.h"
#include "support/sys.h"

namespace korvel {
namespace {

bool RetryWhileLocked(const std::function<FileResult()>& attempt, FileResult* result = nullptr) {
  FileResult last = kFileAccessDenied;
  LastFileError = last;
  int attempts = 0;
  while (attempts < FileRetryCount && last == kFileAccessDenied) {
    last = attempt();
    LastFileError = last;
    ++attempts;
    if (last == kFileAccessDenied) Sys().sleepMs(FileRetryDelayMs);
  }
  if (result != nullptr) *result = last;
  return last == kFileOk;
}

}  // namespace

void IdentityFromStat(const std::string& path, const struct stat& st, FileIdentity& id) {
  id.exists = true;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.fileSystem = FileSystemOfName(path, st);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::int64_t>(st.st_size);
  id.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

bool OpenExistingRetry(RecordFile& file, int recordSize, std::uint8_t openMode, FileResult* result) {
  return RetryWhileLocked([&] { return file.OpenExisting(recordSize, openMode); }, result);
}

bool CreateFileRetry(RecordFile& file, int recordSize, std::uint8_t /*openMode*/, FileResult* result) {
  return RetryWhileLocked([&] { return file.Create(recordSize); }, result);
}

bool SeekRetry(RecordFile& file, std::int32_t record, FileResult* result) {
  return RetryWhileLocked([&] { return file.Seek(record); }, result);
}

bool ReadRecordRetry(RecordFile& file, void* buffer) {
  return RetryWhileLocked([&] { return file.Read(buffer, 1); });
}

bool CopyDataFile(const std::string& source, const std::string& target, bool keepTime) {
  RecordFile in(source);
  LastFileError = in.OpenExisting(1, kModeShared);
  if (LastFileError != kFileOk) return false;
  std::uint32_t packedTime = 0;
  bool haveTime = false;
  if (keepTime) haveTime = in.GetModTime(packedTime) == kFileOk;
  RecordFile out(target);
  LastFileError = out.Create(1);
  if (LastFileError != kFileOk) {
    in.Close();
    return false;
  }
  std::vector<unsigned char> buffer(32768);
  bool complete = false;
  for (;;) {
    std::size_t n = 0;
    const FileResult readCode = in.ReadBytes(buffer.data(), buffer.size(), n);
    if (readCode != kFileOk) {
      LastFileError = readCode;
      break;
    }
    if (n == 0) {
      complete = true;
      break;
    }
    std::size_t w = 0;
    const FileResult writeCode = out.WriteBytes(buffer.data(), n, w);
    if (writeCode != kFileOk || w != n) {
      LastFileError = writeCode != kFileOk ? writeCode : kFileWriteFailed;
      break;
    }
  }
  if (complete) {
    const FileResult syncCode = out.Sync();
    if (syncCode != kFileOk) {
      LastFileError = syncCode;
      complete = false;
    }
  }
  in.Close();
  const FileResult closeCode = out.Close();
  if (complete && closeCode != kFileOk) {
    LastFileError = closeCode;
    complete = false;
  }
  // A partial target, left in place, carries the source's time as well.
  if (keepTime && haveTime) (void)out.SetModTime(packedTime);
  return complete;
}

std::uint8_t RenameReplacing(const std::string& oldName, const std::string& newName) {
  return static_cast<std::uint8_t>(RenameFile(oldName, newName));
}

void Replacements::SetKeeper(ReplaceKeeper keeper, std::string place) {
  keeper_ = std::move(keeper);
  keeperPlace_ = std::move(place);
  keepFailed_ = false;
}

int Replacements::Keep(const std::string& newFile, const std::string& target) {
  if (!keeper_) return kFileOk;
  // After one failed keep nothing more is replaced in this run.
  if (keepFailed_) return kFileNotKept;
  const int kept = keeper_(newFile, target);
  if (kept == kFileNotKept) keepFailed_ = true;
  return kept;
}

std::optional<FileIdentity> Replacements::TakeTarget(const std::string& resolved) {
  const auto noted = noted_.find(resolved);
  if (noted == noted_.end()) return std::nullopt;
  const FileIdentity id = noted->second;
  noted_.erase(noted);
  return id;
}

void Replacements::ForgetMadeFiles() {
  made_.clear();
  flushed_.clear();
}

std::optional<FileIdentity> Replacements::TakeFlushed(const std::string& newFile) {
  const auto noted = flushed_.find(newFile);
  if (noted == flushed_.end()) return std::nullopt;
  const FileIdentity id = noted->second;
  flushed_.erase(noted);
  return id;
}

// Gives the new file the replaced file's attributes and flushes it, so that
// the rename never puts unflushed data or wider permissions in the old file's
// place.
FileResult FlushForReplacement(Replacements& files, const std::string& newFile, const std::string& target,
                               FileIdentity* id) {
  if (const std::optional<FileIdentity> noted = files.TakeFlushed(newFile)) {
    const FileIdentity then = *noted;
    FileIdentity now;
    const FileResult looked = LookUpIdentity(newFile, now);
    if (looked != kFileOk) return looked;
    if (!now.exists) return kFileNotFound;
    if (SameFile(now, then)) {
      if (id != nullptr) *id = now;
      return kFileOk;
    }
  }
  RecordFile file(newFile);
  FileResult code = file.OpenExisting(1, kModeRead);
  if (code != kFileOk) return code;
  code = file.MatchAttributesOf(target);
  if (code == kFileOk) code = file.Sync();
  file.Close();
  if (code == kFileOk && id != nullptr) code = LookUpIdentity(newFile, *id);
  return code;
}

FileResult RenameIntoPlace(Replacements& files, const std::string& oldName, const std::string& newName,
                           bool syncDirectory, bool* placed) {
  if (placed != nullptr) *placed = false;
  if (const int kept = files.Keep(oldName, newName); kept != kFileOk) return kept;
  const std::uint8_t code = RenameReplacing(oldName, newName);
  if (code == kFileOk) {
    if (placed != nullptr) *placed = true;
    return syncDirectory ? SyncDirectoryOf(newName) : kFileOk;
  }
  // Only a move to another file system is done by copying, and then into a
  // new file beside the target that is renamed over it, so the old file is
  // never half overwritten. Any other failure of the rename leaves both files
  // as they are.
  if (code != EXDEV) return code;
  const std::string copy = newName + ".copy";
  if (!CopyDataFile(oldName, copy, true)) {
    const std::int32_t failed = LastFileError;
    (void)EraseFile(copy);
    return failed;
  }
  const FileResult prepared = FlushForReplacement(files, copy, newName);
  const FileResult renamed = prepared == kFileOk ? RenameFile(copy, newName) : prepared;
  if (renamed != kFileOk) {
    (void)EraseFile(copy);
    return renamed;
  }
  if (placed != nullptr) *placed = true;
  (void)EraseDataFile(oldName);
  return SyncDirectoryOf(newName);
}

std::int32_t MoveDataFile(Replacements& files, std::string oldName, std::string newName) {
  if (oldName.size() > kMaxPathLength || newName.size() > kMaxPathLength) return kFilePathTooLong;
  const FileResult prepared = FlushForReplacement(files, oldName, newName);
  if (prepared == kFileNotFound) return kFileNotFound;
  if (prepared != kFileOk) return prepared;
  return RenameIntoPlace(files, oldName, newName);
}

bool SameNode(const FileIdentity& a, const FileIdentity& b) {
  return a.inode == b.inode && (a.device == b.device || (a.fileSystem != 0 && a.fileSystem == b.fileSystem));
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  if (a.exists != b.exists) return false;
  return !a.exists || (SameNode(a, b) && a.size == b.size && a.mtimeNs == b.mtimeNs);
}

std::string DeviceWord(const FileIdentity& id) {
  std::string word = std::to_string(id.device);
  if (!id.olderForm) {
    word += ':';
    word += std::to_string(id.fileSystem);
  }
  return word;
}

bool ParseDeviceWord(std::string_view word, FileIdentity& id) {
  // Plain decimal numbers, as DeviceWord writes them and nothing else.
  const auto number = [](std::string_view digits, std::uint64_t& value) {
    if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits[0] == '0')) return false;
    std::uint64_t v = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      v = v * 10 + digit;
    }
    value = v;
    return true;
  };
  const std::size_t colon = word.find(':');
  id.olderForm = colon == std::string_view::npos;
  id.fileSystem = 0;
  if (id.olderForm) return number(word, id.device);
  return number(word.substr(0, colon), id.device) && number(word.substr(colon + 1), id.fileSystem);
}

FileIdentity WidestIdentity() {
  return {.exists = true,
          .device = ~std::uint64_t{0},
          .fileSystem = ~std::uint64_t{0},
          .inode = ~std::uint64_t{0},
          .size = std::numeric_limits<std::int64_t>::min(),
          .mtimeNs = std::numeric_limits<std::int64_t>::min()};
}

FileIdentity IdentityOf(const std::string& path) {
  FileIdentity id;
  (void)LookUpIdentity(path, id);
  return id;
}

FileResult LookUpIdentity(const std::string& path, FileIdentity& id) {
  id = FileIdentity{};
  if (path.empty()) return kFileOk;
  struct stat st {};
  if (StatName(path, &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? kFileOk : MapErrno(errno);
  }
  IdentityFromStat(path, st, id);
  return kFileOk;
}

FileResult NoteReplacedFile(Replacements& files, const std::string& target) {
  const std::string resolved = ResolveLinks(target);
  FileIdentity id;
  const FileResult code = LookUpIdentity(resolved, id);
  if (code != kFileOk) {
    files.ForgetTarget(resolved);
    return code;
  }
  files.NoteTarget(resolved, id);
  return kFileOk;
}

FileResult CheckResolvedFile(Replacements& files, const std::string& resolved, bool& unchanged) {
  unchanged = false;
  // Each new file is checked against its target once, just before it takes
  // its place; a conversion that makes the file again notes the target anew.
  // A lookup that fails forgets the note as well.
  const std::optional<FileIdentity> noted = files.TakeTarget(resolved);
  if (!noted) {
    unchanged = true;
    return kFileOk;
  }
  FileIdentity now;
  const FileResult code = LookUpIdentity(resolved, now);
  if (code != kFileOk) {
    files.NoteTarget(resolved, *noted);
    return code;
  }
  unchanged = SameFile(now, *noted);
  return kFileOk;
}

void CheckResolvedFileAs(Replacements& files, const std::string& resolved, const FileIdentity& now,
                         bool& unchanged) {
  unchanged = true;
  if (const std::optional<FileIdentity> noted = files.TakeTarget(resolved)) unchanged = SameFile(now, *noted);
}

FileResult CheckReplacedFile(Replacements& files, const std::string& target, bool& unchanged) {
  return CheckResolvedFile(files, ResolveLinks(target), unchanged);
}

std::string ChangedFileText(const std::string& target) {
  return "NOT REPLACED: " + target + " CHANGED WHILE IT WAS CONVERTED (IS THE BBS STILL RUNNING?)";
}

std::string ResolveLinks(std::string path) {
  std::string resolved;
  (void)ResolveLinksOrFail(std::move(path), resolved);
  return resolved;
}

FileResult ResolveLinksOrFail(std::string path, std::string& resolved) {
  FileIdentity id;
  return ResolveLinksAndLook(std::move(path), resolved, id);
}

FileResult ResolveLinksAndLook(std::string path, std::string& resolved, FileIdentity& id) {
  id = FileIdentity{};
  // As many links as the system itself follows in one name.
  for (int hop = 0; hop < 40; ++hop) {
    resolved = path;
    struct stat st {};
    if (path.empty()) return kFileOk;
    if (LstatName(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? kFileOk : MapErrno(errno);
    if (!S_ISLNK(st.st_mode)) {
      IdentityFromStat(path, st, id);
      return kFileOk;
    }
    char target[4096];
    const ssize_t n = ReadlinkName(path, target, sizeof target);
    if (n < 0) return MapErrno(errno);
    if (n == 0 || static_cast<std::size_t>(n) >= sizeof target) return kFilePathTooLong;
    const std::string to(target, static_cast<std::size_t>(n));
    path = to.front() == '/' ? to : DirectoryPart(path) + to;
  }
  resolved = path;
  return MapErrno(ELOOP);
}

std::string DirectoryPart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

namespace {

// ReplacementName for a target whose links are already followed to `resolved`.
std::string NameBeside(const std::string& newName, const std::string& target, const std::string& resolved) {
  if (resolved == target) return newName;
  const std::size_t slash = newName.rfind('/');
  return DirectoryPart(resolved) + (slash == std::string::npos ? newName : newName.substr(slash + 1));
}

}  // namespace

std::string ReplacementName(const std::string& newName, const std::string& target) {
  return NameBeside(newName, target, ResolveLinks(target));
}

std::string ReplacementNameAt(const std::string& newName, const std::string& target, const std::string& resolved) {
  return NameBeside(newName, target, resolved);
}

bool EraseDataFile(const std::string& name) {
  LastFileError = EraseFile(name);
  return LastFileError == kFileOk;
}

bool IsDirectory(const std::string& name) {
  struct stat st {};
  return !name.empty() && StatName(name, &st) == 0 && S_ISDIR(st.st_mode);
}

bool DataFileExists(const std::string& name) {
  bool exists = false;
  (void)LookUpDataFile(name, exists);
  return exists;
}

FileResult LookUpDataFile(const std::string& name, bool& exists) {
  exists = false;
  if (name.empty()) return kFileOk;
  if (AccessName(name, F_OK) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? kFileOk : MapErrno(errno);
  }
  exists = true;
  return kFileOk;
}

FileResult CreateReplacement(Replacements& files, RecordFile& file, const std::string& path, int recordSize,
                             const std::string& replaces, const std::string& modelName) {
  const std::string& model = modelName.empty() ? replaces : modelName;
  // A journal that could not be written may name a file of this name.
  if (files.Fenced()) return kFileWriteFailed;
  // A link that cannot be followed is never taken for the file itself: the
  // new file would then take the link's place.
  std::string resolved;
  FileIdentity now;
  if (const FileResult code = ResolveLinksAndLook(replaces, resolved, now); code != kFileOk) return code;
  const std::string actual = NameBeside(path, replaces, resolved);
  file.SetPath(actual);  // named by the caller's error, also when too long
  if (actual.size() > kMaxPathLength) return kFilePathTooLong;
  // A file that is to replace another is created private and then given the
  // old file's attributes, so it is never readable by more people than that;
  // without a model it stays private.
  // The file to be replaced is noted as it is now (the look on the way
  // through its links shows it); one that cannot be looked at failed there,
  // before anything is written for it.
  files.NoteTarget(resolved, now);
  FileResult code = file.Create(recordSize, 0600);
  if (code != kFileOk) return code;
  files.NoteMade(actual);
  code = file.MatchAttributesOf(model);
  if (code != kFileOk) {
    // A new file that cannot be made as private as the old one is not kept.
    file.Close();
    (void)EraseFile(actual);
    return code;
  }
  return kFileOk;
}

}  // namespace korvel
