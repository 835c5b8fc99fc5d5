// groups_g.dat and groups_f.dat of the sample: the message and file groups, in
// the old 63-byte layout at 1.10 A11 and in the converted 67-byte layout from
// 1.12 A3 on.
#include <iterator>
#include <vector>

#include "convert/records/group_record.h"
#include "sample.h"

namespace korvel::sample {

namespace {

struct GroupText {
  const char* name;
  const char* description;
};

constexpr GroupText kMessageGroups[] = {
    {"Local Areas", "Conferences of this board"},
    {"Network Echoes", "Mail from the network hubs"},
    {"Sysop Only", "Board staff"},
    {"Adult Talk", "Verified callers"},
};

constexpr GroupText kFileGroups[] = {
    {"Shareware", "Utilities and tools"},
    {"Games", "Door games and demos"},
    {"Graphics", "Pictures and ANSI art"},
};

void WriteGroupFile(Sample& sample, const char* fileName, const GroupText* groups, int count) {
  namespace o = group_record::old_layout;
  Rng& rng = sample.rng;
  std::vector<Byte> file;
  for (int i = 0; i < count; ++i) {
    // The positions behind the texts hold whatever an old installation left.
    std::vector<Byte> record(o::kSize);
    for (Byte& b : record) b = rng.AnyByte();
    PutString(&record[o::kText0], o::kTextCapacity, groups[i].name);
    PutString(&record[o::kText31], o::kTextCapacity, groups[i].description);
    record[o::kByte62] = static_cast<Byte>(rng.Between(0, 1));
    if (sample.AtLeast(k112A3)) {
      std::vector<Byte> converted(group_record::new_layout::kSize, 0);
      group_record::BuildNewRecord(record, converted, i + 1);
      AppendBytes(file, converted);
    } else {
      AppendBytes(file, record);
    }
  }
  WriteBytes(sample.dataPath + fileName, file);
}

}  // namespace

void WriteGroups(Sample& sample) {
  WriteGroupFile(sample, group_record::kGroupFiles[0], kMessageGroups,
                 sample.rng.Between(2, static_cast<int>(std::size(kMessageGroups))));
  WriteGroupFile(sample, group_record::kGroupFiles[1], kFileGroups,
                 sample.rng.Between(2, static_cast<int>(std::size(kFileGroups))));
}

}  // namespace korvel::sample
