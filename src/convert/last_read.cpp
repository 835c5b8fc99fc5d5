// Last-read pointers, 1.10 -> 1.12: every record of every message base's
// last-read file names its user by the user's record number in users.dat up to
// 1.10 A11, and by the user's UserId from 1.12 A3 on. Each file is written anew
// beside the old one and put in its place only when it was written completely,
// so an interruption never leaves a half-converted file.
#include <array>
#include <string>
#include <vector>

#include "convert/base_names.h"
#include "convert/conversions.h"
#include "convert/record_conversion.h"
#include "convert/records/last_read_record.h"
#include "convert/records/msg_base_record.h"
#include "convert/user_lookup.h"
#include "driver/config.h"
#include "support/console.h"
#include "support/file_ops.h"
#include "support/journal.h"
#include "support/record_file.h"
#include "support/strings.h"

namespace korvel {

UserLookup LookUpUser(std::int32_t userNumber, UserRecordBytes& user) {
  if (userNumber < 1) return UserLookup::NoSuchUser;
  // No cache: users.dat is opened, positioned, read and closed for every lookup.
  RecordFile users(DataPath() + "users.dat");
  if (!OpenExistingRetry(users, user_record::kSize, kModeShared)) {
    return LastFileError == kFileNotFound ? UserLookup::NoSuchUser : UserLookup::Failed;
  }
  if (!SeekRetry(users, userNumber - 1)) {
    users.Close();
    return UserLookup::Failed;
  }
  const bool read = ReadRecordRetry(users, user.data());
  users.Close();
  if (read) return UserLookup::Found;
  // Past the last whole record the read comes up short; anything else is a
  // failing file, not a missing user.
  return LastFileError == kFileShortRead ? UserLookup::NoSuchUser : UserLookup::Failed;
}

bool ReadUserRecord(std::int32_t userNumber, UserRecordBytes& user) {
  return LookUpUser(userNumber, user) == UserLookup::Found;
}

namespace {

namespace lr = last_read_record;

void Fail(const std::string& text) {
  ReportProblem(text);
  NoteFailure();
}

// Converts one last-read file through `path` + ".new". A file that does not
// exist is passed over, and so is one that this stage already converted; on
// any failure (the old file or users.dat cannot be opened or read, the new
// one cannot be written) the old file stays as it was and the new one is
// removed.
void ConvertLastReadFile(const std::string& path, const std::string& bareName) {
  // An interrupted run of this stage already put this file's new pointers in
  // place: converting them again would take UserIds for record numbers.
  if (journal::IsDone(path)) return;
  RecordFile old(path);
  const int openCode = old.OpenExisting(lr::kSize, kModeRead);
  if (openCode == kFileNotFound) return;  // a base nobody has read yet
  if (openCode != kFileOk) {
    Fail("UNABLE TO OPEN " + UpperCaseString(bareName));
    return;
  }
  const std::string newPath = path + ".new";
  const std::string newBareName = bareName + ".new";
  std::int64_t bytes = 0;
  if (old.SizeBytes(bytes) != kFileOk) {
    Fail(ReadErrorText(bareName));
    return;
  }
  RecordFile out;
  if (CreateReplacement(out, newPath, lr::kSize, path) != kFileOk) {
    (void)EraseFile(newPath);
    Fail("UNABLE TO CREATE " + UpperCaseString(newBareName));
    return;
  }

  std::string problem;
  std::array<Byte, lr::kSize> record{};
  const std::int64_t records = bytes / lr::kSize;
  for (std::int64_t i = 0; i < records; ++i) {
    if (old.Read(record.data(), 1) != kFileOk) {
      problem = ReadErrorText(bareName);
      break;
    }
    const auto userRef = static_cast<std::int32_t>(Get32(record.data() + lr::kUserRef));
    UserRecordBytes user{};
    const UserLookup lookup = LookUpUser(userRef, user);
    if (lookup == UserLookup::Failed) {
      // A pointer is never given up for a user that could not be read.
      problem = ReadErrorText("users.dat");
      break;
    }
    Put32(record.data() + lr::kUserRef, lookup == UserLookup::Found
                                            ? Get32(user.data() + user_record::kUserId)
                                            : static_cast<std::uint32_t>(lr::kNoUser));
    if (out.Write(record.data(), 1) != kFileOk) {
      problem = WriteErrorText(newBareName);
      break;
    }
  }
  // A trailing fragment shorter than a record is no pointer; it is kept as it
  // is, so the file keeps its size.
  const auto rest = static_cast<std::size_t>(bytes % lr::kSize);
  if (problem.empty() && rest > 0) {
    std::size_t got = 0;
    std::size_t put = 0;
    if (old.ReadBytes(record.data(), rest, got) != kFileOk || got != rest) {
      problem = ReadErrorText(bareName);
    } else if (out.WriteBytes(record.data(), rest, put) != kFileOk || put != rest) {
      problem = WriteErrorText(newBareName);
    }
  }
  old.Close();
  const std::string written = out.Path();
  if (out.Close() != kFileOk && problem.empty()) problem = WriteErrorText(newBareName);
  if (!problem.empty()) {
    (void)EraseFile(written);
    Fail(problem);
    return;
  }
  (void)ReplaceDataFile(newPath, path);
}

}  // namespace

void ConvertLastReadPointers() {
  namespace mb = msg_base_record::old_layout;
  Say("Updating Lastread pointers: 1.10 -> 1.12 : ");
  RecordFile bases(DataPath() + "mbases.dat");
  const int code = bases.OpenExisting(mb::kSize, kModeRead);
  if (code == kFileNotFound) {
    SayLine("DONE");  // no message bases: nothing to convert
    return;
  }
  if (code != kFileOk) {
    Fail("UNABLE TO OPEN MBASES.DAT");
    return;
  }
  std::int64_t count = 0;
  if (bases.Size(count) != kFileOk) Fail(ReadErrorText("mbases.dat"));
  std::vector<Byte> base(mb::kSize);
  for (std::int64_t i = 0; i < count && !StopBetweenFiles(); ++i) {
    if (bases.Read(base.data(), 1) != kFileOk) {
      Fail(ReadErrorText("mbases.dat"));
      break;
    }
    const std::string fileName = GetText(base.data() + mb::kFileName, mb::kFileNameCapacity);
    const std::string path = GetText(base.data() + mb::kPath, mb::kPathCapacity);
    if (!IsSafeBaseFileName(fileName) || !IsSafeBasePath(path)) {
      Fail(UnsafeBaseText("mbases.dat", i + 1));
      continue;
    }
    ConvertLastReadFile(path + fileName + ".jlr", fileName + ".jlr");
  }
  bases.Close();
  SayLine("DONE");
}

}  // namespace korvel
