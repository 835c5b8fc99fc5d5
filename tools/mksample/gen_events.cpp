// event.dat of the sample: four to six scheduled events, in the old 412-byte
// layout before 1.12 A39 and in the converted, numbered 640-byte layout from
// then on.
#include <vector>

#include "convert/records/event_record.h"
#include "sample.h"

namespace korvel::sample {

namespace {

struct EventText {
  const char* name;
  const char* command;
};

// The loop counter indexes this table directly, so it needs at least six entries, the largest
// count that can be drawn; a draw of four uses only the first four.
constexpr EventText kEvents[] = {
    {"Nightly maintenance", "maint.sh --nightly"},
    {"Mail packer", "mailpack -all"},
    {"Network poll", "netpoll hub"},
    {"Weekly backup", "backup.sh /var/backups/bbs"},
    {"Statistics", "stats -html"},
    {"Node restart", "restart all"},
};

}  // namespace

void WriteEvents(Sample& sample) {
  namespace o = event_record::old_layout;
  namespace n = event_record::new_layout;
  Rng& rng = sample.rng;
  const int count = rng.Between(4, 6);
  std::vector<Byte> file;
  for (int i = 0; i < count; ++i) {
    std::vector<Byte> record(o::kSize);
    // Random filling comes first, since it would overwrite fields set before it. Positions no
    // field covers keep these random bytes.
    for (Byte& b : record) b = rng.AnyByte();
    record[o::kByte0] = static_cast<Byte>(rng.Between(0, 1));
    PutString(&record[o::kText1], 40, kEvents[i].name);
    for (int day = 0; day < 7; ++day) record[o::kBytes45 + day] = static_cast<Byte>(rng.Between(0, 1));
    PutString(&record[o::kText52], 160, kEvents[i].command);
    PutString(&record[o::kText213], 160, rng.Chance(50) ? "" : rng.Phrase(60));

    // The random draws are finished here, so the revision changes the layout without shifting the
    // random sequence for later draws.
    if (sample.AtLeast(k112A39)) {
      std::vector<Byte> converted(n::kSize, 0);
      // The number is the 1-based position in the file: i = 0 gives 1.
      Put32(&converted[n::kRecordNumber], static_cast<std::uint32_t>(i + 1));
      ApplyMoves(record, converted, event_record::kMovesToNew);
      AppendBytes(file, converted);
    } else {
      AppendBytes(file, record);
    }
  }
  WriteBytes(sample.dataPath + "event.dat", file);
}

}  // namespace korvel::sample
