// RecordFile: a file read and written in whole records of a fixed size, with
// the system's numeric file codes. Every data file of the updater is handled
// through it; it is the only code above the system-call seam that speaks POSIX.
#pragma once

#include <climits>

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "support/file_digests.h"

namespace korvel {

// File codes. 0 is success; a failed system call maps its errno (MapErrno).
enum FileCode : int {
  kFileOk = 0,
  kFileNotFound = 2,        // ENOENT; erase of a directory; record size 0
  kFilePathTooLong = 3,     // ENAMETOOLONG
  kFileTooManyOpen = 4,     // ENFILE, EMFILE
  kFileAccessDenied = 5,    // EACCES, EBUSY, EEXIST, ENOTDIR, EISDIR, EROFS, ENOTEMPTY
  kFileBadHandle = 6,       // EBADF
  kFileShortRead = 100,     // fewer records read than asked
  kFileWriteFailed = 101,   // EINTR, EIO, EAGAIN, ENOSPC, EPIPE; fewer records written than asked
  kFileNoPath = 102,        // no path given; erase or rename of an open handle
  kFileNotOpen = 103,       // operation on a closed handle
  kFileNotForReading = 104, // read from a handle open for writing only
  kFileNotForWriting = 105, // write to a handle open for reading only
  kFileNotRegular = 106,    // the name is a directory, FIFO, device or socket, not a data file
  kFileNotKept = 107,       // the old file could not be kept in the backup directory first
  kFileNoMemory = 217,      // ENOMEM, EFAULT
  kFileInvalid = 218,       // EINVAL
};

// The system's code for an errno value; any errno without a code of its own
// is returned as its own number.
[[nodiscard]] int MapErrno(int err);

// What a file operation answers: its code, and with a failure the system's
// reason behind it (the errno of the failed call, taken as the operation
// returned), so that the cause travels with the result rather than being
// looked up later, when another call may have failed since. It converts to
// and from the plain code: code that only compares codes reads as before, and
// a code returned as it stands carries the reason the file layer's last
// failed call gave, when that call gave this code.
class FileResult {
 public:
  FileResult() = default;
  FileResult(int code);  // NOLINT: a plain code is a result
  operator int() const { return code_; }  // NOLINT: a result compares as its code
  [[nodiscard]] int Code() const { return code_; }
  // The errno behind a failure; 0 for success, or a failure no system call gave.
  [[nodiscard]] int SystemError() const { return systemError_; }

 private:
  int code_ = 0;
  int systemError_ = 0;
};

// Open modes: bits 0-1 select the access, the upper bits have no effect.
constexpr std::uint8_t kModeRead = 0;
constexpr std::uint8_t kModeWrite = 1;
constexpr std::uint8_t kModeReadWrite = 2;
constexpr std::uint8_t kModeShared = 66;  // read and write, as every caller of this system passes

// The longest file name the system takes (PATH_MAX with its closing NUL). A
// longer one is never cut, which could name another file: it gives code 3
// (kFilePathTooLong) without reaching the system, and the error names it.
constexpr std::size_t kMaxPathLength = PATH_MAX - 1;

class RecordFile {
 public:
  enum class State { Closed, Reading, Writing, ReadWrite };

  RecordFile() = default;
  explicit RecordFile(std::string path) { SetPath(std::move(path)); }
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // The file name, passed to the system unchanged (see kMaxPathLength).
  void SetPath(std::string path);
  [[nodiscard]] const std::string& Path() const { return path_; }

  // Opens an existing regular file (a symbolic link counts as its target).
  // Anything else at the name (a directory, FIFO, device or socket) is never
  // read and gives code 106; the open itself never waits (a FIFO without a
  // writer). Closes the handle first if it is open. A request for read and
  // write access on a read-only file system falls back to reading only.
  [[nodiscard]] FileResult OpenExisting(int recordSize, std::uint8_t mode = kModeReadWrite);
  // Creates the file as a new one, always read and write: whatever has the
  // name is removed first, and the file is created exclusively and never
  // through a symbolic link, so a link planted at the name cannot make the
  // updater write elsewhere. `mode` is the permission the file gets, whatever
  // the umask (the file is private until it has it).
  [[nodiscard]] FileResult Create(int recordSize, unsigned mode = 0600);
  // A handle that opens only a file that is not a symbolic link (the journal,
  // the run log). Its bytes are none of the data files' digests.
  void SetNoFollow(bool noFollow) { noFollow_ = noFollow; }

