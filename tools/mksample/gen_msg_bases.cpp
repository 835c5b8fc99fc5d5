// mbases.dat of the sample: the message base definitions, in the old 640-byte
// layout before 1.12 A39 and in the converted 768-byte layout from then on.
#include <cstdio>
#include <iterator>
#include <vector>

#include "convert/records/msg_base_record.h"
#include "sample.h"

namespace korvel::sample {

namespace {

constexpr BaseText kKnownBases[] = {
    {"general", "General Discussion"}, {"sysop", "Sysop Announcements"},
    {"local", "Local Chatter"},        {"netmail", "Network Mail"},
    {"trade", "Buy, Sell and Trade"},  {"games", "Door Games Talk"},
};

}  // namespace

void WriteMsgBases(Sample& sample) {
  namespace o = msg_base_record::old_layout;
  Rng& rng = sample.rng;
  std::vector<Byte> file;
  sample.msgBaseNames.clear();
  for (int i = 0; i < sample.msgBaseCount; ++i) {
    std::string fileName;
    std::string title;
    NameBase(rng, i, kKnownBases, "msg", fileName, title);
    // Bytes the updater carries over without knowing their purpose, and the
    // ones it drops, hold whatever an old installation left there.
    std::vector<Byte> record(o::kSize);
    for (Byte& b : record) b = rng.AnyByte();
    PutString(&record[o::kText0], o::kText0Capacity, title);
    PutString(&record[o::kText41], 13, rng.Word(3, 8));
    PutString(&record[o::kText55], 60, rng.Phrase(60));
    PutString(&record[o::kFileName], o::kFileNameCapacity, fileName);
    PutString(&record[o::kPath], o::kPathCapacity, sample.msgsPath);
    for (int text : {o::kText242, o::kText273, o::kText304, o::kText335, o::kText366}) {
      PutString(&record[text], 30, rng.Chance(30) ? "" : rng.Phrase(30));
    }
    PutString(&record[o::kText434], 50, rng.Phrase(50));
    record[o::kDefaultScanA] = static_cast<Byte>(rng.Between(0, 2));
    record[o::kDefaultScanB] = static_cast<Byte>(rng.Between(0, 2));
    Put16(&record[o::kNumber487], static_cast<std::uint16_t>(rng.Between(0, 65535)));
    for (int text : {o::kText491, o::kText512, o::kText533}) PutString(&record[text], 20, rng.Word(0, 12));
    Put16(&record[o::kWord554], static_cast<std::uint16_t>(i + 1));
    Put32(&record[o::kTime560], rng.DosTime());
    PutString(&record[o::kText564], 40, rng.Phrase(40));

    if (sample.AtLeast(k112A39)) {
      std::vector<Byte> converted(msg_base_record::new_layout::kSize, 0);
      ApplyMoves(record, converted, msg_base_record::kMovesToNew);
      AppendBytes(file, converted);
    } else {
      AppendBytes(file, record);
    }
    sample.msgBaseNames.push_back(fileName);
  }
  WriteBytes(sample.dataPath + "mbases.dat", file);
}

}  // namespace korvel::sample
