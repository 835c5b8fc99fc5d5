// Each message base's last-read file Path + FileName + ".jlr": 16-byte records
// for a random subset of the users, now and then one that names no user. Up to
// 1.10 A11 a record names its user by the user's 1-based record number in
// users.dat, from 1.12 A3 on by the user's UserId (-1 for one that names no
// user). The last base has no last-read file, the first one ends in a fragment.
#include <cstdint>
#include <vector>

#include "convert/records/last_read_record.h"
#include "sample.h"

namespace korvel::sample {

void WriteLastReadFiles(Sample& sample) {
  namespace lr = last_read_record;
  Rng& rng = sample.rng;
  const std::size_t bases = sample.msgBaseNames.size();
  const int users = static_cast<int>(sample.userIds.size());
  for (std::size_t b = 0; b < bases; ++b) {
    if (bases > 1 && b == bases - 1) continue;  // a base nobody has read yet
    std::vector<Byte> file;
    auto add = [&](std::int32_t numberRef, std::uint32_t idRef) {
      std::vector<Byte> record(lr::kSize);
      for (Byte& x : record) x = rng.AnyByte();
      Put32(&record[lr::kUserRef],
            sample.AtLeast(k112A3) ? idRef : static_cast<std::uint32_t>(numberRef));
      AppendBytes(file, record);
    };
    for (int u = 0; u < users; ++u) {
      if (rng.Chance(60)) add(u + 1, sample.userIds[static_cast<std::size_t>(u)]);
      if (rng.Chance(4)) {
        // A pointer of a user that is gone: no record, a negative one, or past the end.
        const std::int32_t bad[] = {0, lr::kNoUser, users + rng.Between(1, 50)};
        add(bad[rng.Between(0, 2)], static_cast<std::uint32_t>(lr::kNoUser));
      }
    }
    if (b == 0) {
      const int fragment = rng.Between(1, lr::kSize - 1);
      for (int i = 0; i < fragment; ++i) file.push_back(rng.AnyByte());
    }
    WriteBytes(sample.msgsPath + sample.msgBaseNames[b] + ".jlr", file);
  }
}

}  // namespace korvel::sample
