// The file library's own operations on top of RecordFile: opens, creates,
// seeks and reads that try again while a file is locked, the copy that keeps a
// file's time, and the replacement of one file by another.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "support/record_file.h"

namespace korvel {

struct FileIdentity;
class Replacements;

// Most attempts of a retrying operation, and the pause after each attempt that
// failed because the file was locked (code 5).
constexpr std::uint16_t FileRetryCount = 20;
constexpr std::uint16_t FileRetryDelayMs = 100;

// Code of the last retrying operation, copy or erase of this library.
inline std::int32_t LastFileError = 0;

// `result`, when given, receives what the last attempt answered.
[[nodiscard]] bool OpenExistingRetry(RecordFile& file, int recordSize, std::uint8_t openMode,
                                     FileResult* result = nullptr);
[[nodiscard]] bool CreateFileRetry(RecordFile& file, int recordSize, std::uint8_t openMode,
                                   FileResult* result = nullptr);
[[nodiscard]] bool SeekRetry(RecordFile& file, std::int32_t record, FileResult* result = nullptr);
// Reads exactly one record of the handle's record size.
[[nodiscard]] bool ReadRecordRetry(RecordFile& file, void* buffer);

// Copies source to target through one 32768-byte buffer; with keepTime the
// target gets the source's modification time (at two-second resolution).
// The target is flushed to disk before it is closed.
[[nodiscard]] bool CopyDataFile(const std::string& source, const std::string& target, bool keepTime);

// Renames oldName over newName, which the system does atomically: an existing
// newName is replaced, never erased first. Returns the rename's code.
[[nodiscard]] std::uint8_t RenameReplacing(const std::string& oldName, const std::string& newName);

// Gives the file oldName the name newName. The file is flushed to disk and
// given the permission bits (as root also the owner) of the file it replaces,
// then renamed over it; the directory is flushed after the rename. When the
// rename fails because the names lie on different file systems, the data is
// copied with its time into newName + ".copy", which is renamed over newName,
// and the source erased; any other failure leaves both files as they are. 0
// when the file now has the new name; a missing source gives 2 and leaves
// newName alone.
[[nodiscard]] std::int32_t MoveDataFile(Replacements& files, std::string oldName, std::string newName);

// The two halves of MoveDataFile. FlushForReplacement gives newFile the
// attributes of target (the file it is to replace) and then flushes it to
// disk, so that the flush covers its owner, mode and attributes too; a new
// file noted by Replacements::NoteFlushed that is still as it was noted is
// already both, and is left alone. `id`, when given, receives newFile's
// identity as it stands after the flush (exists false for no file).
// RenameIntoPlace renames it over target and flushes the directory.
[[nodiscard]] FileResult FlushForReplacement(Replacements& files, const std::string& newFile,
                                             const std::string& target, FileIdentity* id = nullptr);
// Without syncDirectory the caller flushes the directory later (the journal
// does, once for a whole stage, before it lets go of its records). `placed`,
// when given, tells whether target is now the new file (or its copy), which a
// failure after the rename (the directory could not be flushed) leaves true.
// The run's keeper (Replacements::Keep) is asked first.
[[nodiscard]] FileResult RenameIntoPlace(Replacements& files, const std::string& newFile,
                                         const std::string& target, bool syncDirectory = true,
                                         bool* placed = nullptr);

// What tells one file from another and from its own earlier state. The
// device number names the file system only until the next boot, which may
// number the disks otherwise (a loop device attached in another order, a
// volume mounted again); the file system's own identifier (statvfs's f_fsid,
// 0 when unknown) is what ext4 and btrfs keep across that, from their UUID.
// Some file systems derive it from the device number, and then a file there
// renumbered is not recognised (the safe side). The change time is no part
// of it: keeping a file by a hard link changes that, and the backup compares
// identities across its own link.
struct FileIdentity {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t fileSystem = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  // Read from a record written before identities held the file system's
  // identifier (fileSystem is then 0): it is written back in that form, so
  // that a record reads back as it was written.
  bool olderForm = false;
};
// Called before every rename that puts a new file in place of `target` (or
// gives it a name where nothing stood): a run with a backup keeps the old
// file there first. A code other than 0 stops the replacement, which then
// fails with that code. A keeper that cannot keep the old file answers
// kFileNotKept (its cause reported).
using ReplaceKeeper = std::function<int(const std::string& newFile, const std::string& target)>;

// What one run knows of the files it replaces, and what stops it replacing
// them: the identity each target had when its new file was created (checked
// before the new file takes its place), the new files made in the stage in
// hand and those already given their targets' attributes and flushed, the
// keeper of a run with a backup, and the fence the journal raises when it
// cannot be written. Each run's journal holds the run's own
// (journal::Journal::Files()); every call below that creates a new file for
// a target or puts one in its place is handed it, so nothing of one run
// reaches the next.
class Replacements {
 public:
  Replacements() = default;
  Replacements(const Replacements&) = delete;
  Replacements& operator=(const Replacements&) = delete;

