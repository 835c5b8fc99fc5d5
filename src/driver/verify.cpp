/*
 * Runs a fixed series of read-only checks over the data files and turns their results into one
 * exit status. The stamp is compared first, and a wrong one skips everything else. The early
 * checks also collect what later ones need: Users fills the UserId lists, and Bases fills the
 * message and file base lists that LastReads, Scans and Indexes walk. A typical check opens its
 * file through Open, steps through the records with RecordReader and reports through Fault. Fault
 * sets failed_, which Run reads at the end.
 */
#include "driver/verify.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "convert/base_names.h"
#include "convert/causes.h"
#include "convert/console.h"
#include "convert/file_names.h"
#include "convert/passwords.h"
#include "convert/record_conversion.h"
#include "convert/records/event_record.h"
#include "convert/records/file_base_record.h"
#include "convert/records/file_list_record.h"
#include "convert/records/group_record.h"
#include "convert/records/last_read_record.h"
#include "convert/records/msg_base_record.h"
#include "convert/records/scan_record.h"
#include "convert/records/server_record.h"
#include "convert/records/theme_record.h"
#include "convert/records/user_record.h"
#include "convert/signals.h"
#include "driver/config.h"
#include "driver/product.h"
#include "driver/stage_files.h"
#include "driver/start_up.h"
#include "support/file_ops.h"
#include "support/held_dirs.h"
#include "support/record_file.h"
#include "support/run_lock.h"
#include "support/strings.h"

namespace korvel {
namespace {

// Bytes of the buffer each file is read through: a system call moves a
// bufferful of records, not one record.
constexpr std::size_t kBufferBytes = 64 * 1024;

// The whole records of an open file, from its start, a bufferful at a time.
class RecordReader {
 public:
  // The file must already be open with this same record size and must outlive the reader, which
  // keeps a reference and reads forward without seeking. The size must be above zero because it
  // divides the buffer size. Records of 8 bytes give 65536 / 8 = 8192 per buffer; a record larger
  // than the buffer would give 0, so the count is raised to 1.
  RecordReader(RecordFile& file, int size, std::int64_t records)
      : file_(file),
        size_(static_cast<std::size_t>(size)),
        records_(records),
        perBuffer_(std::max<std::size_t>(1, kBufferBytes / size_)),
        buffer_(perBuffer_ * size_) {}

  // The next record; null at the end, and once a read failed (Failed()).
  const Byte* Next() {
    // Both counters start at 0, so the first call fills the buffer too.
    if (next_ == held_) {
      // The last fill is smaller: 10000 records at 8192 a buffer are read as 8192 and then 1808.
      // Bytes behind the last counted record are not asked for here.
      const auto n = static_cast<int>(std::min<std::int64_t>(records_ - read_, static_cast<std::int64_t>(perBuffer_)));
      // A failed read is remembered, so a further call returns null again instead of reading on
      // from an uncertain position.
      if (n <= 0 || failed_ != kFileOk) return nullptr;
      if (const FileResult code = file_.Read(buffer_.data(), n); code != kFileOk) {
        failed_ = code;
        return nullptr;
      }
      read_ += n;
      held_ = static_cast<std::size_t>(n);
      next_ = 0;
    }
    // Counted only when a record is handed out, so after a null the number is still that of the
    // last good record.
    ++number_;
    // The pointer leads into the shared buffer and holds only until a later call refills it; a
    // caller that needs the bytes longer must copy them.
    return buffer_.data() + next_++ * size_;
  }
  // The number, from 1, of the record Next gave last.
  [[nodiscard]] std::int64_t Number() const { return number_; }
  // Null from Next means either the end or an error, so a loop that runs to its end has to look
  // here before it trusts that it saw every record.
  [[nodiscard]] const FileResult& Failed() const { return failed_; }

