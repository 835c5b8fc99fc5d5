#include "support/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "support/sys.h"

namespace korvel {
namespace {

bool RetryWhileLocked(const std::function<int()>& attempt) {
  LastFileError = kFileAccessDenied;
  int attempts = 0;
  while (attempts < FileRetryCount && LastFileError == kFileAccessDenied) {
    LastFileError = attempt();
    ++attempts;
    if (LastFileError == kFileAccessDenied) Sys().sleepMs(FileRetryDelayMs);
  }
  return LastFileError == kFileOk;
}

}  // namespace

bool OpenExistingRetry(RecordFile& file, int recordSize, std::uint8_t openMode) {
  return RetryWhileLocked([&] { return file.OpenExisting(recordSize, openMode); });
}

bool CreateFileRetry(RecordFile& file, int recordSize, std::uint8_t /*openMode*/) {
  return RetryWhileLocked([&] { return file.Create(recordSize); });
}

bool SeekRetry(RecordFile& file, std::int32_t record) {
  return RetryWhileLocked([&] { return file.Seek(record); });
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
    const int readCode = in.ReadBytes(buffer.data(), buffer.size(), n);
    if (readCode != kFileOk) {
      LastFileError = readCode;
      break;
    }
    if (n == 0) {
      complete = true;
      break;
    }
    std::size_t w = 0;
    const int writeCode = out.WriteBytes(buffer.data(), n, w);
    if (writeCode != kFileOk || w != n) {
      LastFileError = writeCode != kFileOk ? writeCode : kFileWriteFailed;
      break;
    }
  }
  if (complete) {
    const int syncCode = out.Sync();
    if (syncCode != kFileOk) {
      LastFileError = syncCode;
      complete = false;
    }
  }
  in.Close();
  const int closeCode = out.Close();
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

namespace {

// Flushes the new file and gives it the replaced file's attributes, so that the
// rename never puts unflushed data or wider permissions in the old file's place.
int PrepareReplacement(const std::string& oldName, const std::string& newName) {
  RecordFile file(oldName);
  int code = file.OpenExisting(1, kModeRead);
  if (code != kFileOk) return code;
  code = file.Sync();
  if (code == kFileOk) code = file.MatchAttributesOf(newName);
  file.Close();
  return code;
}

}  // namespace

std::int32_t MoveDataFile(std::string oldName, std::string newName) {
  if (oldName.size() > kMaxPathLength) oldName.resize(kMaxPathLength);
  if (newName.size() > kMaxPathLength) newName.resize(kMaxPathLength);
  const int prepared = PrepareReplacement(oldName, newName);
  if (prepared == kFileNotFound) return kFileNotFound;
  if (prepared != kFileOk) return prepared;
  const std::uint8_t code = RenameReplacing(oldName, newName);
  if (code == kFileOk) {
    return SyncDirectoryOf(newName);
  }
  // Only a move to another file system is done by copying. Any other failure
  // of the rename leaves both files as they are: copying over the old file
  // could leave it half written.
  if (code != EXDEV) return code;
  if (CopyDataFile(oldName, newName, true)) {
    (void)EraseDataFile(oldName);
    return kFileOk;
  }
  return LastFileError;
}

bool EraseDataFile(const std::string& name) {
  LastFileError = EraseFile(name);
  return LastFileError == kFileOk;
}

bool DataFileExists(const std::string& name) {
  if (name.empty()) return false;
  return Sys().access(name.c_str(), F_OK) == 0;
}

int CreateReplacement(RecordFile& file, const std::string& path, int recordSize,
                      const std::string& replaces) {
  file.SetPath(path);
  int code = file.Create(recordSize);
  if (code != kFileOk) return code;
  code = file.MatchAttributesOf(replaces);
  if (code != kFileOk) {
    // A new file that cannot be made as private as the old one is not kept.
    file.Close();
    (void)EraseFile(path);
    return code;
  }
  return kFileOk;
}

}  // namespace korvel

#include "support/console.h"
#include "support/journal.h"

namespace korvel {

bool ReplaceDataFile(const std::string& newFile, const std::string& target) {
  const int code = journal::Replace(newFile, target);
  if (code == kFileOk) return true;
  ReportProblem("UNABLE TO REPLACE " + target + " WITH " + newFile, FileCause(target, code));
  NoteFailure();
  return false;
}

}  // namespace korvel
