// Each file base's list DataPath + FileName + ".dir": 121-byte entries whose
// name is a DOS-style file name (now and then in mixed case), the rest of each
// entry whatever the board left there. From 1.12 A3 on each list has its name
// index ".dfx" beside it, as the updater writes it. The last base has no list.
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "convert/records/file_list_record.h"
#include "hash/crc64.h"
#include "sample.h"
#include "support/strings.h"

namespace korvel::sample {

namespace {

constexpr const char* kStems[] = {"GAME", "UTIL", "DOOM", "PKZ", "TETRIS", "FONT", "MODEM", "TXT", "PIC", "SRC"};
constexpr const char* kExtensions[] = {"ZIP", "ARJ", "LZH", "EXE", "TXT", "GIF", "RAR", "COM"};

std::string FileName(Rng& rng) {
  char name[24];
  std::snprintf(name, sizeof name, "%s%d.%s", kStems[rng.Between(0, std::size(kStems) - 1)],
                rng.Between(1, 999), kExtensions[rng.Between(0, std::size(kExtensions) - 1)]);
  std::string s(name);
  if (rng.Chance(15)) {
    // Some uploaders kept their own spelling.
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z' && rng.Chance(50)) c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

}  // namespace

void WriteFileLists(Sample& sample) {
  namespace fl = file_list_record;
  Rng& rng = sample.rng;
  const std::size_t bases = sample.fileBaseNames.size();
  for (std::size_t b = 0; b < bases; ++b) {
    if (bases > 1 && b == bases - 1) continue;  // a base without files yet
    std::vector<Byte> list;
    std::vector<Byte> index;
    for (int f = 0; f < sample.filesPerBase; ++f) {
      std::vector<Byte> entry(fl::kEntrySize);
      for (Byte& x : entry) x = rng.AnyByte();
      const std::string name = FileName(rng);
      PutString(&entry[fl::kListedName], fl::kListedNameMaxLength, name);
      AppendBytes(list, entry);
      std::vector<Byte> key(fl::kIndexEntrySize);
      Put64(&key[fl::kNameCrc], Crc64OfString(UpperCaseString(name)));
      AppendBytes(index, key);
    }
    const std::string base = sample.dataPath + sample.fileBaseNames[b];
    WriteBytes(base + ".dir", list);
    if (sample.AtLeast(k112A3)) WriteBytes(base + ".dfx", index);
  }
}

}  // namespace korvel::sample
