// korvel.dat, the configuration file in the system's root directory (the
// working directory). The driver reads its first 341 bytes, ConfigPrefix, once
// and keeps them for the whole run, which reaches them through its RunContext.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "convert/config_prefix.h"
#include "convert/file_names.h"
#include "convert/run_context.h"
#include "support/bytes.h"
#include "support/record_file.h"

namespace korvel {

inline constexpr const char* kConfigFileName = kConfigName;
inline constexpr int kConfigRecordSize = 5282;

// A prefix outside any mode: the one a plan made outside a run, and the tests
// that call a conversion or a start-up check on their own, read. A run,
// --check, --restore and --verify each work from the prefix RunUpgrade makes
// for them and hands down (the run's conversions through their RunContext).
ConfigPrefix& Config();
// Shorthands for that prefix's names.
[[nodiscard]] inline std::string DataPath() { return Config().DataPath(); }
[[nodiscard]] inline std::string RootPath() { return Config().RootPath(); }

enum class ConfigReadResult { Ok, CannotOpen, TooShort, TooLarge, ReadFailed, NulInDataPath, NulInRootPath };

// Opens korvel.dat as an existing file for reading and writing (read only on a
// read-only file system), reads the prefix into `into` and closes the file;
// `into` is left as it was when the prefix is not used. A file shorter
// than the prefix, or larger than kConfigFileMaxSize (the stamp write reads it
// whole, so every stage would fail at its stamp), or one whose read fails, is
// not used; nor is one whose
// DataPath or RootPath holds a NUL byte, which no file name can carry (the
// system would cut the name there and reach another file).
// `failure`, when given, receives what the failed operation answered (for
// CannotOpen and ReadFailed).
[[nodiscard]] ConfigReadResult ReadConfigPrefix(ConfigPrefix& into, FileResult* failure = nullptr);
// The same, into the prefix Config() holds.
[[nodiscard]] ConfigReadResult ReadConfigPrefix(FileResult* failure = nullptr);

enum class StampResult { Ok, CannotOpen, WriteFailed };

// Sets the run's DataVersion in memory to the revision, cut to 8 characters (the
// positions behind the new text keep their bytes), and stores the field's 9
// bytes at the start of korvel.dat; nothing else of the file changes. The
// file is written anew as korvel.dat.new, flushed and renamed over korvel.dat
// (over its target, when korvel.dat is a symbolic link), so a crash leaves the
// old stamp or the new one, and a hard-linked copy of korvel.dat (a backup
// made with links) keeps its own.
// `failure`, when given, receives what the failed operation answered.
[[nodiscard]] StampResult WriteVersionStamp(RunContext& run, std::string_view revision,
                                              FileResult* failure = nullptr);

enum class ConfigWriteResult { Ok, CannotCreate, CannotWrite, CannotReplace };

// Puts `bytes` in place of korvel.dat through korvel.dat.new: created
// exclusively with korvel.dat's attributes, flushed, renamed over korvel.dat
// (or its target). Nothing is left behind on failure. `failure`, when given,
// receives what the failed operation answered.
[[nodiscard]] ConfigWriteResult ReplaceConfigFile(RunContext& run, std::span<const Byte> bytes,
                                                  FileResult* failure = nullptr);

// Largest korvel.dat the updater reads whole (the record is 5282 bytes).
inline constexpr std::int64_t kConfigFileMaxSize = 1 << 20;

}  // namespace korvel
