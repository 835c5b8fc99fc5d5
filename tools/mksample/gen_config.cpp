// korvel.dat of the sample: stamp, root and data paths, and the configuration
// record in the layout its revision has.
#include <array>

#include "driver/config.h"
#include "driver/config_record.h"
#include "sample.h"

namespace korvel::sample {

void WriteConfig(Sample& sample) {
  std::array<Byte, config_record::kSize> record{};
  for (Byte& b : record) b = sample.rng.AnyByte();
  PutString(&record[kDataVersionOffset], kDataVersionCapacity, kRevisions[sample.revision]);
  PutString(&record[kRootPathOffset], kPathCapacity, sample.root);
  PutString(&record[kDataPathOffset], kPathCapacity, sample.dataPath);
  PutString(&record[config_record::kText503], 80, "The " + sample.rng.Word(4, 8) + " BBS");
  if (sample.AtLeast(k112A39)) config_record::ApplyA39(record);
  if (sample.AtLeast(k112A40)) config_record::ApplyA40(record);
  WriteBytes(sample.root + kConfigFileName, std::vector<Byte>(record.begin(), record.end()));
}

}  // namespace korvel::sample
