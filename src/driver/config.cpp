#include "driver/config.h"

#include <algorithm>
#include <vector>

#include "convert/replacement.h"
#include "support/file_ops.h"
#include "support/record_file.h"

namespace korvel {

ConfigPrefix& Config() {
  static ConfigPrefix prefix;
  return prefix;
}

ConfigReadResult ReadConfigPrefix() {
  RecordFile file(kConfigFileName);
  if (file.OpenExisting(1, kModeShared) != kFileOk) return ConfigReadResult::CannotOpen;
  std::int64_t size = 0;
  if (file.SizeBytes(size) != kFileOk) return ConfigReadResult::ReadFailed;
  if (size > kConfigFileMaxSize) return ConfigReadResult::TooLarge;
  ConfigPrefix prefix;
  std::size_t got = 0;
  const FileResult code = file.ReadBytes(prefix.bytes.data(), prefix.bytes.size(), got);
  file.Close();
  if (code != kFileOk) return ConfigReadResult::ReadFailed;
  if (got < prefix.bytes.size()) return ConfigReadResult::TooShort;
  if (prefix.DataPath().find('\0') != std::string::npos) return ConfigReadResult::NulInDataPath;
  if (prefix.RootPath().find('\0') != std::string::npos) return ConfigReadResult::NulInRootPath;
  Config() = prefix;
  return ConfigReadResult::Ok;
}

// korvel.dat is replaced at once, outside the stage journal: its rewrite is
// itself a step the stage records. A new file that does not take its place
// goes with its guard.
ConfigWriteResult ReplaceConfigFile(RunContext& run, std::span<const Byte> bytes) {
  NewFile temp;
  if (temp.Create(run, kNewConfigName, 1, kConfigFileName) != kFileOk) return ConfigWriteResult::CannotCreate;
  std::size_t put = 0;
  FileResult code = temp.File().WriteBytes(bytes.data(), bytes.size(), put);
  if (code == kFileOk && put != bytes.size()) code = kFileWriteFailed;
  if (code == kFileOk) code = temp.Finish();
  if (code != kFileOk) return ConfigWriteResult::CannotWrite;
  if (temp.CommitOutsideJournal() != kFileOk) return ConfigWriteResult::CannotReplace;
  return ConfigWriteResult::Ok;
}

StampResult WriteVersionStamp(RunContext& run, std::string_view revision) {
  Byte* field = run.Prefix().bytes.data() + kDataVersionOffset;
  PutText(field, kDataVersionCapacity, revision);
  RecordFile file(kConfigFileName);
  if (file.OpenExisting(1, kModeRead) != kFileOk) return StampResult::CannotOpen;
  std::int64_t size = 0;
  if (file.SizeBytes(size) != kFileOk || size < kConfigPrefixSize || size > kConfigFileMaxSize) {
    return StampResult::WriteFailed;
  }
  std::vector<Byte> bytes(static_cast<std::size_t>(size));
  std::size_t got = 0;
  const FileResult readCode = file.ReadBytes(bytes.data(), bytes.size(), got);
  file.Close();
  if (readCode != kFileOk || got != bytes.size()) return StampResult::WriteFailed;
  std::copy_n(field, kDataVersionCapacity + 1, bytes.begin() + kDataVersionOffset);
  if (ReplaceConfigFile(run, bytes) != ConfigWriteResult::Ok) return StampResult::WriteFailed;
  return StampResult::Ok;
}

}  // namespace korvel
