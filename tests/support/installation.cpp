/*
 * Sets up installations for tests, either by writing korvel.dat directly or by running the sample
 * tool, and reads stamps and user records back. Setup failures are recorded as non-fatal test
 * failures, so the calling test carries on after them.
 */
#include "support/installation.h"

#include <gtest/gtest.h>

#include "convert/records/user_record.h"
#include "driver/config.h"

namespace korvel::test {

InstalledDir::InstalledDir() = default;

InstalledDir::InstalledDir(std::string_view stamp) {
  WriteConfig(stamp);
  // The call takes no path; the cd member, initialised before this body, has already made dir the
  // working directory.
  EXPECT_EQ(ReadConfigPrefix(), ConfigReadResult::Ok) << "korvel.dat of " << stamp;
}

void InstalledDir::WriteConfig(std::string_view stamp) const {
  MakeDir(data);
  WriteFile(dir / "korvel.dat", ConfigRecord(stamp, dir.Path(), data));
}

std::string InstalledDir::Stamp() const { return StampOf(dir / "korvel.dat"); }

std::string StampOf(const std::string& path) {
  const Bytes b = ReadFile(path);
  // The first byte is the stamp's length: 8 needs at least 9 bytes in the file, and anything
  // shorter gives an empty stamp.
  if (b.empty() || b.size() < 1u + b[0]) return {};
  return std::string(b.begin() + 1, b.begin() + 1 + b[0]);
}

bool LaySample(const std::string& root, const std::string& cwd, const std::string& revision,
               const SampleOptions& options) {
  std::vector<std::string> args = {root, revision};
  if (!options.scale.empty()) args.insert(args.end(), {"--scale", options.scale});
  if (!options.seed.empty()) args.insert(args.end(), {"--seed", options.seed});
  const ProgramResult r = RunProgram(MksampleBinary(), args, cwd);
  if (r.status == 0) return true;
  ADD_FAILURE() << "korvel-mksample " << root << " " << revision << " ended with " << r.status << "\n"
                << r.out << r.err;
  return false;
}

Sample::Sample(const std::string& revision, const SampleOptions& options) {
  (void)LaySample(root, tmp.Path(), revision, options);
}

ProgramResult Sample::Run(const std::vector<std::string>& args) const {
  return RunProgram(UpgradeBinary(), args, root);
}

std::size_t FirstHashed(const Bytes& users) {
  namespace nl = user_record::new_layout;
  for (std::size_t k = 0; k * nl::kSize < users.size(); ++k) {
    // Only the hash's first byte is tested; a hit at k = 1 returns 2.
    if (users[k * nl::kSize + nl::kPasswordHash] != 0) return k + 1;
  }
  ADD_FAILURE() << "no user has a password";
  return 1;
}

}  // namespace korvel::test
