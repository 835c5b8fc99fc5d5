// The first 341 bytes of korvel.dat, the configuration file in the system's
// root directory: the data revision's stamp and the two paths every file name
// is built from (each data file is DataPath followed directly by its name).
// The driver reads it once at start-up and hands it to the run.
#pragma once

#include <array>
#include <string>

#include "support/bytes.h"

namespace korvel {

inline constexpr int kConfigPrefixSize = 341;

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

}  // namespace korvel
