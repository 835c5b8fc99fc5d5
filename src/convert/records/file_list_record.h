// A file base's list (".dir") and the name index beside it (".dfx").
#pragma once

#include <algorithm>
#include <cstdint>

#include "hash/crc64.h"
#include "support/bytes.h"

namespace korvel::file_list_record {

// FileListEntry: one listed file.
inline constexpr int kEntrySize = 121;
inline constexpr int kListedName = 0;  // length byte n, then n characters
// The most characters a name can have inside one entry.
inline constexpr int kListedNameMaxLength = kEntrySize - 1;

// FileListIndexEntry: the CRC-64 of the entry's upper-cased name, little-endian.
inline constexpr int kIndexEntrySize = 8;
inline constexpr int kNameCrc = 0;

// The index key of one list entry: the CRC-64 of its name with the letters a
// to z upper-cased, which this does in place. A name never reaches the 255
// characters at which a string[255] would cut it.
static_assert(kListedNameMaxLength <= 255);
inline std::uint64_t IndexKeyOf(Byte* entry) {
  const int length = std::min<int>(entry[kListedName], kListedNameMaxLength);
  Byte* const name = entry + kListedName + 1;
  for (int i = 0; i < length; ++i) {
    if (name[i] >= 'a' && name[i] <= 'z') name[i] = static_cast<Byte>(name[i] - 'a' + 'A');
  }
  return Crc64Update(kCrc64Initial, name, static_cast<std::size_t>(length));
}

// Buffer sizes of the index creation: the base list, each list, each index
// (64 KiB each, as the other conversions move their files).
inline constexpr int kBaseListBufferSize = 65536;
inline constexpr int kListBufferSize = 65536;
inline constexpr int kIndexBufferSize = 65536;

}  // namespace korvel::file_list_record
