// theme.dat of the sample: two to four themes, in the old 768-byte layout up
// to 1.12 A3 and in the converted 576-byte layout from 1.12 A19 on.
#include <iterator>
#include <vector>

#include "convert/file_names.h"
#include "convert/records/theme_record.h"
#include "sample.h"

namespace korvel::sample {

namespace {

struct ThemeText {
  const char* name;
  const char* description;
};

constexpr ThemeText kThemes[] = {
    {"Default", "Blue and white, the board as installed"},
    {"Amber", "Amber on black for old monitors"},
    {"Plain", "No colours, for screen readers"},
    {"Neon Nights", "Bright colours on a dark ground"},
};

}  // namespace

void WriteThemes(Sample& sample) {
  namespace o = theme_record::old_layout;
  Rng& rng = sample.rng;
  const int count = rng.Between(2, static_cast<int>(std::size(kThemes)));
  std::vector<Byte> file;
  for (int i = 0; i < count; ++i) {
    // Values the updater carries over without knowing their purpose, and the
    // bytes it drops, hold whatever an old installation left there.
    std::vector<Byte> record(o::kSize);
    for (Byte& b : record) b = rng.AnyByte();
    Put32(&record[o::kValue0], static_cast<std::uint32_t>(i + 1));
    PutString(&record[o::kText4], 20, kThemes[i].name);
    PutString(&record[o::kText25], 40, kThemes[i].description);
    for (int text : {o::kText66, o::kText147, o::kText228, o::kText309}) {
      PutString(&record[text], 80, rng.Chance(20) ? "" : rng.Phrase(80));
    }
    // The old group holds colour values.
    for (int k = 0; k < o::kByteGroup0Size; ++k) record[o::kByteGroup0 + k] = static_cast<Byte>(rng.Between(0, 15));
    if (sample.AtLeast(k112A19)) {
      std::vector<Byte> converted(theme_record::new_layout::kSize, 0);
      theme_record::BuildNewRecord(record, converted);
      AppendBytes(file, converted);
    } else {
      AppendBytes(file, record);
    }
  }
  WriteBytes(DataFileName(sample.dataPath, "theme"), file);
}

}  // namespace korvel::sample