 private:
  RecordFile& file_;
  std::size_t size_;
  // An upper limit set by the caller, which may be lower than what the file holds; ScanFile uses
  // this to stop at the last user.
  std::int64_t records_;
  std::size_t perBuffer_;
  std::vector<Byte> buffer_;
  // Records fetched from the file so far, which runs ahead of number_, the records handed out.
  std::int64_t read_ = 0;
  std::int64_t number_ = 0;
  // Records in the buffer now; next_ is the index of the one to give next, and the two being equal
  // means the buffer is used up.
  std::size_t held_ = 0;
  std::size_t next_ = 0;
  FileResult failed_ = kFileOk;
};

// A record file as a check finds it.
struct Found {
  // Never true together with broken. Both false means the file is not there.
  bool present = false;      // it exists and was opened
  bool broken = false;       // it exists but could not be opened or sized (a fault)
  // A file of 100 bytes with records of 8 has 12 whole records and a rest of 4.
  std::int64_t records = 0;  // whole records
  std::int64_t rest = 0;     // bytes behind the last whole record
};

// The record files whose records a check only counts: each is written whole
// by the conversion that puts it in place.
struct WholeFiles {
  const char* what;
  // Bare names, looked up in the data directory; all of them share the one record size.
  std::vector<const char*> names;
  int recordSize;
};

// Zero-padded to 16 digits so that two keys in one message can be compared by eye: 255 gives
// 00000000000000FF. The buffer has room for the digits and the terminator.
std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%016" PRIX64, value);
  return text;
}

// Holds the state of one run. Nothing resets failed_ or the collected lists, so a second run needs
// a new object. The chain and prefix are references and must outlive it.
class Verifier {
 public:
  Verifier(const Chain& chain, ConfigPrefix& prefix) : chain_(chain), prefix_(prefix) {}
  int Run();

 private:
  // --- the console ----------------------------------------------------------
  void Begin(const std::string& what) { BeginPass("Checking " + what + " : "); }
  // A file that does not hold: one line naming it (and its record), its cause
  // on standard error.
  void Fault(const std::string& line, const Cause& cause) {
    ReportProblem(line, cause);
    failed_ = true;
  }
  // Call only with f.rest above zero. The record named is the incomplete one: 3 whole records of 8
  // bytes and 5 bytes more is reported as record 4, with the file ending 5 bytes into it.
  void CutShort(const std::string& bare, const std::string& path, const Found& f, int recordSize) {
    Fault(UpperCaseString(bare) + " RECORD " + std::to_string(f.records + 1) + " IS CUT SHORT",
          CauseInWords(path, "the file ends " + std::to_string(f.rest) + " bytes into record " +
                                 std::to_string(f.records + 1) + " of " + std::to_string(recordSize) +
                                 " bytes; a complete conversion leaves no bytes behind the last whole record"));
  }

  // Opens `file` (its bare name `bare`) to read records of `recordSize`. A
  // file that is not there is not present; one that cannot be opened or sized
  // is a fault.
  Found Open(RecordFile& file, const std::string& bare, int recordSize) {
    Found f;
    const FileResult opened = file.OpenExisting(recordSize, kModeRead);
    // Returns without a fault, because what a missing file means differs: nothing for last-read
    // files, a warning for most, a fault for an index whose list exists.
    if (opened == kFileNotFound) return f;
    if (opened != kFileOk) {
      Fault("UNABLE TO OPEN " + UpperCaseString(bare), FileCause(file.Path(), opened));
      f.broken = true;
      return f;
    }
    std::int64_t bytes = 0;
    if (const FileResult sized = file.SizeBytes(bytes); sized != kFileOk) {
      Fault(ReadErrorText(bare), FileCause(file.Path(), sized));
      f.broken = true;
      return f;
    }
    // Set only once the size is known, so a caller that sees it can rely on both counts.
    f.present = true;
    f.records = bytes / recordSize;
    f.rest = bytes % recordSize;
    return f;
  }

  // Needs sortedIds_ in ascending order, as a binary search does. With no users every id is
  // unknown.
  bool KnownUser(std::uint32_t id) const { return std::binary_search(sortedIds_.begin(), sortedIds_.end(), id); }

  // --- the checks -----------------------------------------------------------
  bool Stamp();
  void Users();
  void Bases(const char* what, const std::string& table, int recordSize, std::vector<BaseRecord>& bases);
  void Whole(const WholeFiles& files);
  // Last-read pointers and scan files need users.dat's UserIds.
  bool NeedUsers() {
    // No fault is recorded here: usersKnown_ is false at this point only after Users reported one,
    // so the run already fails.
    if (usersKnown_) return true;
    ReportProblem("NOT CHECKED: USERS.DAT COULD NOT BE READ");
    return false;
  }
  void LastReads();
  void Scans();
  void ScanFile(const std::string& stem, const std::string& bareStem, int recordSize);
  void Indexes();
  void Index(const std::string& fileName);

