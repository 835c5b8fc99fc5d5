// Scan settings conversion: every message base's and every file base's scan
// file rebuilt from records by user position into records led by the UserId,
// one for each user of users.dat, each through "<name>.newscn", which replaces
// "<name>.scn" only once it is complete. users.dat is read once, for its
// UserIds; each old scan file is read once, from its start.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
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
#include "convert/records/scan_record.h"
#include "convert/records/user_record.h"
#include "convert/replacement.h"
#include "convert/scan_lookup.h"
#include "convert/signals.h"
#include "convert/user_lookup.h"
#include "support/dates.h"
#include "support/file_ops.h"
#include "support/record_file.h"
#include "support/strings.h"

namespace korvel {

MsgScan MsgScanOf(const BaseRecord& base, const Byte* old) {
  const Byte defaultA = base.defaultScanA;
  const Byte defaultB = base.defaultScanB;
  if (old == nullptr) return {defaultA, defaultB};
  return {defaultA == scan_record::kImposedScan ? defaultA : old[scan_record::old_msg::kScanA],
          defaultB == scan_record::kImposedScan ? defaultB : old[scan_record::old_msg::kScanB]};
}

FileScan FileScanOf(const BaseRecord& base, const Byte* old, std::uint32_t now) {
  if (old != nullptr) {
    return {old[scan_record::old_file::kScan], Get32(old + scan_record::old_file::kScanDate)};
  }
  const Byte defaultScan = base.defaultScanA;
  return {defaultScan == scan_record::kImposedScan ? Byte{1} : defaultScan, now};
}

void BuildMsgScanRecord(const BaseRecord& base, const Byte* old, std::uint32_t userId, Byte* out) {
  const MsgScan scan = MsgScanOf(base, old);
  Put32(out + scan_record::new_msg::kUserId, userId);
  out[scan_record::new_msg::kScanA] = scan.scanA;
  out[scan_record::new_msg::kScanB] = scan.scanB;
}

void BuildFileScanRecord(const BaseRecord& base, const Byte* old, std::uint32_t userId, ScanClock& clock, Byte* out) {
  const FileScan scan = FileScanOf(base, old, old == nullptr ? clock.Now() : 0);
  Put32(out + scan_record::new_file::kUserId, userId);
  out[scan_record::new_file::kScan] = scan.scan;
  Put32(out + scan_record::new_file::kScanDate, scan.scanDate);
}

namespace {

constexpr const char* kUsersName = "users.dat";
constexpr const char* kMsgBasesName = "mbases.dat";
constexpr const char* kFileBasesName = "fbases.dat";

// Bytes of each of the two buffers a base's scan files go through: a system
// call moves a bufferful of records, not one record.
constexpr std::size_t kBufferBytes = 64 * 1024;

// The current local date and time in packed form for users without an old
// record. The packed form changes at most once a second, so it is worked out
// anew only when the second has changed.
class Clock final : public ScanClock {
 public:
  std::uint32_t Now() override {
    const std::time_t second = std::time(nullptr);
    if (!known_ || second != second_) {
      packed_ = CurrentDosDateTime();
      second_ = second;
      known_ = true;
    }
    return packed_;
  }

