// servers.dat of the sample: three or four servers, in the old 128-byte layout
// before 1.12 A39 and in the converted 384-byte layout from then on.
#include <vector>

#include "convert/records/server_record.h"
#include "sample.h"

namespace korvel::sample {

namespace {

struct ServerText {
  const char* name;
  const char* description;
  const char* port;
};

// Records are taken from the top, so a count of 3 leaves out NNTP; the table needs at least as
// many entries as the largest count WriteServers can draw.
constexpr ServerText kServers[] = {
    {"Telnet", "Korvel Telnet Server", "23"},
    {"FTP", "Korvel FTP Server", "21"},
    {"HTTP", "Korvel Web Server", "80"},
    {"NNTP", "Korvel News Server", "119"},
};

}  // namespace

void WriteServers(Sample& sample) {
  namespace o = server_record::old_layout;
  namespace n = server_record::new_layout;
  Rng& rng = sample.rng;
  const int count = rng.Between(3, 4);
  std::vector<Byte> file;
  for (int i = 0; i < count; ++i) {
    std::vector<Byte> record(o::kSize);
    // Noise goes in before the fields, since filling later would overwrite them; bytes that no
    // field covers keep it.
    for (Byte& b : record) b = rng.AnyByte();
    record[o::kByte0] = static_cast<Byte>(rng.Between(0, 1));
    PutString(&record[o::kText1], 19, kServers[i].name);
    PutString(&record[o::kText21], 39, kServers[i].description);
    PutString(&record[o::kText66], o::kText66Capacity, kServers[i].port);

    if (sample.AtLeast(k112A39)) {
      // The old record is built for every revision and is the source of the converted one.
      // Starting from zeros leaves 0 wherever neither the moves nor the web root write.
      std::vector<Byte> converted(n::kSize, 0);
      ApplyMoves(record, converted, server_record::kMovesToNew);
      PutString(&converted[n::kWebRoot], n::kWebRootCapacity, server_record::DefaultWebRoot(sample.root));
      AppendBytes(file, converted);
    } else {
      AppendBytes(file, record);
    }
  }
  WriteBytes(sample.dataPath + "servers.dat", file);
}

}  // namespace korvel::sample
