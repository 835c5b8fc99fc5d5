#include "support/record_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "support/dates.h"
#include "support/held_dirs.h"
#include "support/identity.h"
#include "support/sys.h"

namespace korvel {

namespace {
// The errno of the file layer's last failed system call (the one MapErrno
// last mapped): a code returned as it stands takes it as its reason, at once,
// where the call failed (see FileResult).
thread_local int lastSystemError = 0;
}  // namespace

// Keeps the raw errno beside the code, but only when that errno maps to this very code. ENOSPC and
// EIO both become kFileWriteFailed, and systemError_ still tells them apart; a code such as
// kFileNoPath, set without a system call, is not given an unrelated errno that maps elsewhere.
FileResult::FileResult(int code) : code_(code) {
  const int err = lastSystemError;
  if (code != kFileOk && err != 0 && MapErrno(err) == code) systemError_ = err;
}

// Zero gives kFileOk and leaves the remembered error alone. Call it before anything else that may
// change errno, such as close.
int MapErrno(int err) {
  if (err != 0) lastSystemError = err;
  switch (err) {
    case 0:
      return kFileOk;
    case ENOENT:
      return kFileNotFound;
    case ENAMETOOLONG:
      return kFilePathTooLong;
    case ENFILE:
    case EMFILE:
      return kFileTooManyOpen;
    case EACCES:
    case EBUSY:
    case EEXIST:
    case ENOTDIR:
    case EISDIR:
    case EROFS:
    case ENOTEMPTY:
      return kFileAccessDenied;
    case EBADF:
      return kFileBadHandle;
    case EINTR:
    case EIO:
    case EAGAIN:
    case ENOSPC:
    case EPIPE:
      return kFileWriteFailed;
    case ENOMEM:
    case EFAULT:
      return kFileNoMemory;
    case EINVAL:
      return kFileInvalid;
    default:
      // An errno with no code of its own, such as EXDEV, is returned unchanged, so callers can
      // receive raw values as well.
      return err;
  }
}

RecordFile::~RecordFile() { Close(); }

void RecordFile::SetPath(std::string path) { path_ = std::move(path); }

FileResult RecordFile::OpenWith(int flags, int recordSize, State state) {
  if (IsOpen()) Close();
  if (path_.empty()) return kFileNoPath;
  if (path_.size() > kMaxPathLength) return kFilePathTooLong;
  if (recordSize <= 0) return kFileNotFound;
  const bool creating = (flags & O_CREAT) != 0;
  // An existing name is opened without waiting (a FIFO would block an open
  // for reading until a writer came) and checked before anything is read.
  const int extra = O_CLOEXEC | O_NOCTTY | (creating ? 0 : O_NONBLOCK) | (noFollow_ ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = OpenName(path_, flags | extra, mode_t{0600});
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == EROFS && (flags & O_ACCMODE) == O_RDWR && !creating) {
    // A read-only file system still lets the file be read.
    do {
      fd = OpenName(path_, (flags & ~O_ACCMODE) | O_RDONLY | extra, mode_t{0600});
    } while (fd < 0 && errno == EINTR);
    state = State::Reading;
  }
  if (fd < 0) return errno == ELOOP && noFollow_ ? kFileNotRegular : MapErrno(errno);
  struct stat st {};
  FileResult code = kFileOk;
  if (Sys().fstat(fd, &st) != 0) code = MapErrno(errno);
  else if (!S_ISREG(st.st_mode)) code = kFileNotRegular;
  if (code != kFileOk) {
    Sys().close(fd);
    return code;
  }
  fd_ = fd;
  recordSize_ = recordSize;
  state_ = state;
  sizeAtOpen_ = st.st_size;
  sizeFresh_ = true;
  modeAtOpen_ = st.st_mode & 07777;
  matched_ = {};
  if (!noFollow_ && digests::On()) tap_.Opened(path_, st, creating);
  return kFileOk;
}

// Only the two low bits of `mode` count; a value that is neither read nor write opens for both.
FileResult RecordFile::OpenExisting(int recordSize, std::uint8_t mode) {
  switch (mode & 3) {
    case kModeRead:
      return OpenWith(O_RDONLY, recordSize, State::Reading);
    case kModeWrite:
      return OpenWith(O_WRONLY, recordSize, State::Writing);
    default:
      return OpenWith(O_RDWR, recordSize, State::ReadWrite);
  }
}

FileResult RecordFile::Create(int recordSize, unsigned mode) {
  if (IsOpen()) Close();
  if (path_.empty()) return kFileNoPath;
  if (path_.size() > kMaxPathLength) return kFilePathTooLong;
  if (recordSize <= 0) return kFileNotFound;
  // Created private, then given its mode outright: what the umask would take
  // away varies from one account to the next, and the mode must not.
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
  FileResult code = OpenWith(flags, recordSize, State::ReadWrite);
  if (code != kFileOk && errno == EEXIST) {
    // Whatever has the name goes first: an old temporary file, or a link
    // planted there. A directory stays, and then the exclusive create fails.
    if (UnlinkName(path_) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
      return MapErrno(errno);
    }
    code = OpenWith(flags, recordSize, State::ReadWrite);
  }
  if (code != kFileOk) return code;
  // A mode the create already gave (the umask took nothing away) is not given again.
  if (modeAtOpen_ != static_cast<mode_t>(mode & 07777) && Sys().fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0) {
    const FileResult failed = MapErrno(errno);
    Close();
    (void)UnlinkName(path_);
    return failed;
  }
  return kFileOk;
}

FileResult RecordFile::SeekBytes(std::int64_t offset) {
  if (!IsOpen()) return kFileNotOpen;
  if (Sys().lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return MapErrno(errno);
  tap_.MovedTo(offset);
  return kFileOk;
}

// Records count from 0: with records of 128 bytes, record 3 starts at byte 384.
FileResult RecordFile::Seek(std::int64_t record) { return SeekBytes(record * recordSize_); }

FileResult RecordFile::PositionBytes(std::int64_t& offset) const {
  offset = 0;
  if (!IsOpen()) return kFileNotOpen;
  const off_t at = Sys().lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return MapErrno(errno);
  offset = at;
  return kFileOk;
}

// Rounds down inside a record: byte 300 with records of 128 bytes is record 2.
FileResult RecordFile::Position(std::int64_t& record) const {
  std::int64_t bytes = 0;
  const FileResult code = PositionBytes(bytes);
  record = bytes / recordSize_;
  return code;
}

FileResult RecordFile::SizeBytes(std::int64_t& bytes) const {
  bytes = 0;
  if (!IsOpen()) return kFileNotOpen;
  // Until this handle writes, the size is the one its open found a moment ago.
  if (sizeFresh_) {
    bytes = sizeAtOpen_;
    return kFileOk;
  }
  struct stat st {};
  if (Sys().fstat(fd_, &st) != 0) return MapErrno(errno);
  bytes = st.st_size;
  return kFileOk;
}

// Counts whole records only, so an incomplete one at the end is left out: 300 bytes hold 2 records
// of 128.
FileResult RecordFile::Size(std::int64_t& records) const {
  std::int64_t bytes = 0;
  const FileResult code = SizeBytes(bytes);
  records = bytes / recordSize_;
  return code;
}

// Compares whole records. With 300 bytes and records of 128, the end is reached at byte 256,
// though 44 bytes follow. On failure `atEnd` stays true, so a loop that looks only at it still
// stops.
FileResult RecordFile::AtEnd(bool& atEnd) const {
  atEnd = true;
  std::int64_t position = 0;
  std::int64_t size = 0;
  FileResult code = Position(position);
  if (code != kFileOk) return code;
  code = Size(size);
  if (code != kFileOk) return code;
  atEnd = position >= size;
  return kFileOk;
}

FileResult RecordFile::ReadBytes(void* buffer, std::size_t count, std::size_t& got) {
  got = 0;
  if (!IsOpen()) return kFileNotOpen;
  if (state_ == State::Writing) return kFileNotForReading;
  auto* out = static_cast<unsigned char*>(buffer);
  while (got < count) {
    const ssize_t n = Sys().read(fd_, out + got, count - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return MapErrno(errno);
    }
    if (n == 0) break;  // end of file
    tap_.Read(out + got, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  return kFileOk;
}

FileResult RecordFile::WriteBytes(const void* buffer, std::size_t count, std::size_t& put) {
  put = 0;
  if (!IsOpen()) return kFileNotOpen;
  if (state_ == State::Reading) return kFileNotForWriting;
  const auto* in = static_cast<const unsigned char*>(buffer);
  sizeFresh_ = false;
  while (put < count) {
    const ssize_t n = Sys().write(fd_, in + put, count - put);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return MapErrno(errno);
    }
    if (n == 0) break;  // the device takes no more
    tap_.Wrote(in + put, static_cast<std::size_t>(n));
    put += static_cast<std::size_t>(n);
  }
  return kFileOk;
}

// `done` counts complete records. With 300 bytes left, records of 128 and a count of 3, it becomes
// 2; the other 44 bytes are in the buffer too, and the file position has moved past them.
FileResult RecordFile::Read(void* buffer, int count, int& done) {
  done = 0;
  if (count < 0) return kFileInvalid;
  std::size_t got = 0;
  const int code =
      ReadBytes(buffer, static_cast<std::size_t>(count) * static_cast<std::size_t>(recordSize_), got);
  done = static_cast<int>(got / static_cast<std::size_t>(recordSize_));
  return code;
}

// For callers that need all records: fewer than asked for is an error here, while the form with
// `done` leaves that judgement to the caller.
FileResult RecordFile::Read(void* buffer, int count) {
  int done = 0;
  const FileResult code = Read(buffer, count, done);
  if (code != kFileOk) return code;
  return done < count ? kFileShortRead : kFileOk;
}

// A record written only in part is not counted in `done`, but its bytes are in the file.
FileResult RecordFile::Write(const void* buffer, int count, int& done) {
  done = 0;
  if (count < 0) return kFileInvalid;
  std::size_t put = 0;
  const FileResult code = WriteBytes(
      buffer, static_cast<std::size_t>(count) * static_cast<std::size_t>(recordSize_), put);
  done = static_cast<int>(put / static_cast<std::size_t>(recordSize_));
  return code;
}

// A short write becomes kFileWriteFailed here, so kFileOk means that all `count` records were
// accepted.
FileResult RecordFile::Write(const void* buffer, int count) {
  int done = 0;
  const FileResult code = Write(buffer, count, done);
  if (code != kFileOk) return code;
  return done < count ? kFileWriteFailed : kFileOk;
}

FileResult RecordFile::Close() {
  if (!IsOpen()) return kFileNotOpen;
  // A record loop never reads a fragment behind the last whole record: the
  // few bytes are read here for the file's digest, as the handle stands.
  if (const std::int64_t missing = tap_.Missing(); missing > 0 && missing < recordSize_) {
    unsigned char rest[8192];
    const std::size_t wanted = std::min(static_cast<std::size_t>(missing), sizeof rest);
    ssize_t n;
    do {
      n = Sys().read(fd_, rest, wanted);
    } while (n < 0 && errno == EINTR);
    if (n > 0) tap_.Read(rest, static_cast<std::size_t>(n));
  }
  tap_.Closed();
  int rc;
  do {
    rc = Sys().close(fd_);
  } while (rc != 0 && errno == EINTR);
  const FileResult code = rc == 0 ? kFileOk : MapErrno(errno);
  fd_ = -1;
  state_ = State::Closed;
  return code;
}

FileResult RecordFile::Truncate(std::int64_t bytes) {
  if (!IsOpen()) return kFileNotOpen;
  if (state_ == State::Reading) return kFileNotForWriting;
  sizeFresh_ = false;
  if (Sys().ftruncate(fd_, static_cast<off_t>(bytes)) != 0) return MapErrno(errno);
  tap_.CutTo(bytes);
  return kFileOk;
}

// Until this succeeds, data that WriteBytes reported as written may exist only in the system's
// cache.
FileResult RecordFile::Sync() {
  if (!IsOpen()) return kFileNotOpen;
  if (Sys().fsync(fd_) != 0) return MapErrno(errno);
  return kFileOk;
}

namespace {

// Copies every extended attribute of the file `model` to the open file `fd`.
// An attribute the new file already has with the same value (one the system
// set at creation) is left as it is.
int CopyExtendedAttributes(const std::string& modelName, int fd) {
  const std::string model = AttributeName(modelName);
  std::vector<char> names;
  // Size and content come from two calls, and the list can grow between them; ERANGE starts
  // another round with a new size.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = Sys().listxattr(model.c_str(), nullptr, 0);
    // A file system without attributes, or a model that has vanished meanwhile, leaves nothing to
    // copy.
    if (size < 0) return errno == ENOTSUP || errno == ENOENT ? kFileOk : MapErrno(errno);
    if (size == 0) return kFileOk;
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = Sys().listxattr(model.c_str(), names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return MapErrno(errno);
    names.clear();
  }
  std::vector<char> value;
  std::vector<char> present;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    const std::size_t length = std::strlen(name);
    // Steps over the name and its closing zero byte to the next one.
    at += length + 1;
    if (length == 0) continue;
    const ssize_t size = Sys().getxattr(model.c_str(), name, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      return MapErrno(errno);
    }
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = Sys().getxattr(model.c_str(), name, value.data(), value.size());
    if (got < 0) return MapErrno(errno);
    value.resize(static_cast<std::size_t>(got));
    // One byte more than the wanted value, so the buffer is never empty: a size of 0 would ask
    // only for the length. A longer value then gives another length or ERANGE, and neither equals
    // `got`.
    present.resize(value.size() + 1);
    const ssize_t have = Sys().fgetxattr(fd, name, present.data(), present.size());
    // A missing attribute gives -1 and so goes on to be set. An equal one is skipped because
    // setting it again may be refused to this process even though nothing would change.
    if (have == got && std::equal(value.begin(), value.end(), present.begin())) continue;
    if (Sys().fsetxattr(fd, name, value.data(), value.size(), 0) != 0) return MapErrno(errno);
  }
  return kFileOk;
}

}  // namespace

FileResult RecordFile::MatchAttributesOf(const std::string& model) {
  if (!IsOpen()) return kFileNotOpen;
  struct stat st {};
  if (StatName(model, &st) != 0) {
    // No model: nothing to match. A model that cannot be looked at is a
    // failure, never a file left with other attributes than the model's.
    return errno == ENOENT ? kFileOk : MapErrno(errno);
  }
  if (matched_.valid && matched_.model == model && matched_.device == st.st_dev && matched_.inode == st.st_ino &&
      matched_.mode == st.st_mode && matched_.owner == st.st_uid && matched_.group == st.st_gid &&
      matched_.changed.tv_sec == st.st_ctim.tv_sec && matched_.changed.tv_nsec == st.st_ctim.tv_nsec) {
    return kFileOk;
  }
  matched_ = {};
  const FileResult code = MatchAttributesAs(model, st);
  if (code == kFileOk) {
    matched_ = {true, model, st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid, st.st_ctim};
  }
  return code;
}

FileResult RecordFile::MatchAttributesAs(const std::string& model, const struct stat& st) {
  if (EffectiveUser() == 0) {
    if (Sys().fchown(fd_, st.st_uid, st.st_gid) != 0) return MapErrno(errno);
  } else {
    // The file is this account's; its group is the model's (a directory's
    // set-group-ID bit or the account's own group may have given another),
    // which the owner may give a file of its own when the account is in it.
    struct stat made {};
    if (Sys().fstat(fd_, &made) != 0) return MapErrno(errno);
    if (made.st_gid != st.st_gid && Sys().fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0) return MapErrno(errno);
  }
  if (Sys().fchmod(fd_, st.st_mode & 07777) != 0) return MapErrno(errno);
  // The access list comes last: it carries the group bits of the mode as well.
  return CopyExtendedAttributes(model, fd_);
}

FileResult EraseFile(const std::string& path) {
  if (path.empty()) return kFileNoPath;
  struct stat st {};
  // The name itself goes: a symbolic link is removed, never its target.
  if (LstatName(path, &st) != 0) return MapErrno(errno);
  // A directory is not removed and is answered as if no file of that name existed.
  if (S_ISDIR(st.st_mode)) return kFileNotFound;
  if (UnlinkName(path) != 0) return MapErrno(errno);
  return kFileOk;
}

FileResult RenameFile(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return kFileNoPath;
  if (RenameName(from, to) != 0) return MapErrno(errno);
  return kFileOk;
}

// Flushes the directory that holds the name, not the file itself: "a/b" gives "a", "/b" gives "/",
// and a bare "b" gives the working directory.
FileResult SyncDirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return SyncDirectory(slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash)));
}

