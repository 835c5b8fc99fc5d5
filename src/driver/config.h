// korvel.dat, the configuration file in the system's root directory (the
// working directory). The driver reads its first 341 bytes, ConfigPrefix, once
// and keeps them for the whole run; every data file name is DataPath followed
// directly by the file's name.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/bytes.h"

namespace korvel {

inline constexpr const char* kConfigFileName = "korvel.dat";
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

enum class ConfigReadResult { Ok, CannotOpen, TooShort, ReadFailed };

// Opens korvel.dat as an existing file for reading and writing (read only on a
// read-only file system), reads the prefix and closes the file. A file shorter
// than the prefix, or one whose read fails, is not used.
[[nodiscard]] ConfigReadResult ReadConfigPrefix();

enum class StampResult { Ok, CannotOpen, WriteFailed };

// Sets DataVersion in memory to the revision, cut to 8 characters (the
// positions behind the new text keep their bytes), and writes the field's 9
// bytes at the start of korvel.dat, flushed to disk; nothing else of the file
// changes.
[[nodiscard]] StampResult WriteVersionStamp(std::string_view revision);

}  // namespace korvel
