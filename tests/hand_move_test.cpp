// A converted file that a run could not move into place ("UNABLE TO REPLACE X
// WITH X.new") is converted once, whoever puts it in place: the next run, or
// the operator by hand. Either way the next run ends as a run without the
// fault does, and --check says beforehand that it would go through.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/installation.h"
#include "support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The two names of the line "UNABLE TO REPLACE <target> WITH <new file>".
bool ReplaceLine(const std::string& out, std::string& target, std::string& newFile) {
  const std::string head = "UNABLE TO REPLACE ";
  const std::size_t at = out.find(head);
  if (at == std::string::npos) return false;
  const std::string line = out.substr(at + head.size(), out.find('\n', at) - at - head.size());
  const std::size_t with = line.find(" WITH ");
  if (with == std::string::npos) return false;
  target = line.substr(0, with);
  newFile = line.substr(with + 6);
  return true;
}

TEST(HandMove, AFileThatCouldNotBeReplacedIsConvertedOnceWhoeverMovesIt) {
  // The first rename of each of the stages that put their files in place
  // themselves: a last-read file, the themes, a scan file.
  for (const char* revision : {"1.10 A11", "1.12 A3", "1.12 A19"}) {
    for (const bool byHand : {false, true}) {
      SCOPED_TRACE(std::string(revision) + (byHand ? ", moved by hand" : ", left to the next run"));
      test::TempDir tmp;
      const std::string clean = tmp / "clean/";
      const std::string bbs = tmp / "bbs/";
      for (const std::string& root : {clean, bbs}) {
        ASSERT_TRUE(test::LaySample(root, tmp.Path(), revision, {"1", ""}));
      }
      ASSERT_EQ(test::RunProgram(test::UpgradeBinary(), {}, clean).status, 0);
      const test::ProgramResult failed =
          test::RunProgram(test::FaultyBinary(), {}, bbs, {"KORVEL_FAULT=n1:eacces"});
      ASSERT_EQ(failed.status, 2) << failed.out;
      std::string target, newFile;
      ASSERT_TRUE(ReplaceLine(failed.out, target, newFile)) << failed.out;
      ASSERT_TRUE(fs::exists(newFile)) << "the converted file stays beside the old one";
      if (byHand) fs::rename(newFile, target);
      const test::ProgramResult check = test::RunProgram(test::UpgradeBinary(), {"--check"}, bbs);
      EXPECT_EQ(check.status, 0) << check.out;
      const test::ProgramResult again = test::RunProgram(test::UpgradeBinary(), {}, bbs);
      ASSERT_EQ(again.status, 0) << again.out << again.err;
      EXPECT_FALSE(fs::exists(newFile));
      // The file is the one a run without the fault makes, converted once.
      const std::string relative = fs::relative(target, bbs).string();
      EXPECT_EQ(test::ReadFile(target), test::ReadFile(clean + relative)) << relative;
    }
  }
}

}  // namespace
}  // namespace korvel
