#include "driver/chain.h"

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
#include "support/file_ops.h"
#include "support/record_file.h"

namespace korvel {
namespace {

// A conversion whose result the stage does not use.
Conversion Unchecked(void (*run)(RunContext&)) {
  return [run](RunContext& context) {
    run(context);
    return true;
  };
}

std::string Itself(const std::string& stem) { return stem; }
// Both group files are rewritten through the one temporary name.
std::string GroupsTemporary(const std::string& /*stem*/) { return NewGroupsName(DataPath()); }
// A scan file is made wherever its base's directory exists.
std::string DirectoryOfStem(const std::string& stem) {
  const std::string directory = DirectoryPart(stem);
  return directory.empty() ? "." : directory;
}

// The base lists, as the conversions that walk their bases open them.
Read MessageBaseList(std::uint8_t mode) { return {"mbases.dat", mode, msg_base_record::old_layout::kSize}; }
Read FileBaseList(std::uint8_t mode) { return {"fbases.dat", mode, file_base_record::old_layout::kSize}; }
Read UserList(std::uint8_t mode) { return {"users.dat", mode, user_record::kSize}; }

// korvel.dat, read and rewritten at once through korvel.dat.new.
ConversionStep Configuration(bool (*run)(RunContext&)) {
  return {.name = "configuration",
          .run = run,
          .frame = Frame::Config,
          .reads = {},
          .replaces = {{.walk = Walk::Config, .mode = kModeShared}}};
}

// One "X.dat -> X.new" conversion whose new file the driver swaps.
ConversionStep Record(std::string name, bool (*run)(RunContext&), std::string base, int oldRecord,
                      int newRecord) {
  return {.name = std::move(name),
          .run = run,
          .frame = Frame::Record,
          .reads = {},
          .replaces = {{.walk = Walk::DataFiles,
                        .bases = {std::move(base)},
                        .target = DataFileOf,
                        .newFile = NewDataFileOf,
                        .mode = kModeShared,
                        .oldRecord = oldRecord,
                        .newRecord = newRecord,
                        .swapped = true}}};
}

}  // namespace

Chain DefaultChain() {
  Chain chain;
  chain.push_back({
      .revision = "1.10 A11",
      .steps = {{.name = "last-read pointers",
                 .run = Unchecked(ConvertLastReadPointers),
                 .frame = Frame::LastReads,
                 // The base list, and users.dat where a pointer names a user.
                 .reads = {MessageBaseList(kModeRead), UserList(kModeShared)},
                 .replaces = {{.walk = Walk::MessageBases,
                               .target = LastReadName,
                               .newFile = NewLastReadName,
                               .mode = kModeRead,
                               .oldRecord = last_read_record::kSize,
                               .newRecord = last_read_record::kSize}}},
                {.name = "groups",
                 .run = Unchecked(ConvertGroups),
                 .frame = Frame::Groups,
                 .reads = {},
                 .replaces = {{.walk = Walk::DataFiles,
                               .bases = {std::begin(group_record::kGroupFiles), std::end(group_record::kGroupFiles)},
                               .target = Itself,
                               .newFile = GroupsTemporary,
                               .mode = kModeShared,
                               .oldRecord = group_record::old_layout::kSize,
                               .newRecord = group_record::new_layout::kSize}}},
                {.name = "file list indexes",
                 .run = Unchecked(CreateFileListIndexes),
                 .frame = Frame::Indexes,
                 .reads = {FileBaseList(kModeRead)},
                 .replaces = {{.walk = Walk::FileBases,
                               .target = IndexName,
                               .newFile = NewIndexName,
                               .source = FileListName,
                               .mode = kModeRead,
                               .oldRecord = file_list_record::kEntrySize,
                               .newRecord = file_list_record::kIndexEntrySize}}}},
      .resultsDecide = false,
      .swapped = {},
      .nextRevision = "1.12 A3",
      .failureLines = {},
      .available = true,
  });
  chain.push_back({
      .revision = "1.12 A3",
      .steps = {{.name = "themes",
                 .run = Unchecked(ConvertThemes),
                 .frame = Frame::Theme,
                 .reads = {},
                 .replaces = {{.walk = Walk::DataFiles,
                               .bases = {"theme"},
                               .target = DataFileOf,
                               .newFile = NewDataFileOf,
                               .mode = kModeShared,
                               .oldRecord = theme_record::old_layout::kSize,
                               .newRecord = theme_record::new_layout::kSize}}}},
      .resultsDecide = false,
      .swapped = {},
      .nextRevision = "1.12 A19",
      .failureLines = {},
      .available = true,
  });
  chain.push_back({
      .revision = "1.12 A19",
      .steps = {{.name = "scan settings",
                 .run = ConvertScanSettings,
                 .frame = Frame::Scans,
                 .reads = {UserList(kModeShared), MessageBaseList(kModeShared), FileBaseList(kModeShared)},
                 // One record per user of users.dat in each new file.
                 .replaces = {{.walk = Walk::MessageBases,
                               .target = ScanName,
                               .newFile = NewScanName,
                               .source = DirectoryOfStem,
                               .sourceIsDirectory = true,
                               .mode = kModeShared,
                               .oldRecord = scan_record::old_msg::kSize,
                               .newRecord = scan_record::new_msg::kSize},
                              {.walk = Walk::FileBases,
                               .target = ScanName,
                               .newFile = NewScanName,
                               .source = DirectoryOfStem,
                               .sourceIsDirectory = true,
                               .mode = kModeShared,
                               .oldRecord = scan_record::old_file::kSize,
                               .newRecord = scan_record::new_file::kSize}}}},
      .resultsDecide = true,
      .swapped = {},
      .nextRevision = "1.12 A37",
      .failureLines = {"An error occured during conversion.",
                       "You may need to delete *.scn in the DATA directory", "and MSGS directory"},
      .available = true,
  });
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

ConversionStep PasswordModeFiles() {
  return Record("passwords", ConvertPasswords, "users", user_record::kSize, user_record::kSize);
}

PasswordMode DefaultPasswordMode() {
  return {.run = ConvertPasswords, .swapped = "users"};
}

bool WorksInMessageBaseDirectories(const Stage& stage) {
  for (const ConversionStep& step : stage.steps) {
    for (const Replaced& replaced : step.replaces) {
      if (replaced.walk == Walk::MessageBases) return true;
    }
  }
  return false;
}

}  // namespace korvel
