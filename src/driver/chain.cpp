/*
 * Builds the table of conversion stages as plain data, from small helpers that hold the settings
 * shared by similar files, and answers questions about file growth and working directories from
 * that data. Filling the table only stores names, sizes and function pointers; no conversion runs
 * until a caller invokes a step. Stages are linked by their stamps: the nextRevision of a row
 * equals the revision of the row after it. Order carries meaning for stages, for the steps in a
 * stage and for the files in a step.
 */
#include "driver/chain.h"

#include <algorithm>
#include <iterator>

#include "convert/conversions.h"
#include "convert/file_names.h"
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
#include "driver/config.h"
#include "driver/config_record.h"
#include "support/file_ops.h"
#include "support/record_file.h"

namespace korvel {
namespace {

// A conversion whose result the stage does not use.
Conversion Unchecked(void (*run)(RunContext&)) {
  // The function pointer is captured by value, so the returned Conversion outlives this call. Only
  // stages with resultsDecide false use this wrapper, since its constant true can never report a
  // failure.
  return [run](RunContext& context) {
    run(context);
    return true;
  };
}

// For stems that are already the whole file name: korvel.dat, and the group files, whose bases
// include the full name.
std::string Itself(const std::string& stem) { return stem; }
// Both group files are rewritten through the one temporary name.
// The stem is DataPath followed by the group file's name, so DataPath is the
// stem without that name.
std::string GroupsTemporary(const std::string& stem) {
  // Cutting by length gives back DataPath character for character, whatever it ends in: a
  // 30-character stem ending in a 10-character group name yields its first 20. The first match
  // wins, so a name that is the tail of a later one in the list would cut off too little. As the
  // temporary is shared, one group file must be in place before the next is written, which is why
  // neither waits for the stage's swaps.
  for (const std::string_view file : group_record::kGroupFiles) {
    if (stem.ends_with(file)) return NewGroupsName(stem.substr(0, stem.size() - file.size()));
  }
  // Reached only for a stem that ends in no group file name; the stems built from the table's own
  // bases all match above.
  return NewGroupsName(DirectoryPart(stem));
}
// A scan file is made wherever its base's directory exists.
std::string DirectoryOfStem(const std::string& stem) {
  const std::string directory = DirectoryPart(stem);
  // A stem without a directory part means the current directory. An empty path would name nothing,
  // and the base would look as if its directory did not exist.
  return directory.empty() ? "." : directory;
}
// The stem is ignored because the temporary has one fixed name; the parameter is there to fit the
// Naming type.
std::string NewConfig(const std::string& /*stem*/) { return kNewConfigName; }

// A last-read pointer that names a user has the user looked up in users.dat.
bool NamesAUser(std::span<const Byte> record) {
  // The cast makes the test signed: 1 and up name a user, while 0 and values with the top bit set
  // do not (0xFFFFFFFF reads as -1). The record must be long enough to hold the whole field at
  // kUserRef.
  return static_cast<std::int32_t>(Get32(record.data() + last_read_record::kUserRef)) >= 1;
}

// A data file under DataPath that a conversion only reads.
FileStep DataRead(const char* base, std::uint8_t mode, int recordSize, Missing missing, When when = When::Always,
                  Count counts = Count::Nothing) {
  // newFile stays null, which is what makes Replaces() false and marks the file as only read. With
  // no source set, ReadFrom falls back to the target.
  return {.walk = Walk::DataFiles,
          .bases = {base},
          .target = DataFileOf,
          .mode = mode,
          .oldRecord = recordSize,
          .missing = missing,
          .when = when,
          .counts = counts};
}

// The base lists and users.dat, as the conversions that read them open them.
FileStep MessageBaseList(std::uint8_t mode, Missing missing, Count counts = Count::Nothing) {
  // The old layout is right here because the stages that read the base lists run before "1.12
  // A37", the stage that converts them. A later stage reading them would need the new size.
  return DataRead("mbases", mode, msg_base_record::old_layout::kSize, missing, When::Always, counts);
}
FileStep FileBaseList(std::uint8_t mode, Missing missing, Count counts = Count::Nothing) {
  return DataRead("fbases", mode, file_base_record::old_layout::kSize, missing, When::Always, counts);
}
FileStep UserList(std::uint8_t mode, Missing missing, When when = When::Always, Count counts = Count::Nothing) {
  // One size serves every stage, because the conversions of users.dat keep its record length.
  return DataRead("users", mode, user_record::kSize, missing, when, counts);
}

// korvel.dat, read and rewritten at once through korvel.dat.new.
ConversionStep Configuration(bool (*run)(RunContext&)) {
  // The file is measured in bytes, not records, hence oldRecord 1. It is not marked swapped, so
  // its base must not appear in a stage's swap list.
  return {.name = "configuration",
          .run = run,
          .files = {{.walk = Walk::Config,
                     .target = Itself,
                     .newFile = NewConfig,
                     .mode = kModeShared,
                     .oldRecord = 1,
                     .newRecord = config_record::kSize,
                     .grows = Growth::AtLeastRecord}}};
}

// One "X.dat -> X.new" conversion whose new file the driver swaps.
ConversionStep Record(std::string name, bool (*run)(RunContext&), std::string base, int oldRecord,
                      int newRecord) {
  // Must be taken before base is moved into the step below; after the move its contents are
  // unspecified.
  std::string label = DataFileName("", base);
  // Because swapped is set, the stage using this step must also list the same base in its own
  // swapped list, or the new file would stay beside the old one.
  return {.name = std::move(name),
          .run = run,
          .files = {{.walk = Walk::DataFiles,
                     .bases = {std::move(base)},
                     .target = DataFileOf,
                     .newFile = NewDataFileOf,
                     .mode = kModeShared,
                     .oldRecord = oldRecord,
                     .newRecord = newRecord,
                     .swapped = true,
                     .missing = Missing::NothingToConvert,
                     .grows = Growth::Records}},
          .label = std::move(label)};
}

// A base's scan file, rebuilt with one record for each user.
FileStep ScanFiles(Walk walk, int oldRecord, int newRecord) {
  // The directory, not the old scan file, decides whether a base is converted, so a base without a
  // scan file still gets one, filled with defaults. The new size depends on the number of users
  // alone; oldRecord only describes how the old file is read.
  return {.walk = walk,
          .target = ScanName,
          .newFile = NewScanName,
          .source = DirectoryOfStem,
          .sourceIsDirectory = true,
          .mode = kModeShared,
          .oldRecord = oldRecord,
          .newRecord = newRecord,
          .missing = Missing::BaseDefaults,
          .when = When::ThereAreUsers,
          .grows = Growth::PerUser,
          .createdFirst = true,
          .onceEach = true};
}

}  // namespace

Chain DefaultChain() {
  Chain chain;
  // Both the base list and the last-read files come before users.dat, because only a pointer
  // record can ask for the lookup. The swap list is empty, as no step here leaves a file for the
  // driver to swap.
  chain.push_back({
      .revision = "1.10 A11",
      .steps = {{.name = "last-read pointers",
                 .run = Unchecked(ConvertLastReadPointers),
                 // The base list, each base's last-read file, and users.dat
                 // once a pointer names a user.
                 .files = {MessageBaseList(kModeRead, Missing::NothingToConvert, Count::MessageBases),
                           {.walk = Walk::MessageBases,
                            .target = LastReadName,
                            .newFile = NewLastReadName,
                            .mode = kModeRead,
                            .oldRecord = last_read_record::kSize,
                            .newRecord = last_read_record::kSize,
                            .missing = Missing::UnreadBase,
                            .grows = Growth::Same,
                            .onceEach = true,
                            .asks = NamesAUser},
                           UserList(kModeShared, Missing::NoUserLookup, When::Asked)}},
                {.name = "groups",
                 .run = Unchecked(ConvertGroups),
                 .files = {{.walk = Walk::DataFiles,
                            .bases = {std::begin(group_record::kGroupFiles), std::end(group_record::kGroupFiles)},
                            .target = Itself,
                            .newFile = GroupsTemporary,
                            .mode = kModeShared,
                            .oldRecord = group_record::old_layout::kSize,
                            .newRecord = group_record::new_layout::kSize,
                            .missing = Missing::GroupFile}}},
                {.name = "file list indexes",
                 .run = Unchecked(CreateFileListIndexes),
                 .files = {FileBaseList(kModeRead, Missing::NothingToConvert, Count::FileBases),
                           {.walk = Walk::FileBases,
                            .target = IndexName,
                            .newFile = NewIndexName,
                            .source = FileListName,
                            .mode = kModeRead,
                            .oldRecord = file_list_record::kEntrySize,
                            .newRecord = file_list_record::kIndexEntrySize,
                            .missing = Missing::NoIndex,
                            .grows = Growth::RoundedUp,
                            .onceEach = true}}}},
      .resultsDecide = false,
      .swapped = {},
      .nextRevision = "1.12 A3",
      .failureLines = {},
      .available = true,
  });
  // No growth is given, so the default Growth::Records applies and a trailing fragment of the
  // theme file adds nothing to the new one.
  chain.push_back({
      .revision = "1.12 A3",
      .steps = {{.name = "themes",
                 .run = Unchecked(ConvertThemes),
                 .files = {{.walk = Walk::DataFiles,
                            .bases = {"theme"},
                            .target = DataFileOf,
                            .newFile = NewDataFileOf,
                            .mode = kModeShared,
                            .oldRecord = theme_record::old_layout::kSize,
                            .newRecord = theme_record::new_layout::kSize,
                            .missing = Missing::StopsAtTheme}}}},
      .resultsDecide = false,
      .swapped = {},
      .nextRevision = "1.12 A19",
      .failureLines = {},
      .available = true,
  });
  // Here results count: a conversion returning false ends the stage with the stamp still at "1.12
  // A19" and the failure lines written. users.dat comes first, and its user count sets the size of
  // every scan file made afterwards.
  chain.push_back({
      .revision = "1.12 A19",
      .steps = {{.name = "scan settings",
                 .run = ConvertScanSettings,
                 // All three inputs, then one record per user of users.dat
                 // in each base's new scan file.
                 .files = {UserList(kModeShared, Missing::ScanInput, When::Always, Count::Users),
                           MessageBaseList(kModeShared, Missing::ScanInput),
                           FileBaseList(kModeShared, Missing::ScanInput),
                           ScanFiles(Walk::MessageBases, scan_record::old_msg::kSize, scan_record::new_msg::kSize),
                           ScanFiles(Walk::FileBases, scan_record::old_file::kSize, scan_record::new_file::kSize)}}},
      .resultsDecide = true,
      .swapped = {},
      .nextRevision = "1.12 A37",
      .failureLines = {"An error occured during conversion.",
                       "You may need to delete *.scn in the DATA directory", "and MSGS directory"},
      .available = true,
  });
  // The five data files are written beside the old ones and swapped in the order of the list
  // below, which differs from the order of conversion. Every base converted through Record must
  // appear there. The length of users.dat does not change, so its size cannot show whether it was
  // converted.
  chain.push_back({
      .revision = "1.12 A37",
      .steps = {Configuration(ConvertConfigToA39),
                Record("users", ConvertUsers, "users", user_record::kSize, user_record::kSize),
                Record("file bases", ConvertFileBases, "fbases", file_base_record::old_layout::kSize,
                       file_base_record::new_layout::kSize),
                Record("message bases", ConvertMsgBases, "mbases", msg_base_record::old_layout::kSize,
                       msg_base_record::new_layout::kSize),
                Record("servers", ConvertServers, "servers", server_record::old_layout::kSize,
                       server_record::new_layout::kSize),
                Record("events", ConvertEvents, "event", event_record::old_layout::kSize,
                       event_record::new_layout::kSize)},
      .resultsDecide = true,
      .swapped = {"fbases", "mbases", "users", "event", "servers"},
      .nextRevision = "1.12 A39",
      .failureLines = {},
      .available = true,
  });
  // Unlike the stage before, the configuration comes last, so a password conversion that returns
  // false ends the stage before korvel.dat is rewritten.
  chain.push_back({
      .revision = "1.12 A39",
      .steps = {Record("passwords", ConvertPasswords, "users", user_record::kSize, user_record::kSize),
                Configuration(ConvertConfigToA40)},
      .resultsDecide = true,
      .swapped = {"users"},
      .nextRevision = "1.12 A40",
      .failureLines = {},
      .available = true,
  });
  return chain;
}

// For 1050 old bytes, an old record of 100 and a new one of 120: Same gives 1050, Records 1200,
// RoundedUp 1320, and PerUser with 7 users 840. oldRecord must not be zero.
std::int64_t FileStep::NewBytes(std::int64_t oldBytes, std::int64_t users) const {
  switch (grows) {
    case Growth::Same: return oldBytes;
    // Dividing first drops the fragment: 1050 / 100 is 10 records. Multiplying first would give
    // 1260, which is not a whole number of new records.
    case Growth::Records: return oldBytes / oldRecord * newRecord;
    // Adding oldRecord - 1 counts a fragment as a record, yet leaves exact multiples alone: 1000
    // bytes still give 10 records, not 11.
    case Growth::RoundedUp: return (oldBytes + oldRecord - 1) / oldRecord * newRecord;
    case Growth::PerUser: return users * newRecord;
    // The type is spelled out because the arguments differ, a 64-bit count and an int, and
    // std::max cannot deduce one type from them.
    case Growth::AtLeastRecord: return std::max<std::int64_t>(oldBytes, newRecord);
  }
  // Reached only if grows holds a value outside the enum's list.
  return oldBytes;
}

// Must stay the same as the password step of the "1.12 A39" stage, so that --check describes the
// file as that stage does.
ConversionStep PasswordModeFiles() {
  return Record("passwords", ConvertPasswords, "users", user_record::kSize, user_record::kSize);
}

PasswordMode DefaultPasswordMode() {
  // The swapped base must match the one in PasswordModeFiles, which describes the same conversion.
  return {.run = ConvertPasswords, .swapped = "users"};
}

bool WorksInMessageBaseDirectories(const Stage& stage) {
  for (const ConversionStep& step : stage.steps) {
    for (const FileStep& file : step.files) {
      // A file only read does not count, nor does mbases.dat, which lies in DataPath and is walked
      // as a data file. In the default chain this holds for "1.10 A11" (last-read files) and "1.12
      // A19" (scan files).
      if (file.Replaces() && file.walk == Walk::MessageBases) return true;
    }
  }
  return false;
}

}  // namespace korvel