  // None is set unless the run keeps a backup. `place` names where the
  // keeper keeps the old files. A keeper that answered kFileNotKept makes
  // KeepFailed() true: the run replaces nothing more.
  void SetKeeper(ReplaceKeeper keeper, std::string place = {});
  [[nodiscard]] bool KeepFailed() const { return keepFailed_; }
  [[nodiscard]] const std::string& KeeperPlace() const { return keeperPlace_; }
  // Asks the keeper to keep `target` before newFile takes its place: kFileOk
  // without a keeper, kFileNotKept once one keep failed, else its answer.
  [[nodiscard]] int Keep(const std::string& newFile, const std::string& target);

  // While fenced, CreateReplacement creates nothing and answers
  // kFileWriteFailed: the journal could not be written, so what it holds on
  // disk is unknown and may name any new file. The journal sets and clears it.
  void Fence(bool fenced) { fenced_ = fenced; }
  [[nodiscard]] bool Fenced() const { return fenced_; }

  // A target's identity as its new file was created; Take gives it once
  // (none for a target never noted, or already taken) and forgets it.
  void NoteTarget(const std::string& resolved, const FileIdentity& id) { noted_[resolved] = id; }
  void ForgetTarget(const std::string& resolved) { noted_.erase(resolved); }
  [[nodiscard]] std::optional<FileIdentity> TakeTarget(const std::string& resolved);

  // The new files CreateReplacement made since the last ForgetMadeFiles (the
  // driver forgets them as each stage starts): a new file that is gone when
  // its stage swaps it was removed by someone else, and its target was never
  // converted.
  void NoteMade(const std::string& name) { made_.insert(name); }
  [[nodiscard]] bool NewFileWasMade(const std::string& name) const { return made_.count(name) != 0; }
  void ForgetMadeFiles();

  // A new file that was given its target's attributes and then flushed, with
  // its identity then: the replacement that puts it in place need not flush
  // it again while it stays that file. The note goes with that replacement's
  // FlushForReplacement (TakeFlushed), or with ForgetMadeFiles.
  void NoteFlushed(const std::string& newFile, const FileIdentity& id) { flushed_[newFile] = id; }
  [[nodiscard]] std::optional<FileIdentity> TakeFlushed(const std::string& newFile);

