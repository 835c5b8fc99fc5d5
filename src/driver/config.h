// korvel.dat, the configuration file in the system's root directory (the
// working directory). The driver reads its first 341 bytes, ConfigPrefix, once
// and keeps them for the whole run; every data file name is DataPath followed
// directly by the file's name.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "convert/file_names.h"
#include "support/bytes.h"
#include "support/record_file.h"

namespace korvel {

inline constexpr const char* kConfigFileName = kConfigName;
inline constexpr int kConfigPrefixSize = 341;
inline constexpr int kConfigRecordSize = 5282;

// Offsets inside ConfigPrefix.
inline constexpr int kDataVersionOffset = 0;  // string[8]
inline constexpr int kDataVersionCapacity = 8;
inline constexpr int kDword13Offset = 13;
inline constexpr int kRootPathOffset = 17;  // string[80]
inline constexpr int kDataPathOffset = 98;  // string[80]
inline constexpr int kPathCapacity = 80;

struct ConfigPrefix {
  std::array<Byte, kConfigPrefixSize> bytes{};

  // The stamp as stored, with its own length: a damaged length byte above 8
  // takes the bytes that follow, so such a stamp matches no revision.
  [[nodiscard]] std::string DataVersion() const {
    return GetText(bytes.data() + kDataVersionOffset, 255);
  }
  [[nodiscard]] std::string RootPath() const {
    return GetText(bytes.data() + kRootPathOffset, kPathCapacity);
  }
  [[nodiscard]] std::string DataPath() const {
    return GetText(bytes.data() + kDataPathOffset, kPathCapacity);
  }
};

// The prefix held for the run.
ConfigPrefix& Config();
// Shorthands the conversions use to form file names.
[[nodiscard]] inline std::string DataPath() { return Config().DataPath(); }
[[nodiscard]] inline std::string RootPath() { return Config().RootPath(); }

enum class ConfigReadResult { Ok, CannotOpen, TooShort, TooLarge, ReadFailed, NulInDataPath, NulInRootPath };

// Opens korvel.dat as an existing file for reading and writing (read only on a
// read-only file system), reads the prefix and closes the file. A file shorter
// than the prefix, or larger than kConfigFileMaxSize (the stamp write reads it
// whole, so every stage would fail at its stamp), or one whose read fails, is
// not used; nor is one whose
// DataPath or RootPath holds a NUL byte, which no file name can carry (the
// system would cut the name there and reach another file).
// `failure`, when given, receives what the failed operation answered (for
// CannotOpen and ReadFailed).
[[nodiscard]] ConfigReadResult ReadConfigPrefix(FileResult* failure = nullptr);

enum class StampResult { Ok, CannotOpen, WriteFailed };

// Sets DataVersion in memory to the revision, cut to 8 characters (the
// positions behind the new text keep their bytes), and stores the field's 9
// bytes at the start of korvel.dat; nothing else of the file changes. The
// file is written anew as korvel.dat.new, flushed and renamed over korvel.dat
// (over its target, when korvel.dat is a symbolic link), so a crash leaves the
// old stamp or the new one, and a hard-linked copy of korvel.dat (a backup
// made with links) keeps its own.
// `failure`, when given, receives what the failed operation answered.
[[nodiscard]] StampResult WriteVersionStamp(std::string_view revision, FileResult* failure = nullptr);

enum class ConfigWriteResult { Ok, CannotCreate, CannotWrite, CannotReplace };

// Puts `bytes` in place of korvel.dat through korvel.dat.new: created
// exclusively with korvel.dat's attributes, flushed, renamed over korvel.dat
// (or its target). Nothing is left behind on failure. `failure`, when given,
// receives what the failed operation answered.
[[nodiscard]] ConfigWriteResult ReplaceConfigFile(std::span<const Byte> bytes, FileResult* failure = nullptr);

// Largest korvel.dat the updater reads whole (the record is 5282 bytes).
inline constexpr std::int64_t kConfigFileMaxSize = 1 << 20;

}  // namespace korvel
