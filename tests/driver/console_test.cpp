// The console: causes on standard error never break a line of standard
// output, a pass has one outcome, and texts from the data are shown escaped.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "convert/causes.h"
#include "convert/console.h"
#include "support/record_file.h"
#include "support/test_util.h"

namespace korvel {
namespace {

// Both streams in the order they were written, standard error in brackets.
struct Interleaved {
  std::string both;
  Interleaved() {
    SetConsoleSink([this](std::string_view t) { both.append(t); });
    SetErrorSink([this](std::string_view t) { both += "[" + std::string(t) + "]"; });
  }
  ~Interleaved() {
    SetConsoleSink({});
    SetErrorSink({});
    SetProgressShown(false);
  }
};

TEST(Console, ACauseWaitsForTheEndOfTheOpenLine) {
  Interleaved out;
  SetProgressShown(true);
  BeginPass("Updating things : ");
  Progress(1, 400);
  ReportCause(CauseInWords("/d/a.dat", "early"));  // while the line is open
  Progress(2, 400);
  ReportProblem("ERROR READING A.DAT", CauseInWords("/d/a.dat", "Input/output error"));
  ReportProblem("UNABLE TO OPEN B.DAT", CauseInWords("/d/b.dat", "Permission denied"));
  Outcome("DONE");
  EXPECT_EQ(out.both,
            "Updating things : 0%\b\b  \b\bERROR READING A.DAT\n"
            "[korvel-upgrade: /d/a.dat: early\n][korvel-upgrade: /d/a.dat: Input/output error\n]"
            "UNABLE TO OPEN B.DAT\n[korvel-upgrade: /d/b.dat: Permission denied\n]");
}

TEST(Console, APassHasOneOutcome) {
  test::ConsoleCapture console;
  BeginPass("a : ");
  Outcome("DONE");
  BeginPass("b : ");
  ReportProblem("UNABLE TO OPEN B");
  Outcome("DONE");
  SayLine("next");
  EXPECT_EQ(console.Text(), "a : DONE\nb : UNABLE TO OPEN B\nnext\n");
}

TEST(Console, CausesNameTheFullPathAndTheSystemsReason) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.Path());
  RecordFile file("nothere.dat");
  const int code = file.OpenExisting(1, kModeRead);
  ASSERT_EQ(code, kFileNotFound);
  test::ConsoleCapture console;
  ReportCause(FileCause("nothere.dat", code));
  EXPECT_EQ(console.Errors(), "korvel-upgrade: " + dir.Path() + "nothere.dat: No such file or directory\n");
  // A code that the last errno does not give is told in the file layer's words.
  EXPECT_EQ(FileCause("x", kFileShortRead).reason, "the file ends before the record that was to be read");
  // Bytes from a record are shown escaped.
  console.Clear();
  ReportCause(CauseInWords("/d/\x1b[2Jx\n", "why"));
  EXPECT_EQ(console.Errors(), "korvel-upgrade: /d/\\x1b[2Jx\\x0a: why\n");
}

}  // namespace
}  // namespace korvel
