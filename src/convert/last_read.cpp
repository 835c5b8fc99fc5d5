// Last-read pointers, 1.10 -> 1.12: every record of every message base's
// last-read file names its user by the user's record number in users.dat up to
// 1.10 A11, and by the user's UserId from 1.12 A3 on. Each file is written anew
// beside the old one and put in its place only when it was written completely,
// so an interruption never leaves a half-converted file.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "convert/base_list.h"
#include "convert/base_names.h"
#include "convert/causes.h"
#include "convert/console.h"
#include "convert/conversions.h"
#include "convert/file_names.h"
#include "convert/record_conversion.h"
#include "convert/records/last_read_record.h"
#include "convert/records/user_record.h"
#include "convert/replacement.h"
#include "convert/signals.h"
#include "convert/user_lookup.h"
#include "support/file_ops.h"
#include "support/record_file.h"
#include "support/strings.h"

namespace korvel {

namespace {

// Bytes of the buffer through which each file of these passes is read or
// written: a system call moves a bufferful, not a record.
constexpr std::size_t kBufferBytes = 64 * 1024;
constexpr int kUsersPerBuffer = static_cast<int>(kBufferBytes / user_record::kSize);

}  // namespace

FileResult UserIds::Read(RecordFile& users, std::int64_t records) {
  loaded_ = false;
  count_ = 0;
  ids_.reset();
  if (records < 0) records = 0;
  const FileResult seekCode = users.Seek(0);
  if (seekCode != kFileOk) return seekCode;
  std::unique_ptr<std::uint32_t[]> ids(new (std::nothrow) std::uint32_t[static_cast<std::size_t>(records)]);
  if (!ids) return kFileNoMemory;
  std::vector<Byte> buffer(kBufferBytes);
  for (std::int64_t done = 0; done < records;) {
    const int n = static_cast<int>(std::min<std::int64_t>(records - done, kUsersPerBuffer));
    const FileResult readCode = users.Read(buffer.data(), n);
    if (readCode != kFileOk) return readCode;
    for (int k = 0; k < n; ++k) {
      ids[static_cast<std::size_t>(done + k)] =
          Get32(buffer.data() + static_cast<std::size_t>(k) * user_record::kSize + user_record::kUserId);
    }
    done += n;
  }
  ids_ = std::move(ids);
  count_ = records;
  loaded_ = true;
  return kFileOk;
}

void UserIds::TakeFrom(std::span<const Byte> usersFile) {
  count_ = static_cast<std::int64_t>(usersFile.size() / user_record::kSize);
  ids_ = std::make_unique<std::uint32_t[]>(static_cast<std::size_t>(count_));
  for (std::int64_t k = 0; k < count_; ++k) {
    ids_[static_cast<std::size_t>(k)] =
        Get32(usersFile.data() + static_cast<std::size_t>(k) * user_record::kSize + user_record::kUserId);
  }
  loaded_ = true;
}

FileResult UserIds::ReadUsersFile(const std::string& dataPath) {
  RecordFile users(DataFileName(dataPath, "users"));
  const FileResult openCode = users.OpenExisting(user_record::kSize, kModeShared);
  if (openCode == kFileNotFound) {
    ids_.reset();
    count_ = 0;
    loaded_ = true;
    WarnOfMissing(users.Path(), Missing::NoUserLookup);
    return kFileOk;
  }
  if (openCode != kFileOk) return openCode;
  std::int64_t records = 0;
  const FileResult sizeCode = users.Size(records);
  if (sizeCode != kFileOk) return sizeCode;
  return Read(users, records);
}

void RepointLastRead(Byte* record, const UserIds& users) {
  namespace lr = last_read_record;
  const auto userRef = static_cast<std::int32_t>(Get32(record + lr::kUserRef));
  std::uint32_t id = static_cast<std::uint32_t>(lr::kNoUser);
  if (userRef >= 1) {
    if (const auto found = users.Of(userRef)) id = *found;
  }
  Put32(record + lr::kUserRef, id);
}

namespace {

namespace lr = last_read_record;

constexpr int kPointersPerBuffer = static_cast<int>(kBufferBytes / lr::kSize);

// What the pass over all message bases shares: the users' UserIds, read from
// users.dat when the first pointer that names a user needs them, and the one
// buffer each last-read file goes through.
struct Pass {
  explicit Pass(RunContext& runContext) : run(runContext) {}
  RunContext& run;
  UserIds users;
  std::vector<Byte> buffer = std::vector<Byte>(kBufferBytes);
};

// The new value of one pointer's UserRef: the UserId of the user record it
// numbers, or -1 where there is no such record. When users.dat exists but
// could not be read, what the read answered: a pointer is never given up for a
// user that could not be read. A failed read is tried again by the next file
// that needs it.
FileResult Repoint(Pass& pass, Byte* record) {
  if (static_cast<std::int32_t>(Get32(record + lr::kUserRef)) >= 1 && !pass.users.Loaded()) {
    if (const FileResult code = pass.users.ReadUsersFile(pass.run.DataPath()); code != kFileOk) return code;
  }
  RepointLastRead(record, pass.users);
  return kFileOk;
}

// Converts the last-read file of the base `stem` (its directory and file name;
// `bareStem` is the file name alone, for the error lines) through its new
// file, a bufferful of pointers at a time. A file that does not exist is
// passed over, and so is one that this stage already converted; on any
// failure (the old file or users.dat cannot be opened or read, the new one
// cannot be written) and on an interrupt the old file stays as it was and the
// new one is removed.
void ConvertLastReadFile(Pass& pass, const std::string& stem, const std::string& bareStem) {
  const std::string path = LastReadName(stem);
  const std::string bareName = LastReadName(bareStem);
  // An interrupted run of this stage already put this file's new pointers in
  // place: converting them again would take UserIds for record numbers.
  if (pass.run.Journal().IsDone(path)) return;
  RecordFile old(path);
  const FileResult openCode = old.OpenExisting(lr::kSize, kModeRead);
  if (openCode == kFileNotFound) {
    WarnOfMissing(path, Missing::UnreadBase);
    return;
  }
  if (openCode != kFileOk) {
    pass.run.Fail("UNABLE TO OPEN " + UpperCaseString(bareName), FileCause(path, openCode));
    return;
  }
  const std::string newPath = NewLastReadName(stem);
  const std::string newBareName = NewLastReadName(bareStem);
  std::int64_t bytes = 0;
  if (const FileResult code = old.SizeBytes(bytes); code != kFileOk) {
    pass.run.Fail(ReadErrorText(bareName), FileCause(path, code));
    return;
  }
  WarnOfFragment(old, lr::kSize, "are kept as they are");
  NewFile out;
  if (const FileResult code = out.Create(pass.run, newPath, lr::kSize, path); code != kFileOk) {
    pass.run.Fail("UNABLE TO CREATE " + UpperCaseString(newBareName), FileCause(ReplacementName(newPath, path), code));
    return;
  }

  std::string problem;
  Cause cause;
  Byte* const buffer = pass.buffer.data();
  const std::int64_t records = bytes / lr::kSize;
  bool interrupted = false;
  for (std::int64_t done = 0; done < records && problem.empty();) {
    // Between two buffers: an interrupt abandons the file in hand.
    if (Interrupted()) {
      interrupted = true;
      break;
    }
    const int n = static_cast<int>(std::min<std::int64_t>(records - done, kPointersPerBuffer));
    if (const FileResult code = old.Read(buffer, n); code != kFileOk) {
      problem = ReadErrorText(bareName);
      cause = FileCause(path, code);
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (const FileResult code = Repoint(pass, buffer + static_cast<std::size_t>(k) * lr::kSize);
          code != kFileOk) {
        problem = ReadErrorText(DataFileName("", "users"));
        cause = SystemCause(DataFileName(pass.run.DataPath(), "users"), code);
        break;
      }
    }
    if (problem.empty()) {
      if (const FileResult code = out.File().Write(buffer, n); code != kFileOk) {
        problem = WriteErrorText(newBareName);
        cause = FileCause(out.Path(), code);
      }
    }
    done += n;
  }
  // A trailing fragment shorter than a record is no pointer; it is kept as it
  // is, so the file keeps its size.
  const auto rest = static_cast<std::size_t>(bytes % lr::kSize);
  if (problem.empty() && !interrupted && rest > 0) {
    std::size_t got = 0;
    std::size_t put = 0;
    if (const FileResult code = old.ReadBytes(buffer, rest, got); code != kFileOk || got != rest) {
      problem = ReadErrorText(bareName);
      cause = FileCause(path, code != kFileOk ? code : kFileShortRead);
    } else if (const FileResult wrote = out.File().WriteBytes(buffer, rest, put); wrote != kFileOk || put != rest) {
      problem = WriteErrorText(newBareName);
      cause = FileCause(out.Path(), wrote != kFileOk ? wrote : kFileWriteFailed);
    }
  }
  old.Close();
  if (problem.empty() && !interrupted) {
    if (const FileResult code = out.Finish(); code != kFileOk) {
      problem = WriteErrorText(newBareName);
      cause = FileCause(out.Path(), code);
    }
  }
  // A new file that is not complete goes with its guard.
  if (!problem.empty()) pass.run.Fail(problem, cause);
  if (!problem.empty() || interrupted) return;
  (void)out.Commit(pass.run);
}

}  // namespace

void ConvertLastReadPointers(RunContext& run) {
  BeginPass("Updating Lastread pointers: 1.10 -> 1.12 : ");
  const std::string basesPath = run.DataPath() + "mbases.dat";
  std::optional<BaseList> own;
  const BaseList& bases = BaseListFor(run.Bases(), true, run.DataPath(), kModeRead, own);
  const FileResult code = bases.OpenIn(kModeRead);
  if (code == kFileNotFound) {
    Outcome("DONE");  // no message bases: nothing to convert
    WarnOfMissing(basesPath, Missing::NothingToConvert);
    return;
  }
  if (code != kFileOk) {
    run.Fail("UNABLE TO OPEN MBASES.DAT", FileCause(basesPath, code));
    return;
  }
  Pass pass(run);
  std::int64_t count = bases.count;
  if (bases.failure != kFileOk && !bases.readFailed) {
    run.Fail(ReadErrorText("mbases.dat"), FileCause(basesPath, bases.failure));
    count = 0;
  }
  ReplacementBatch batch(run);
  for (std::int64_t i = 0; i < count && !StopBetweenFiles(run); ++i) {
    if (i == static_cast<std::int64_t>(bases.records.size())) {
      // The record the list could not be read beyond.
      run.Fail(ReadErrorText("mbases.dat"), FileCause(basesPath, bases.failure));
      break;
    }
    const BaseRecord& base = bases.records[static_cast<std::size_t>(i)];
    if (!base.plain) {
      run.Fail(UnsafeBaseText("mbases.dat", base.number),
               CauseInWords(basesPath, UnplainNamesCause(base.number, base.path, base.fileName)));
    } else {
      ConvertLastReadFile(pass, base.path + base.fileName, base.fileName);
    }
    Progress(i + 1, count);
  }
  batch.Place();
  Outcome("DONE");
}

}  // namespace korvel