  [[nodiscard]] FileResult Seek(std::int64_t record);
  [[nodiscard]] FileResult Position(std::int64_t& record) const;
  [[nodiscard]] FileResult Size(std::int64_t& records) const;
  // True when the position, in whole records, is at or past the size in whole
  // records: a trailing fragment shorter than a record counts as the end.
  [[nodiscard]] FileResult AtEnd(bool& atEnd) const;

  // Reads `count` records; fewer is code 100.
  [[nodiscard]] FileResult Read(void* buffer, int count);
  // Reads up to `count` records; `done` is the number of whole records read.
  [[nodiscard]] FileResult Read(void* buffer, int count, int& done);
  // Writes `count` records; fewer is code 101.
  [[nodiscard]] FileResult Write(const void* buffer, int count);
  [[nodiscard]] FileResult Write(const void* buffer, int count, int& done);

  // Reads or writes raw bytes (for record size 1 files and byte streams).
  [[nodiscard]] FileResult ReadBytes(void* buffer, std::size_t count, std::size_t& got);
  [[nodiscard]] FileResult WriteBytes(const void* buffer, std::size_t count, std::size_t& put);
  [[nodiscard]] FileResult SeekBytes(std::int64_t offset);
  [[nodiscard]] FileResult PositionBytes(std::int64_t& offset) const;
  [[nodiscard]] FileResult SizeBytes(std::int64_t& bytes) const;
  // The size the file had as it was opened or created (the open looks at the
  // file anyway), for a stream that sizes it once before it reads or writes.
  [[nodiscard]] std::int64_t SizeAtOpen() const { return sizeAtOpen_; }

  FileResult Close();

  // Cuts the file to `bytes` bytes.
  [[nodiscard]] FileResult Truncate(std::int64_t bytes);

  // Flushes the file's data to the disk.
  [[nodiscard]] FileResult Sync();

  // Gives the open file the permission bits of `model`, its group (and, when
  // the updater runs as root, its owner) and its extended attributes, POSIX
  // access lists included. A missing model leaves the file as it is; a group
  // that the account is not in is a failure (EPERM). A second match with the
  // same model, on the same open file, whose model's owner, mode and change
  // time (which every change of its attributes moves) are still what the
  // first found, has nothing to change and changes nothing.
  [[nodiscard]] FileResult MatchAttributesOf(const std::string& model);


  // Erase and rename work on the handle's path and need a closed handle.
  [[nodiscard]] FileResult Erase();
  [[nodiscard]] FileResult Rename(const std::string& newPath);

  // The modification time as a packed DOS date and time; 0 on failure.
  [[nodiscard]] FileResult GetModTime(std::uint32_t& packed) const;
  // Sets the modification time of the file at the handle's path; the access
  // time becomes the current time.
  [[nodiscard]] FileResult SetModTime(std::uint32_t packed) const;

  [[nodiscard]] bool IsOpen() const { return state_ != State::Closed; }
  [[nodiscard]] State GetState() const { return state_; }
  [[nodiscard]] int RecordSize() const { return recordSize_; }

 private:
  [[nodiscard]] FileResult OpenWith(int flags, int recordSize, State state);
  [[nodiscard]] FileResult MatchAttributesAs(const std::string& model, const struct stat& st);

  std::string path_;
  int fd_ = -1;
  digests::Tap tap_;  // the bytes read or written, for the run log's digests
  int recordSize_ = 1;
  State state_ = State::Closed;
  bool noFollow_ = false;
  std::int64_t sizeAtOpen_ = 0;
  bool sizeFresh_ = false;  // no write or truncate since the open
  mode_t modeAtOpen_ = 0;
  // The model the open file last got its attributes from, as it stood then.
  struct Matched {
    bool valid = false;
    std::string model;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    struct timespec changed {};
  } matched_;
};

// Erase of a named file: a directory gives code 2 and is left alone.
[[nodiscard]] FileResult EraseFile(const std::string& path);
// Rename of a named file; the system replaces an existing target atomically.
[[nodiscard]] FileResult RenameFile(const std::string& from, const std::string& to);
// Flushes a directory's entries to the disk (after a rename inside it).
[[nodiscard]] FileResult SyncDirectoryOf(const std::string& path);
// Flushes the entries of `directory` itself (empty: the working directory).
[[nodiscard]] FileResult SyncDirectory(const std::string& directory);

}  // namespace korvel
