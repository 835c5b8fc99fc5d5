// Each base's .scn of the sample: message bases' scan files in their Path
// (msgs/), file bases' in the data directory. Up to 1.12 A19 one bare record by
// user position, some files shorter than the user list and one message base
// without a scan file; from 1.12 A37 on one record per user, led by its UserId.
#include <string>
#include <vector>

#include "convert/file_names.h"
#include "convert/records/scan_record.h"
#include "sample.h"

namespace korvel::sample {

namespace {

// How many users an old scan file covers: mostly all, now and then fewer (the
// users that joined after the base's file was last written).
int CoveredUsers(Rng& rng, int users) {
  if (users == 0 || rng.Chance(60)) return users;
  return rng.Between(0, users - 1);
}

}  // namespace

void WriteScanFiles(Sample& sample) {
  Rng& rng = sample.rng;
  const int users = static_cast<int>(sample.userIds.size());
  const bool newLayout = sample.AtLeast(k112A37);

  const int bases = static_cast<int>(sample.msgBaseNames.size());
  for (int b = 0; b < bases; ++b) {
    const int covered = CoveredUsers(rng, users);
    std::vector<Byte> file;
    for (int u = 0; u < users; ++u) {
      const Byte scanA = static_cast<Byte>(rng.Between(0, 1));
      const Byte scanB = static_cast<Byte>(rng.Between(0, 1));
      if (newLayout) {
        std::vector<Byte> r(scan_record::new_msg::kSize, 0);
        Put32(&r[scan_record::new_msg::kUserId], sample.userIds[static_cast<std::size_t>(u)]);
        r[scan_record::new_msg::kScanA] = scanA;
        r[scan_record::new_msg::kScanB] = scanB;
        AppendBytes(file, r);
      } else if (u < covered) {
        std::vector<Byte> r(scan_record::old_msg::kSize, 0);
        r[scan_record::old_msg::kScanA] = scanA;
        r[scan_record::old_msg::kScanB] = scanB;
        AppendBytes(file, r);
      }
    }
    // The last message base of an old installation never had its scan file written.
    if (!newLayout && bases > 1 && b == bases - 1) continue;
    WriteBytes(ScanName(sample.msgsPath + sample.msgBaseNames[static_cast<std::size_t>(b)]),
               file);
  }

  for (const std::string& name : sample.fileBaseNames) {
    const int covered = CoveredUsers(rng, users);
    std::vector<Byte> file;
    for (int u = 0; u < users; ++u) {
      const Byte scan = static_cast<Byte>(rng.Between(0, 2));
      const std::uint32_t scanDate = rng.DosTime();
      if (newLayout) {
        std::vector<Byte> r(scan_record::new_file::kSize, 0);
        Put32(&r[scan_record::new_file::kUserId], sample.userIds[static_cast<std::size_t>(u)]);
        r[scan_record::new_file::kScan] = scan;
        Put32(&r[scan_record::new_file::kScanDate], scanDate);
        AppendBytes(file, r);
      } else if (u < covered) {
        std::vector<Byte> r(scan_record::old_file::kSize, 0);
        r[scan_record::old_file::kScan] = scan;
        Put32(&r[scan_record::old_file::kScanDate], scanDate);
        AppendBytes(file, r);
      }
    }
    WriteBytes(ScanName(sample.dataPath + name), file);
  }
}

}  // namespace korvel::sample
