#include "driver/config.h"

#include "support/record_file.h"

namespace korvel {

ConfigPrefix& Config() {
  static ConfigPrefix prefix;
  return prefix;
}

ConfigReadResult ReadConfigPrefix() {
  RecordFile file(kConfigFileName);
  if (file.OpenExisting(1, kModeShared) != kFileOk) return ConfigReadResult::CannotOpen;
  ConfigPrefix prefix;
  std::size_t got = 0;
  const int code = file.ReadBytes(prefix.bytes.data(), prefix.bytes.size(), got);
  file.Close();
  if (code != kFileOk) return ConfigReadResult::ReadFailed;
  if (got < prefix.bytes.size()) return ConfigReadResult::TooShort;
  Config() = prefix;
  return ConfigReadResult::Ok;
}

StampResult WriteVersionStamp(std::string_view revision) {
  Byte* field = Config().bytes.data() + kDataVersionOffset;
  PutText(field, kDataVersionCapacity, revision);
  RecordFile file(kConfigFileName);
  if (file.OpenExisting(1, kModeShared) != kFileOk) return StampResult::CannotOpen;
  std::size_t put = 0;
  int code = file.WriteBytes(field, kDataVersionCapacity + 1, put);
  if (code == kFileOk && put == kDataVersionCapacity + 1) code = file.Sync();
  else if (code == kFileOk) code = kFileWriteFailed;
  const int closeCode = file.Close();
  if (code != kFileOk || closeCode != kFileOk) return StampResult::WriteFailed;
  return StampResult::Ok;
}

}  // namespace korvel