  const Chain& chain_;
  // korvel.dat's prefix, which the start reads.
  ConfigPrefix& prefix_;
  bool failed_ = false;
  // Also true when users.dat is missing, which counts as a list of no users; false only when it
  // could not be opened, sized or read through.
  bool usersKnown_ = false;
  // File order matters: scan record k is compared with entry k - 1. Sorting this list in place
  // would break that, hence the second copy.
  std::vector<std::uint32_t> ids_;        // users.dat's UserIds, in its order
  std::vector<std::uint32_t> sortedIds_;  // the same, sorted
  // Stays empty when the base list is missing or cannot be opened, so the later checks that loop
  // over it do nothing.
  std::vector<BaseRecord> msgBases_;
  std::vector<BaseRecord> fileBases_;
};

// The result decides whether Run makes the remaining checks, since their layouts are those of the
// latest revision only.
bool Verifier::Stamp() {
  Begin("Base configuration");
  const std::string stamp = prefix_.DataVersion();
  if (stamp == LatestRevision) {
    Outcome("OK");
    return true;
  }
  Fault("THE DATA REVISION IS V" + UpperCaseString(Printable(stamp)) + ", NOT V" + LatestRevision,
        CauseInWords(kConfigName, NewerThanLatest(stamp)
                                      ? "the stamp is of a later revision than " + std::string(LatestRevision) +
                                            ": a newer korvel-upgrade checks it"
                                      : "the stamp is not " + std::string(LatestRevision) +
                                            ": the data files are not converted; korvel-upgrade converts them"));
  return false;
}

void Verifier::Users() {
  namespace nl = user_record::new_layout;
  Begin("User records");
  const std::string bare = DataFileName("", "users");
  RecordFile file(prefix_.DataPath() + bare);
  const Found f = Open(file, bare, nl::kSize);
  if (!f.present) {
    // A missing file leaves the id lists empty but known, so the last-read and scan checks still
    // run against zero users.
    usersKnown_ = !f.broken;
    if (usersKnown_) {
      Outcome("No database found");
      ReportWarning(file.Path(), "missing; no user records to check");
    }
    return;
  }
  bool faulty = false;
  std::int64_t texts = 0;
  std::int64_t firstText = 0;
  RecordReader records(file, nl::kSize, f.records);
  ids_.reserve(static_cast<std::size_t>(f.records));
  while (const Byte* record = records.Next()) {
    // Taken for every record, before the hash is judged, so that positions in ids_ match record
    // numbers even in a file with bad hashes.
    ids_.push_back(Get32(record + nl::kUserId));
    std::string why;
    // Only the first bad hash is reported, but the loop goes on because the remaining ids are
    // still needed.
    if (!faulty && !WellFormedPasswordHash(std::span<const Byte, password_hash::kSize>(record + nl::kPasswordHash,
                                                                                       password_hash::kSize),
                                           why)) {
      faulty = true;
      Fault("USERS.DAT RECORD " + std::to_string(records.Number()) + " HOLDS A BAD PASSWORD HASH",
            CauseInWords(file.Path(), "record " + std::to_string(records.Number()) + ": its PasswordHash has " + why));
    }
    // A nonzero first byte counts as a text still stored. The increment runs for each such record
    // and the comparison is true only for the first: with texts in records 4 and 9, texts ends at
    // 2 and firstText at 4.
    if (record[nl::kPassword] != 0 && texts++ == 0) firstText = records.Number();
  }
  // Leaves usersKnown_ false, which keeps the later checks away from a partly filled ids_.
  if (records.Failed() != kFileOk) {
    Fault(ReadErrorText(bare), FileCause(file.Path(), records.Failed()));
    return;
  }
  // Skipped after a bad hash, since one line per file names the first record that does not hold.
  if (!faulty && f.rest > 0) CutShort(bare, file.Path(), f, nl::kSize);
  usersKnown_ = true;
  sortedIds_ = ids_;
  std::sort(sortedIds_.begin(), sortedIds_.end());
  Outcome("OK");
  // A warning only: failed_ is untouched, so stored texts do not keep the run from being verified.
  if (texts > 0) {
    ReportWarning(file.Path(), std::to_string(texts) + (texts == 1 ? " record still holds" : " records still hold") +
                                   " a password as text (the first is record " + std::to_string(firstText) +
                                   "); korvel-upgrade PASSWORD hashes them");
  }
}

// A base list: whole records, and every base with plain names, as the run
// needs them to reach the base's files.
void Verifier::Bases(const char* what, const std::string& table, int recordSize, std::vector<BaseRecord>& bases) {
  Begin(what);
  RecordFile file(prefix_.DataPath() + table);
  const Found f = Open(file, table, recordSize);
  // Only the counts are needed from this handle; CurrentBaseRecords gets the table's name and
  // supplies the records.
  file.Close();
  if (!f.present) {
    if (!f.broken) {
      Outcome("No database found");
      ReportWarning(file.Path(), "missing; no bases to check");
    }
    return;
  }
  journal::StageNames failure;
  bases = CurrentBaseRecords(prefix_, table, failure);
  if (failure.lookup != kFileOk) {
    Fault(ReadErrorText(table), FileCause(failure.lookupPath, failure.lookup));
    return;
  }
  // The bases left out are those whose names are no plain names.
  std::int64_t expected = 1;
  // Finds the first gap in the record numbers. If records 1, 2 and 4 of 4 come back, expected
  // stops at 3 and record 3 is reported below; with all four it reaches 5, beyond f.records, and
  // nothing is missing.
  for (const BaseRecord& base : bases) {
    if (base.number != expected) break;
    ++expected;
  }
  // A message base's own files lie in its Path: a directory that is not
  // there (a disk not mounted) would make them look missing.
  std::set<std::string> directories;
  // For the file base table this loops over an empty list, so no directory is tested. The
  // conditional yields a temporary copy, which lives until the loop ends.
  for (const BaseRecord& base : table == "mbases.dat" ? bases : std::vector<BaseRecord>{}) {
    const std::string part = DirectoryPart(base.path + base.fileName);
    // A name without a directory part lies in the current directory.
    const std::string directory = part.empty() ? "." : part;
    // The insert comes first so that a directory shared by several bases is tested once and
    // reported under the first of them.
    if (!directories.insert(directory).second || IsDirectory(directory)) continue;
    Fault("THE DIRECTORY OF MESSAGE BASE " + std::to_string(base.number) + " (" +
              UpperCaseString(Printable(base.fileName)) + ") IS NOT THERE",
          CauseInWords(directory, "not a directory that can be reached (is its disk mounted?); the base's "
                                  "last-read and scan files cannot be checked"));
  }
  if (expected <= f.records) {
    Fault(UnsafeBaseText(table, expected),
          CauseInWords(file.Path(), "record " + std::to_string(expected) +
                                        " names its files by no plain file name; no file of it is checked"));
  } else if (f.rest > 0) {
    CutShort(table, file.Path(), f, recordSize);
  }
  Outcome("OK");
}

// Looks at sizes only; no record is read. A missing file is a warning, and the loop goes on to the
// next name whatever it finds.
void Verifier::Whole(const WholeFiles& files) {
  Begin(files.what);
  bool any = false;
  for (const char* name : files.names) {
    RecordFile file(prefix_.DataPath() + name);
    const Found f = Open(file, name, files.recordSize);
    if (!f.present) {
      // When the file is there but broken, Open has already reported it.
      if (!f.broken) ReportWarning(file.Path(), "missing; nothing to check");
      continue;
    }
    any = true;
    if (f.rest > 0) CutShort(name, file.Path(), f, files.recordSize);
  }
  Outcome(any ? "OK" : "No database found");
}

void Verifier::LastReads() {
  namespace lr = last_read_record;
  Begin("Lastread pointers");
  if (!NeedUsers()) return;
  std::set<std::string> seen;
  for (const BaseRecord& base : msgBases_) {
    if (Interrupted()) break;
    const std::string path = LastReadName(base.path + base.fileName);
    // Compared by full path, because bases with the same file name in different directories have
    // different files.
    if (!seen.insert(path).second) continue;  // bases that share the file
    const std::string bare = LastReadName(base.fileName);
    RecordFile file(path);
    const Found f = Open(file, bare, lr::kSize);
    // Also taken when the file could not be opened, which Open has already reported as a fault.
    if (!f.present) continue;  // a base nobody has read yet
    // Unlike in the other record files, leftover bytes here bring only a warning.
    if (f.rest > 0) {
      WarnOfFragment(file, lr::kSize, "are kept as the run keeps them");
    }
    RecordReader records(file, lr::kSize, f.records);
    while (const Byte* record = records.Next()) {
      const std::uint32_t ref = Get32(record + lr::kUserRef);
      // The reference is read as unsigned, so the "no user" value is cast to match: -1 compares as
      // 4294967295.
      if (ref == static_cast<std::uint32_t>(lr::kNoUser) || KnownUser(ref)) continue;
      Fault(UpperCaseString(bare) + " RECORD " + std::to_string(records.Number()) + " NAMES NO USER",
            CauseInWords(path, "record " + std::to_string(records.Number()) + " names UserId " + std::to_string(ref) +
                                   ", which no record of users.dat has"));
      // One line per file is enough. Leaving early does not set Failed(), so the test below adds
      // no second fault.
      break;
    }
    if (records.Failed() != kFileOk) Fault(ReadErrorText(bare), FileCause(path, records.Failed()));
  }
  Outcome("OK");
}

// One scan file: record k is the k-th user's of users.dat, led by its UserId.
void Verifier::ScanFile(const std::string& stem, const std::string& bareStem, int recordSize) {
  const std::string path = ScanName(stem);
  const std::string bare = ScanName(bareStem);
  RecordFile file(path);
  const Found f = Open(file, bare, recordSize);
  if (!f.present) {
    // An absent scan file is a warning even when there are users; a file that is there must fit
    // the user list exactly.
    if (!f.broken) ReportWarning(path, "missing; no scan settings to check");
    return;
  }
  const auto users = static_cast<std::int64_t>(ids_.size());
  const std::string counts = "the file holds " + std::to_string(f.records) + " whole records for the " +
                             std::to_string(users) + " users of users.dat";
  // scan_record::new_msg::kUserId and new_file::kUserId: both lead the record.
  static_assert(scan_record::new_msg::kUserId == 0 && scan_record::new_file::kUserId == 0);
  // Bounded by both counts so that the index into ids_ stays in range. With 5 records and 3 users,
  // 3 are compared and the surplus is reported afterwards as record 4.
  RecordReader records(file, recordSize, std::min(f.records, users));
  while (const Byte* record = records.Next()) {
    const std::uint32_t id = Get32(record);
    // Number() counts from 1 and ids_ from 0.
    const std::uint32_t wanted = ids_[static_cast<std::size_t>(records.Number() - 1)];
    if (id == wanted) continue;
    Fault(UpperCaseString(bare) + " RECORD " + std::to_string(records.Number()) + " NAMES ANOTHER USER",
          CauseInWords(path, "record " + std::to_string(records.Number()) + " is led by UserId " + std::to_string(id) +
                                 ", where record " + std::to_string(records.Number()) + " of users.dat has UserId " +
                                 std::to_string(wanted)));
    return;
  }
  // The order of these cases decides which record is named. With 3 users, 2 whole records and a
  // fragment make record 3 cut short, and without the fragment record 3 is missing. With 3 whole
  // records and a fragment, record 4 is cut short.
  if (records.Failed() != kFileOk) {
    Fault(ReadErrorText(bare), FileCause(path, records.Failed()));
  } else if (f.records < users && f.rest > 0) {
    CutShort(bare, path, f, recordSize);
  } else if (f.records < users) {
    Fault(UpperCaseString(bare) + " RECORD " + std::to_string(f.records + 1) + " IS MISSING",
          CauseInWords(path, counts + ": user record " + std::to_string(f.records + 1) + " (UserId " +
                                 std::to_string(ids_[static_cast<std::size_t>(f.records)]) + ") has none"));
  } else if (f.records > users) {
    Fault(UpperCaseString(bare) + " RECORD " + std::to_string(users + 1) + " NAMES NO USER",
          CauseInWords(path, counts));
  } else if (f.rest > 0) {
    CutShort(bare, path, f, recordSize);
  }
}

void Verifier::Scans() {
  Begin("Msg/File scan settings");
  if (!NeedUsers()) return;
  // Shared by both loops, so a scan file that a message base and a file base both name is checked
  // once, with the message layout.
  std::set<std::string> seen;
  for (const BaseRecord& base : msgBases_) {
    if (Interrupted()) break;
    if (seen.insert(ScanName(base.path + base.fileName)).second) {
      ScanFile(base.path + base.fileName, base.fileName, scan_record::new_msg::kSize);
    }
  }
  for (const BaseRecord& base : fileBases_) {
    if (Interrupted()) break;
    if (seen.insert(ScanName(base.path + base.fileName)).second) {
      ScanFile(base.path + base.fileName, base.fileName, scan_record::new_file::kSize);
    }
  }
  Outcome("OK");
}

// One file base's index: entry k of the index is the key of entry k of the
// list, and a fragment at the list's end is one more entry, read as if its
// missing bytes were zero.
void Verifier::Index(const std::string& fileName) {
  namespace fl = file_list_record;
  const std::string stem = prefix_.DataPath() + fileName;
  const std::string listBare = FileListName(fileName);
  const std::string indexBare = IndexName(fileName);
  RecordFile list(FileListName(stem));
  RecordFile index(IndexName(stem));
  const Found l = Open(list, listBare, fl::kEntrySize);
  const Found x = Open(index, indexBare, fl::kIndexEntrySize);
  // Open has reported the broken one, and comparing against the other would only add misleading
  // faults.
  if (l.broken || x.broken) return;
  if (!l.present) {
    // An index without a list is not a fault, whereas a list without an index is.
    if (x.present) ReportWarning(index.Path(), "no list beside it; nothing to check");
    return;
  }
  if (!x.present) {
    Fault(UpperCaseString(indexBare) + " IS MISSING",
          CauseInWords(index.Path(), listBare + " is there and has no index beside it; the run makes one for every list"));
    return;
  }
  // Only warns; the fragment is compared as an entry of its own after the whole ones.
  if (l.rest > 0) WarnOfFragment(list, fl::kEntrySize, "count as one more entry, as the run counts them");
  const std::string entry = UpperCaseString(indexBare) + " RECORD ";
  RecordReader entries(list, fl::kEntrySize, l.records);
  RecordReader keys(index, fl::kIndexEntrySize, x.records);
  // Holds the entry being compared. Whole entries and the padded fragment both pass through it, so
  // one routine serves both.
  std::array<Byte, fl::kEntrySize> copy{};
  std::int64_t compared = 0;
  // False when the index does not hold for this entry (a fault was reported).
  const auto holds = [&]() {
    // Takes the next key for the entry now in copy, so copy must be filled before each call, and
    // exactly one call made per entry, or list and index fall out of step.
    const Byte* key = keys.Next();
    // Counted before the null test so that it names the absent record: 3 entries against 2 index
    // records fail on the third call as record 3.
    ++compared;
    if (key == nullptr) {
      // Null has three causes, told apart in this order: a failed read, an index that ends inside
      // this record, and an index that simply ends.
      if (keys.Failed() != kFileOk) {
        Fault(ReadErrorText(indexBare), FileCause(index.Path(), keys.Failed()));
      } else if (x.rest > 0) {
        CutShort(indexBare, index.Path(), x, fl::kIndexEntrySize);
      } else {
        Fault(entry + std::to_string(compared) + " IS MISSING",
              CauseInWords(index.Path(), "the index has " + std::to_string(x.records) + " records for the " +
                                             std::to_string(l.records + (l.rest > 0 ? 1 : 0)) + " entries of " +
                                             listBare));
      }
      return false;
    }
    const std::uint64_t wanted = fl::IndexKeyOf(copy.data());
    const std::uint64_t found = Get64(key + fl::kNameCrc);
    if (wanted == found) return true;
    // The length byte comes from the file and can be as high as 255; the cap keeps the quoted name
    // within the name's maximum length.
    const int length = std::min<int>(copy[fl::kListedName], fl::kListedNameMaxLength);
    Fault(entry + std::to_string(compared) + " DOES NOT MATCH " + UpperCaseString(listBare),
          CauseInWords(index.Path(), "record " + std::to_string(compared) + " holds " + Hex(found) + "; entry " +
                                         std::to_string(compared) + " of " + listBare + ", \"" +
                                         Printable(std::string(reinterpret_cast<const char*>(copy.data() + 1),
                                                               static_cast<std::size_t>(length))) +
                                         "\", gives " + Hex(wanted)));
    return false;
  };
  while (const Byte* e = entries.Next()) {
    std::copy_n(e, fl::kEntrySize, copy.begin());
    if (!holds()) return;
  }
  if (entries.Failed() != kFileOk) {
    Fault(ReadErrorText(listBare), FileCause(list.Path(), entries.Failed()));
    return;
  }
  if (l.rest > 0) {
    // Clears what the last whole entry left behind, which would otherwise follow the fragment's
    // bytes and change its key.
    copy.fill(0);
    std::size_t got = 0;
    // Continues where the entry loop stopped, at the first byte behind the last whole entry, so it
    // must come after that loop has run to its end. Fewer bytes than measured is an error even
    // when the call itself succeeded.
    if (const FileResult code = list.ReadBytes(copy.data(), static_cast<std::size_t>(l.rest), got);
        code != kFileOk || got != static_cast<std::size_t>(l.rest)) {
      Fault(ReadErrorText(listBare), FileCause(list.Path(), code != kFileOk ? code : FileResult(kFileShortRead)));
      return;
    }
    if (!holds()) return;
  }
  // Reached only when every entry matched, so compared is the number of entries, fragment
  // included, and anything left in the index is surplus. An empty list with an empty index passes.
  if (x.records > compared) {
    Fault(entry + std::to_string(compared + 1) + " HAS NO ENTRY IN " + UpperCaseString(listBare),
          CauseInWords(index.Path(), "the index has " + std::to_string(x.records) + " records for the " +
                                         std::to_string(compared) + " entries of " + listBare));
  } else if (x.rest > 0) {
    CutShort(indexBare, index.Path(), x, fl::kIndexEntrySize);
  }
}

void Verifier::Indexes() {
  Begin("filebase list indexes");
  std::set<std::string> seen;
  for (const BaseRecord& base : fileBases_) {
    if (Interrupted()) break;
    // The bare file name is enough as a key here, because Index looks for both files in the data
    // directory and not in the base's own path.
    if (seen.insert(base.fileName).second) Index(base.fileName);
  }
  Outcome("OK");
}

int Verifier::Run() {
  // With the rights the run would have, and with every refusal of --check.
  RunLock lock;
  // The lock is a local of Run declared before this call, so it lives through every check below. A
  // refusal's status is returned unchanged.
  if (const std::optional<int> refused =
          StartMode({.purpose = "Verifying the installation; no file is changed.",
                     .refusedVerdict = "NOT verified: refused at the start."},
                    chain_, lock, prefix_)) {
    return *refused;
  }
  SayLine("");
  if (Stamp()) {
    // An interrupt ends the checks between two of them (and between two
    // files of one); what was not checked is not verified.
    const std::vector<std::function<void()>> checks = {
        [this] { Users(); },
        [this] { Bases("Message Base records", "mbases.dat", msg_base_record::new_layout::kSize, msgBases_); },
        [this] { Bases("File Base records", "fbases.dat", file_base_record::new_layout::kSize, fileBases_); },
        [this] { Whole({"Server records", {"servers.dat"}, server_record::new_layout::kSize}); },
        [this] { Whole({"Event records", {"event.dat"}, event_record::new_layout::kSize}); },
        [this] { Whole({"Theme definitions", {"theme.dat"}, theme_record::new_layout::kSize}); },
        [this] {
          Whole({"group data", {std::begin(group_record::kGroupFiles), std::end(group_record::kGroupFiles)},
                 group_record::new_layout::kSize});
        },
        [this] { LastReads(); },
        [this] { Scans(); },
        [this] { Indexes(); },
    };
    // The order of the list matters: Users and both Bases calls must run before LastReads, Scans
    // and Indexes, which read the lists they fill.
    for (const auto& check : checks) {
      if (Interrupted()) break;
      check();
    }
  }
  SayLine("");
  // Tested before failed_, so an interrupted run is not reported as verified even if everything
  // checked so far held.
  if (Interrupted()) {
    SayLine("NOT verified: interrupted by " + InterruptName() + " before every check was made.");
    return kExitFailed;
  }
  if (!failed_) {
    SayLine("Verified: the data files hold what a complete conversion to v" + std::string(LatestRevision) +
            " gives.");
    return kExitOk;
  }
  SayLine("NOT verified. Each line above in upper case names a file and its first record that does not hold;");
  SayLine("standard error says why.");
  return kExitFailed;
}

}  // namespace

// Directories are released and causes flushed after Run on each of its returns, refusals included;
// the status is kept aside so that this cleanup cannot change it.
int RunVerify(const Chain& chain, ConfigPrefix& prefix) {
  Verifier verifier(chain, prefix);
  const int status = verifier.Run();
  ReleaseDirectories();
  FlushCauses();
  return status;
}

}  // namespace korvel
