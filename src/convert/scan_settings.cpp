// Scan settings conversion: every message base's and every file base's scan
// file rebuilt from records by user position into records led by the UserId,
// one for each user of users.dat, each through "<name>.newscn", which replaces
// "<name>.scn" only once it is complete.
#include <array>
#include <cstdint>
#include <string>

#include "convert/base_names.h"
#include "convert/conversions.h"
#include "convert/record_conversion.h"
#include "convert/records/file_base_record.h"
#include "convert/records/msg_base_record.h"
#include "convert/records/scan_record.h"
#include "convert/records/user_record.h"
#include "convert/scan_lookup.h"
#include "driver/config.h"
#include "support/console.h"
#include "support/dates.h"
#include "support/file_ops.h"
#include "support/journal.h"
#include "support/record_file.h"

namespace korvel {

namespace msg = msg_base_record::old_layout;
namespace file = file_base_record::old_layout;

std::string MsgScanStem(std::span<const Byte> base) {
  return GetText(base.data() + msg::kPath, msg::kPathCapacity) +
         GetText(base.data() + msg::kFileName, msg::kFileNameCapacity);
}

std::string FileScanStem(std::span<const Byte> base) {
  return DataPath() + GetText(base.data() + file::kFileName, file::kFileNameCapacity);
}

namespace {

// Reads the record of the user at 1-based position userNumber from an old scan
// file. `found` is false, with nothing read, when the file does not exist or
// holds fewer whole records; the result is false when it exists but cannot be
// opened or read: the user's settings are then not known, and taking the
// defaults would lose them.
template <std::size_t N>
bool ReadOldScan(const std::string& path, std::int32_t userNumber, std::array<Byte, N>& record,
                 bool& found) {
  found = false;
  RecordFile old(path);
  const int openCode = old.OpenExisting(static_cast<int>(N), kModeShared);
  if (openCode == kFileNotFound) return true;
  if (openCode != kFileOk) return false;
  std::int64_t records = 0;
  if (old.Size(records) != kFileOk) return false;
  if (userNumber < 1 || records < userNumber) return true;
  if (old.Seek(userNumber - 1) != kFileOk || old.Read(record.data(), 1) != kFileOk) return false;
  found = true;
  return true;
}

}  // namespace

bool LookUpMsgScan(std::span<const Byte> base, std::int32_t userNumber, MsgScan& scan) {
  const Byte defaultA = base[msg::kDefaultScanA];
  const Byte defaultB = base[msg::kDefaultScanB];
  scan = {defaultA, defaultB};
  std::array<Byte, scan_record::old_msg::kSize> record{};
  bool found = false;
  if (!ReadOldScan(MsgScanStem(base) + scan_record::kExtension, userNumber, record, found)) return false;
  if (!found) return true;
  scan.scanA = defaultA == scan_record::kImposedScan ? defaultA : record[scan_record::old_msg::kScanA];
  scan.scanB = defaultB == scan_record::kImposedScan ? defaultB : record[scan_record::old_msg::kScanB];
  return true;
}

bool LookUpFileScan(std::span<const Byte> base, std::int32_t userNumber, FileScan& scan) {
  const Byte defaultScan = base[file::kDefaultScan];
  scan.scan = defaultScan == scan_record::kImposedScan ? Byte{1} : defaultScan;
  scan.scanDate = CurrentDosDateTime();
  std::array<Byte, scan_record::old_file::kSize> record{};
  bool found = false;
  if (!ReadOldScan(FileScanStem(base) + scan_record::kExtension, userNumber, record, found)) {
    return false;
  }
  if (!found) return true;
  scan.scan = record[scan_record::old_file::kScan];
  scan.scanDate = Get32(record.data() + scan_record::old_file::kScanDate);
  return true;
}

namespace {

constexpr const char* kUsersName = "users.dat";
constexpr const char* kMsgBasesName = "mbases.dat";
constexpr const char* kFileBasesName = "fbases.dat";

// What differs between the message bases' and the file bases' scan files.
struct BaseKind {
  const char* basesName;  // bare name of the base file under DataPath
  int baseRecordSize;
  int fileNameOffset;
  int fileNameCapacity;
  int newRecordSize;
  std::string (*stem)(std::span<const Byte> base);
  // Builds the new record of one user (zero-filled on entry); false when the
  // user's old record cannot be read.
  bool (*build)(std::span<const Byte> base, std::int32_t userNumber, std::uint32_t userId,
                std::span<Byte> newRecord);
};

bool BuildMsgScan(std::span<const Byte> base, std::int32_t userNumber, std::uint32_t userId,
                  std::span<Byte> out) {
  MsgScan scan;
  if (!LookUpMsgScan(base, userNumber, scan)) return false;
  Put32(out.data() + scan_record::new_msg::kUserId, userId);
  out[scan_record::new_msg::kScanA] = scan.scanA;
  out[scan_record::new_msg::kScanB] = scan.scanB;
  return true;
}

bool BuildFileScan(std::span<const Byte> base, std::int32_t userNumber, std::uint32_t userId,
                   std::span<Byte> out) {
  FileScan scan;
  if (!LookUpFileScan(base, userNumber, scan)) return false;
  Put32(out.data() + scan_record::new_file::kUserId, userId);
  out[scan_record::new_file::kScan] = scan.scan;
  Put32(out.data() + scan_record::new_file::kScanDate, scan.scanDate);
  return true;
}

constexpr BaseKind kMsgBases{kMsgBasesName,         msg::kSize, msg::kFileName, msg::kFileNameCapacity,
                             scan_record::new_msg::kSize, MsgScanStem, BuildMsgScan};
constexpr BaseKind kFileBases{kFileBasesName,          file::kSize, file::kFileName, file::kFileNameCapacity,
                              scan_record::new_file::kSize, FileScanStem, BuildFileScan};

static_assert(msg::kSize >= file::kSize, "one buffer holds a base record of either kind");
static_assert(scan_record::new_file::kSize >= scan_record::new_msg::kSize,
              "one buffer holds a new scan record of either kind");

// How far the conversion is, in user records over all bases, for the console.
struct Advance {
  long long done = 0;
  long long total = 0;
};
Advance progress;

// Ends a base whose new scan file could not be completed: its old scan file
// stays, the partial new one goes.
void AbandonBase(RecordFile& output, const std::string& problem) {
  ReportProblem(problem);
  NoteFailure();
  output.Close();
  (void)EraseDataFile(output.Path());
}

void ConvertBaseRecords(std::span<const Byte> base, const BaseKind& kind, RecordFile& users,
                        std::int64_t userCount);

void ConvertBase(std::span<const Byte> base, const BaseKind& kind, RecordFile& users,
                 std::int64_t userCount) {
  const long long before = progress.done;
  ConvertBaseRecords(base, kind, users, userCount);
  progress.done = before + userCount;
  Progress(progress.done, progress.total);
}

void ConvertBaseRecords(std::span<const Byte> base, const BaseKind& kind, RecordFile& users,
                        std::int64_t userCount) {
  const std::string stem = kind.stem(base);
  const std::string oldPath = stem + scan_record::kExtension;
  // An interrupted run of this stage already put this base's new file in place.
  if (journal::IsDone(oldPath)) return;
  const std::string fileName =
      GetText(base.data() + kind.fileNameOffset, kind.fileNameCapacity);
  RecordFile output;
  const int createCode =
      CreateReplacement(output, stem + scan_record::kNewExtension, kind.newRecordSize, oldPath);
  if (createCode != kFileOk) {
    // A file that was created but could not be given the old one's attributes
    // is not left behind.
    (void)EraseFile(output.Path());
    ReportProblem("CANNOT CREATE NEW SCAN FILE");
    // A base whose directory does not exist has nothing to convert; any other
    // cause (a full disk, a failing device) leaves the stage to be run again.
    if (createCode != kFileNotFound) NoteFailure();
    return;
  }
  if (users.Seek(0) != kFileOk) {
    AbandonBase(output, ReadErrorText(kUsersName));
    return;
  }
  std::array<Byte, user_record::kSize> user{};
  std::array<Byte, scan_record::new_file::kSize> buffer{};
  const std::span<Byte> newRecord(buffer.data(), static_cast<std::size_t>(kind.newRecordSize));
  for (std::int64_t i = 0; i < userCount; ++i) {
    if (users.Read(user.data(), 1) != kFileOk) {
      AbandonBase(output, ReadErrorText(kUsersName));
      return;
    }
    buffer.fill(0);
    if (!kind.build(base, static_cast<std::int32_t>(i + 1), Get32(user.data() + user_record::kUserId),
                    newRecord)) {
      AbandonBase(output, ReadErrorText(fileName + scan_record::kExtension));
      return;
    }
    if (output.Write(newRecord.data(), 1) != kFileOk) {
      AbandonBase(output, WriteErrorText(fileName + scan_record::kNewExtension));
      return;
    }
    Progress(++progress.done, progress.total);
  }
  if (output.Sync() != kFileOk || output.Close() != kFileOk) {
    AbandonBase(output, WriteErrorText(fileName + scan_record::kNewExtension));
    return;
  }
  (void)ReplaceDataFile(output.Path(), oldPath);
}

// Every base of one base file, in file order. A base file that cannot be read
// to its end leaves the bases behind the failure as they are.
void ConvertBases(RecordFile& bases, const BaseKind& kind, RecordFile& users, std::int64_t userCount) {
  std::int64_t count = 0;
  if (bases.Size(count) != kFileOk) {
    ReportProblem(ReadErrorText(kind.basesName));
    NoteFailure();
    return;
  }
  std::array<Byte, msg::kSize> buffer{};
  const std::span<Byte> base(buffer.data(), static_cast<std::size_t>(kind.baseRecordSize));
  for (std::int64_t i = 0; i < count && !StopBetweenFiles(); ++i) {
    if (bases.Read(base.data(), 1) != kFileOk) {
      ReportProblem(ReadErrorText(kind.basesName));
      NoteFailure();
      return;
    }
    const std::string fileName = GetText(base.data() + kind.fileNameOffset, kind.fileNameCapacity);
    const bool safe = IsSafeBaseFileName(fileName) &&
                      (kind.basesName != kMsgBasesName ||
                       IsSafeBasePath(GetText(base.data() + msg::kPath, msg::kPathCapacity)));
    if (!safe) {
      ReportProblem(UnsafeBaseText(kind.basesName, i + 1));
      NoteFailure();
      progress.done += userCount;
      continue;
    }
    ConvertBase(base, kind, users, userCount);
  }
}

}  // namespace

bool ConvertScanSettings() {
  Say("Updating Msg/File scan settings to 1.12 : ");
  RecordFile users(DataPath() + kUsersName);
  RecordFile msgBases(DataPath() + kMsgBasesName);
  RecordFile fileBases(DataPath() + kFileBasesName);
  if (users.OpenExisting(user_record::kSize, kModeShared) != kFileOk ||
      msgBases.OpenExisting(kMsgBases.baseRecordSize, kModeShared) != kFileOk ||
      fileBases.OpenExisting(kFileBases.baseRecordSize, kModeShared) != kFileOk) {
    return false;  // the files already open close with their handles
  }
  std::int64_t userCount = 0;
  if (users.Size(userCount) != kFileOk) {
    // Without the user count no base can be rebuilt; every old scan file stays.
    ReportProblem(ReadErrorText(kUsersName));
    NoteFailure();
  } else {
    std::int64_t msgCount = 0;
    std::int64_t fileCount = 0;
    (void)msgBases.Size(msgCount);
    (void)fileBases.Size(fileCount);
    progress = {0, (msgCount + fileCount) * userCount};
    ConvertBases(msgBases, kMsgBases, users, userCount);
    ConvertBases(fileBases, kFileBases, users, userCount);
  }
  fileBases.Close();
  msgBases.Close();
  users.Close();
  SayLine("OK");
  return true;
}

}  // namespace korvel