 private:
  ReplaceKeeper keeper_;
  std::string keeperPlace_;
  bool keepFailed_ = false;
  bool fenced_ = false;
  std::map<std::string, FileIdentity> noted_;
  std::set<std::string> made_;
  // At most the files of one stage in hand.
  std::map<std::string, FileIdentity> flushed_;
};

// The same file, whatever its contents now: the same inode on the same file
// system, which it is when the device numbers are equal, or when both file
// system identifiers are known and equal (an identity recorded before a boot
// that numbered the disk otherwise). An identity recorded without one needs
// the device number it recorded.
[[nodiscard]] bool SameNode(const FileIdentity& a, const FileIdentity& b);
// The same file, unchanged: SameNode, with the same size and modification
// time; two identities of no file are the same too. Every comparison of a
// file with an identity recorded or noted earlier uses this one rule.
[[nodiscard]] bool SameFile(const FileIdentity& a, const FileIdentity& b);
// The first word of an identity as records write it: "device:fileSystem",
// or the bare device number of the older form; and its reading, which takes
// only those two spellings, as written (false for any other).
[[nodiscard]] std::string DeviceWord(const FileIdentity& id);
[[nodiscard]] bool ParseDeviceWord(std::string_view word, FileIdentity& id);
// The identity that a look (stat or lstat) at `path` gave.
void IdentityFromStat(const std::string& path, const struct stat& st, FileIdentity& id);
// The identity of the file a name leads to; exists is false when there is none.
[[nodiscard]] FileIdentity IdentityOf(const std::string& path);
// An identity whose every number takes the most characters written out, for
// sizing a record that will hold identities before they are known.
[[nodiscard]] FileIdentity WidestIdentity();
// The same, telling a name that leads nowhere (kFileOk, exists false) from one
// that cannot be looked at (the failure's code): an identity that is to be
// recorded or compared must never take a failure for a missing file.
[[nodiscard]] FileResult LookUpIdentity(const std::string& path, FileIdentity& id);

// A replacement must not lose what another process wrote meanwhile: when a
// conversion creates the new file for a target, the target's identity is
// noted, and before the new file takes its place the target must still have
// it (`unchanged`, true also for a target never noted). Either gives the code
// of a lookup that failed.
[[nodiscard]] FileResult NoteReplacedFile(Replacements& files, const std::string& target);
[[nodiscard]] FileResult CheckReplacedFile(Replacements& files, const std::string& target, bool& unchanged);
// CheckReplacedFile for a target whose links are already followed.
[[nodiscard]] FileResult CheckResolvedFile(Replacements& files, const std::string& resolved, bool& unchanged);
// The same, for a target whose identity `now` was just looked up (by
// ResolveLinksAndLook).
void CheckResolvedFileAs(Replacements& files, const std::string& resolved, const FileIdentity& now,
                         bool& unchanged);
// The upper-case text for a target that changed.
[[nodiscard]] std::string ChangedFileText(const std::string& target);

[[nodiscard]] bool EraseDataFile(const std::string& name);

// The name a symbolic link at `path` finally leads to (links followed as the
// system follows them; a relative link is taken relative to its directory).
// A name that is not a link, or a dangling or unreadable link, is returned as
// it stands.
[[nodiscard]] std::string ResolveLinks(std::string path);
// The same, with the code of a lookup or link read that failed on the way
// (then `resolved` is the name reached so far); a missing name is no failure.
[[nodiscard]] FileResult ResolveLinksOrFail(std::string path, std::string& resolved);
// The same, with the identity of the file `resolved` names (exists false for
// none, and after a failure): the last look on the way, at a name that is no
// link, shows it, so it costs no look of its own.
[[nodiscard]] FileResult ResolveLinksAndLook(std::string path, std::string& resolved, FileIdentity& id);
// The directory part of a path, with its trailing '/'; empty for a bare name.
[[nodiscard]] std::string DirectoryPart(const std::string& path);
// Where the new file `newName` that is to replace `target` is written: beside
// the file `target` leads to, so that a data file that is a symbolic link is
// replaced at its target and the link stays. `newName` itself when target is
// no link.
[[nodiscard]] std::string ReplacementName(const std::string& newName, const std::string& target);
// The same, for a target whose links are already followed to `resolved`.
[[nodiscard]] std::string ReplacementNameAt(const std::string& newName, const std::string& target,
                                            const std::string& resolved);
// True when the name leads to a directory.
[[nodiscard]] bool IsDirectory(const std::string& name);
// True for any existing path, a directory included; false for an empty name.
[[nodiscard]] bool DataFileExists(const std::string& name);
// The same, with the code of a lookup that failed (then `exists` is false).
[[nodiscard]] FileResult LookUpDataFile(const std::string& name, bool& exists);

// Creates `path` (at ReplacementName(path, replaces)) as a new file of
// `recordSize` records that is to replace `replaces`: it is created
// exclusively and private, and before anything is written it gets the
// permission bits (as root also the owner and group) and the extended
// attributes of `replaces`, so the new file is never readable by more people
// than the old one; when that fails, the new file is removed. file.Path()
// names the file created. Returns the code of the create or of the failed
// attribute change.
// `model`, when given, lends its attributes in place of `replaces` (a new
// index takes those of the list it indexes when there is no old index).
// The target's identity and the new file are noted in `files`; while `files`
// is fenced nothing is created (kFileWriteFailed).
[[nodiscard]] FileResult CreateReplacement(Replacements& files, RecordFile& file, const std::string& path,
                                           int recordSize, const std::string& replaces,
                                           const std::string& model = {});

}  // namespace korvel
