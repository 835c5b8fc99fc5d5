// A file base's list (".dir") and the name index beside it (".dfx").
#pragma once

namespace korvel::file_list_record {

// FileListEntry: one listed file.
inline constexpr int kEntrySize = 121;
inline constexpr int kListedName = 0;  // length byte n, then n characters
// The most characters a name can have inside one entry.
inline constexpr int kListedNameMaxLength = kEntrySize - 1;

// FileListIndexEntry: the CRC-64 of the entry's upper-cased name, little-endian.
inline constexpr int kIndexEntrySize = 8;
inline constexpr int kNameCrc = 0;

// Buffer sizes of the index creation: the base list, each list, each index
// (64 KiB each, as the other conversions move their files).
inline constexpr int kBaseListBufferSize = 65536;
inline constexpr int kListBufferSize = 65536;
inline constexpr int kIndexBufferSize = 65536;

}  // namespace korvel::file_list_record