FileResult SyncDirectory(const std::string& directory) {
  const std::string dir = directory.empty() ? "." : directory;
  int fd;
  do {
    fd = OpenName(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return MapErrno(errno);
  const int rc = Sys().fsync(fd);
  // Saved at once, since the close that follows may overwrite errno.
  const int err = errno;
  Sys().close(fd);
  // Some file systems cannot flush a directory; that is no failure of the rename.
  if (rc != 0 && err != EINVAL && err != EROFS) return MapErrno(err);
  return kFileOk;
}

FileResult RecordFile::Erase() {
  if (path_.empty()) return kFileNoPath;
  // An open file is refused with the same code as an empty path, so the caller has to close it
  // first.
  if (IsOpen()) return kFileNoPath;
  return EraseFile(path_);
}

FileResult RecordFile::Rename(const std::string& newPath) {
  if (path_.empty()) return kFileNoPath;
  if (IsOpen()) return kFileNoPath;
  const FileResult code = RenameFile(path_, newPath);
  // The object follows its file, so a later open or Erase uses the new name. After a failure it
  // keeps the old one.
  if (code == kFileOk) SetPath(newPath);
  return code;
}

// Asks the open descriptor and packs the time as local time, so the same file gives different
// values in different time zones.
FileResult RecordFile::GetModTime(std::uint32_t& packed) const {
  packed = 0;
  if (!IsOpen()) return kFileNotOpen;
  struct stat st {};
  if (Sys().fstat(fd_, &st) != 0) return MapErrno(errno);
  std::tm local{};
  const std::time_t t = st.st_mtime;
  if (localtime_r(&t, &local) == nullptr) return kFileInvalid;
  CalendarDateTime dt;
  // tm counts years from 1900 and months from 0: March 2024 is stored as 124 and 2. SetModTime
  // takes the same amounts off again.
  dt.year = static_cast<std::uint16_t>(local.tm_year + 1900);
  dt.month = static_cast<std::uint16_t>(local.tm_mon + 1);
  dt.day = static_cast<std::uint16_t>(local.tm_mday);
  dt.hour = static_cast<std::uint16_t>(local.tm_hour);
  dt.minute = static_cast<std::uint16_t>(local.tm_min);
  dt.second = static_cast<std::uint16_t>(local.tm_sec);
  packed = PackDosDateTime(dt);
  return kFileOk;
}

// Unlike GetModTime it goes by the name and needs no open file. A write made afterwards moves the
// time again, so set it once writing is done.
FileResult RecordFile::SetModTime(std::uint32_t packed) const {
  if (path_.empty()) return kFileNoPath;
  const CalendarDateTime dt = UnpackDosDateTime(packed);
  std::tm local{};
  local.tm_year = dt.year - 1900;
  local.tm_mon = dt.month - 1;
  local.tm_mday = dt.day;
  local.tm_hour = dt.hour;
  local.tm_min = dt.minute;
  local.tm_sec = dt.second;
  // A negative value lets mktime find out whether summer time applied on that date; 0 would shift
  // summer dates by the summer-time offset.
  local.tm_isdst = -1;
  if (SetModTimeName(path_, std::mktime(&local)) != 0) return MapErrno(errno);
  return kFileOk;
}

}  // namespace korvel
