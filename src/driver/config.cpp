/*
 * Loads the leading bytes of korvel.dat into a ConfigPrefix and puts changed contents back by
 * swapping in a whole new file. Reading goes through a local copy that reaches the caller only
 * once it passes the checks. Writing the version stamp changes the run's prefix in memory, reads
 * the entire file, overlays the stamp field and hands the bytes to ReplaceConfigFile, which the
 * configuration conversions also use. Functions here report an outcome by enum, with the failed
 * call's code in an optional out parameter.
 */
#include "driver/config.h"

#include <algorithm>
#include <vector>

#include "convert/replacement.h"
#include "support/file_ops.h"
#include "support/record_file.h"

namespace korvel {

// The object is built on the first call and shared by later callers, so a change made through the
// reference is seen by them all.
ConfigPrefix& Config() {
  static ConfigPrefix prefix;
  return prefix;
}

ConfigReadResult ReadConfigPrefix(ConfigPrefix& into, FileResult* failure) {
  FileResult ignored;
  // Binding to a local when the caller passes null lets each step below assign its code without
  // testing the pointer.
  FileResult& failed = failure != nullptr ? *failure : ignored;
  RecordFile file(kConfigFileName);
  if (failed = file.OpenExisting(1, kModeShared); failed != kFileOk) return ConfigReadResult::CannotOpen;
  std::int64_t size = 0;
  if (failed = file.SizeBytes(size); failed != kFileOk) return ConfigReadResult::ReadFailed;
  if (size > kConfigFileMaxSize) return ConfigReadResult::TooLarge;
  // Filled apart from `into`, which is assigned only after the NUL checks, so a rejected file
  // cannot leave a half-replaced prefix behind.
  ConfigPrefix prefix;
  std::size_t got = 0;
  failed = file.ReadBytes(prefix.bytes.data(), prefix.bytes.size(), got);
  file.Close();
  if (failed != kFileOk) return ConfigReadResult::ReadFailed;
  // A short file is no failed call: the result says TooShort while `failure` holds kFileOk.
  if (got < prefix.bytes.size()) return ConfigReadResult::TooShort;
  if (prefix.DataPath().find('\0') != std::string::npos) return ConfigReadResult::NulInDataPath;
  if (prefix.RootPath().find('\0') != std::string::npos) return ConfigReadResult::NulInRootPath;
  into = prefix;
  return ConfigReadResult::Ok;
}

ConfigReadResult ReadConfigPrefix(FileResult* failure) { return ReadConfigPrefix(Config(), failure); }

// korvel.dat is replaced at once, outside the stage journal: its rewrite is
// itself a step the stage records. A new file that does not take its place
// goes with its guard.
ConfigWriteResult ReplaceConfigFile(RunContext& run, std::span<const Byte> bytes, FileResult* failure) {
  FileResult ignored;
  FileResult& failed = failure != nullptr ? *failure : ignored;
  NewFile temp;
  if (failed = temp.Create(run, kNewConfigName, 1, kConfigFileName); failed != kFileOk) {
    return ConfigWriteResult::CannotCreate;
  }
  std::size_t put = 0;
  failed = temp.File().WriteBytes(bytes.data(), bytes.size(), put);
  // A write that reports success but puts down fewer bytes counts as failed; otherwise a truncated
  // file would be finished and renamed into place.
  if (failed == kFileOk && put != bytes.size()) failed = kFileWriteFailed;
  if (failed == kFileOk) failed = temp.Finish();
  if (failed != kFileOk) return ConfigWriteResult::CannotWrite;
  if (failed = temp.CommitOutsideJournal(); failed != kFileOk) return ConfigWriteResult::CannotReplace;
  return ConfigWriteResult::Ok;
}

StampResult WriteVersionStamp(RunContext& run, std::string_view revision, FileResult* failure) {
  FileResult ignored;
  FileResult& failed = failure != nullptr ? *failure : ignored;
  // The field in memory is set first, because the copy into the file's bytes below is taken from
  // it.
  Byte* field = run.Prefix().bytes.data() + kDataVersionOffset;
  PutText(field, kDataVersionCapacity, revision);
  RecordFile file(kConfigFileName);
  if (failed = file.OpenExisting(1, kModeRead); failed != kFileOk) return StampResult::CannotOpen;
  std::int64_t size = 0;
  if (failed = file.SizeBytes(size); failed != kFileOk) return StampResult::WriteFailed;
  // A size the stamp cannot be written into is no failed call's.
  if (size < kConfigPrefixSize || size > kConfigFileMaxSize) {
    failed = FileResult();
    return StampResult::WriteFailed;
  }
  std::vector<Byte> bytes(static_cast<std::size_t>(size));
  std::size_t got = 0;
  failed = file.ReadBytes(bytes.data(), bytes.size(), got);
  file.Close();
  // Fewer bytes than the size just taken would leave zeros at the end of the buffer, and the
  // replacement would write them over real data.
  if (failed == kFileOk && got != bytes.size()) failed = kFileShortRead;
  if (failed != kFileOk) return StampResult::WriteFailed;
  std::copy_n(field, kDataVersionCapacity + 1, bytes.begin() + kDataVersionOffset);
  if (ReplaceConfigFile(run, bytes, &failed) != ConfigWriteResult::Ok) return StampResult::WriteFailed;
  return StampResult::Ok;
}

}  // namespace korvel