 private:
  std::time_t second_ = 0;
  std::uint32_t packed_ = 0;
  bool known_ = false;
};

// What differs between the message bases' and the file bases' scan files.
struct BaseKind {
  const char* basesName;  // bare name of the base file under DataPath
  int oldRecordSize;
  int newRecordSize;
  // Builds the new record of one user (zero-filled on entry) from the user's
  // old record, nullptr where the old scan file has none.
  void (*build)(const BaseRecord& base, const Byte* old, std::uint32_t userId, Clock& clock, Byte* newRecord);
};

void BuildMsgScan(const BaseRecord& base, const Byte* old, std::uint32_t userId, Clock& /*clock*/, Byte* out) {
  BuildMsgScanRecord(base, old, userId, out);
}

void BuildFileScan(const BaseRecord& base, const Byte* old, std::uint32_t userId, Clock& clock, Byte* out) {
  BuildFileScanRecord(base, old, userId, clock, out);
}

constexpr BaseKind kMsgBases{kMsgBasesName, scan_record::old_msg::kSize, scan_record::new_msg::kSize,
                             BuildMsgScan};
constexpr BaseKind kFileBases{kFileBasesName, scan_record::old_file::kSize, scan_record::new_file::kSize,
                              BuildFileScan};

// What the pass over all bases shares: users.dat, open for the whole pass, and
// the table of its UserIds, read when the first base needs it (a failed read is
// tried again by the next base); the buffers of the old and the new scan file;
// and how far the conversion is, in user records over all bases, for the
// console.
struct Pass {
  Pass(RunContext& runContext, RecordFile& usersFile) : run(runContext), users(usersFile) {}
  RunContext& run;
  RecordFile& users;
  std::int64_t userCount = 0;
  UserIds ids;
  std::vector<Byte> oldBuffer = std::vector<Byte>(kBufferBytes);
  std::vector<Byte> newBuffer = std::vector<Byte>(kBufferBytes);
  Clock clock;
  long long done = 0;
  long long total = 0;
  long long progressAt = 0;  // the count at which Progress next shows a change
  // For each directory that holds bases of the kind in hand, the first old
  // scan file in it (in base order): a base that has none gets its new one
  // with that file's attributes, else with those of users.dat.
  std::map<std::string, std::string> siblings;
};

// Fills pass.siblings for the bases of one base file.
void FindSiblings(const BaseList& bases, Pass& pass) {
  pass.siblings.clear();
  for (const BaseRecord& base : bases.records) {
    if (!base.plain) continue;
    const std::string path = ScanName(base.path + base.fileName);
    const std::string directory = DirectoryPart(path);
    if (!pass.siblings.count(directory) && DataFileExists(path)) pass.siblings[directory] = path;
  }
}

// The file whose attributes a base's new scan file takes: its old scan file,
// else a sibling's (see Pass::siblings), else users.dat's.
std::string ModelFor(const std::string& oldPath, const Pass& pass) {
  if (DataFileExists(oldPath)) return oldPath;
  const auto sibling = pass.siblings.find(DirectoryPart(oldPath));
  return sibling != pass.siblings.end() ? sibling->second : pass.users.Path();
}

// Ends a base whose new scan file could not be completed: its old scan file
// stays, the partial new one goes with its guard. `failure` is what the
// failed operation on `path` answered.
void FailBase(RunContext& run, const std::string& problem, const std::string& path, const FileResult& failure) {
  ReportProblem(problem, SystemCause(path, failure));
  run.NoteFailure();
}

void ConvertBaseRecords(const BaseRecord& base, const BaseKind& kind, Pass& pass);

void ConvertBase(const BaseRecord& base, const BaseKind& kind, Pass& pass) {
  const long long before = pass.done;
  ConvertBaseRecords(base, kind, pass);
  pass.done = before + pass.userCount;
  Progress(pass.done, pass.total);
  pass.progressAt = NextProgressAt(pass.done, pass.total);
}

// Rebuilds one base's scan file in one sequential pass over its old scan file:
// the k-th old record belongs to the k-th user record.
void ConvertBaseRecords(const BaseRecord& base, const BaseKind& kind, Pass& pass) {
  const std::string stem = base.path + base.fileName;
  const std::string oldPath = ScanName(stem);
  // An interrupted run of this stage already put this base's new file in place.
  if (pass.run.Journal().IsDone(oldPath)) return;
  const std::string& fileName = base.fileName;
  NewFile output;
  const FileResult createCode = output.Create(pass.run, NewScanName(stem), kind.newRecordSize, oldPath, ModelFor(oldPath, pass));
  if (createCode != kFileOk) {
    ReportProblem("CANNOT CREATE NEW SCAN FILE", FileCause(ReplacementName(NewScanName(stem), oldPath), createCode));
    // A base whose directory does not exist has nothing to convert; any other
    // cause (a full disk, a failing device) leaves the stage to be run again.
    if (createCode != kFileNotFound) pass.run.NoteFailure();
    return;
  }
  if (!pass.ids.Loaded()) {
    if (const FileResult code = pass.ids.Read(pass.users, pass.userCount); code != kFileOk) {
      FailBase(pass.run, ReadErrorText(kUsersName), pass.run.DataPath() + kUsersName, code);
      return;
    }
  }
  // An old scan file that exists but cannot be opened or read does not give
  // way to defaults: its users' settings are not known, and taking the
  // defaults would lose them. With no users it is not needed at all.
  const std::string oldName = ScanName(fileName);
  RecordFile old(oldPath);
  std::int64_t oldRecords = 0;
  if (pass.userCount > 0) {
    const FileResult openCode = old.OpenExisting(kind.oldRecordSize, kModeShared);
    const FileResult sizeCode = openCode == kFileOk ? old.Size(oldRecords) : openCode;
    if (sizeCode != kFileOk && sizeCode != kFileNotFound) {
      FailBase(pass.run, ReadErrorText(oldName), oldPath, sizeCode);
      return;
    }
    if (openCode == kFileNotFound) WarnOfMissing(oldPath, Missing::BaseDefaults);
    if (openCode == kFileOk) WarnOfFragment(old, kind.oldRecordSize);
  }
  const int oldPerBuffer = static_cast<int>(kBufferBytes / static_cast<std::size_t>(kind.oldRecordSize));
  const int newPerBuffer = static_cast<int>(kBufferBytes / static_cast<std::size_t>(kind.newRecordSize));
  const auto newSize = static_cast<std::size_t>(kind.newRecordSize);
  Byte* const oldRecordsRead = pass.oldBuffer.data();
  Byte* const newRecords = pass.newBuffer.data();
  int oldHeld = 0;  // old records in the buffer
  int oldNext = 0;  // the next of them to use
  int newHeld = 0;  // new records in the buffer, not yet written
  for (std::int64_t i = 0; i < pass.userCount; ++i) {
    // An interrupt abandons the base in hand: its old scan file stays.
    if (Interrupted()) return;
    const Byte* oldRecord = nullptr;
    if (i < oldRecords) {
      if (oldNext == oldHeld) {
        oldHeld = static_cast<int>(std::min<std::int64_t>(oldRecords - i, oldPerBuffer));
        oldNext = 0;
        if (const FileResult code = old.Read(oldRecordsRead, oldHeld); code != kFileOk) {
          FailBase(pass.run, ReadErrorText(oldName), oldPath, code);
          return;
        }
      }
      oldRecord = oldRecordsRead + static_cast<std::size_t>(oldNext++) * static_cast<std::size_t>(kind.oldRecordSize);
    }
    Byte* const newRecord = newRecords + static_cast<std::size_t>(newHeld) * newSize;
    std::fill(newRecord, newRecord + newSize, Byte{0});
    kind.build(base, oldRecord, pass.ids.At(i), pass.clock, newRecord);
    if (++newHeld == newPerBuffer) {
      if (const FileResult code = output.File().Write(newRecords, newHeld); code != kFileOk) {
        FailBase(pass.run, WriteErrorText(NewScanName(fileName)), output.Path(), code);
        return;
      }
      newHeld = 0;
    }
    if (++pass.done >= pass.progressAt) {
      Progress(pass.done, pass.total);
      pass.progressAt = NextProgressAt(pass.done, pass.total);
    }
  }
  if (newHeld > 0) {
    if (const FileResult code = output.File().Write(newRecords, newHeld); code != kFileOk) {
      FailBase(pass.run, WriteErrorText(NewScanName(fileName)), output.Path(), code);
      return;
    }
  }
  old.Close();
  if (const FileResult code = output.Finish(); code != kFileOk) {
    FailBase(pass.run, WriteErrorText(NewScanName(fileName)), output.Path(), code);
    return;
  }
  (void)output.Commit(pass.run);
}

// Every base of one base file, in file order. A base file that cannot be read
// to its end leaves every one of its bases as it is: the siblings that lend
// new scan files their attributes are not known.
void ConvertBases(const BaseList& bases, const BaseKind& kind, Pass& pass) {
  if (bases.failure != kFileOk) {
    ReportProblem(ReadErrorText(kind.basesName));
    pass.run.NoteFailure();
    return;
  }
  FindSiblings(bases, pass);
  for (const BaseRecord& base : bases.records) {
    if (StopBetweenFiles(pass.run)) break;
    if (!base.plain) {
      ReportProblem(UnsafeBaseText(kind.basesName, base.number));
      pass.run.NoteFailure();
      pass.done += pass.userCount;
      continue;
    }
    ConvertBase(base, kind, pass);
  }
}

}  // namespace

bool ConvertScanSettings(RunContext& run) {
  BeginPass("Updating Msg/File scan settings to 1.12 : ");
  const RunContext::Mark before = run.Now();
  // The conversion needs all three files, opened for reading and writing;
  // without one it converts nothing and the stage's error block follows. The
  // base lists are those the run read at its start.
  RecordFile users(run.DataPath() + kUsersName);
  if (const FileResult code = users.OpenExisting(user_record::kSize, kModeShared); code != kFileOk) {
    ReportProblem("UNABLE TO OPEN " + UpperCaseString(kUsersName), FileCause(users.Path(), code));
    return false;
  }
  // A base list as the conversion opens it; null once its failure was reported.
  const auto listOf = [&run](bool messageBases, std::optional<BaseList>& own) -> const BaseList* {
    const BaseList& list = BaseListFor(run.Bases(), messageBases, run.DataPath(), kModeShared, own);
    if (const FileResult code = list.OpenIn(kModeShared); code != kFileOk) {
      ReportProblem("UNABLE TO OPEN " + UpperCaseString(list.name), FileCause(list.path, code));
      return nullptr;
    }
    return &list;
  };
  std::optional<BaseList> ownMsgBases;
  std::optional<BaseList> ownFileBases;
  const BaseList* const msgBases = listOf(true, ownMsgBases);
  if (msgBases == nullptr) return false;
  const BaseList* const fileBases = listOf(false, ownFileBases);
  if (fileBases == nullptr) return false;
  Pass pass(run, users);
  if (users.Size(pass.userCount) != kFileOk) {
    // Without the user count no base can be rebuilt; every old scan file stays.
    ReportProblem(ReadErrorText(kUsersName));
    run.NoteFailure();
  } else {
    pass.total = (msgBases->count + fileBases->count) * pass.userCount;
    ReplacementBatch batch(run);
    ConvertBases(*msgBases, kMsgBases, pass);
    ConvertBases(*fileBases, kFileBases, pass);
  }
  users.Close();
  // A base passed over for a missing directory is no failure: the pass's
  // outcome still follows, on a line of its own. After a failure the error
  // lines are the outcome.
  if (!run.FailedSince(before)) {
    SayLine(Interrupted() ? kInterruptedOutcome : "OK");
  } else {
    Outcome("OK");
  }
  return true;
}

}  // namespace korvel
