// The four "X.dat -> X.new" conversions of message bases, file bases, servers
// and events: the shared outcomes as one table, then each record layout built
// by hand from its field list and compared byte for byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "convert/conversions.h"
#include "driver/config.h"
#include "support/installation.h"
#include "support/seam_faults.h"
#include "support/test_util.h"

namespace korvel {
namespace {

using test::Bytes;

// An installation in a temporary directory that is the working directory for
// the test, with ConfigPrefix read as the driver reads it.
struct AreaFixture : ::testing::Test, test::InstalledDir {
  AreaFixture() : InstalledDir("1.12 A37") {}
  RunContext run{Config()};
  test::ConsoleCapture console;
};

// ---- Helpers that build an expected new record from an old one ----

void Copy(Bytes& to, std::size_t at, const Bytes& from, std::size_t offset, std::size_t count) {
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), count,
              to.begin() + static_cast<std::ptrdiff_t>(at));
}

// A text field as text: the length cut to the capacity (and to what the old
// record holds), that many characters, zeros behind.
void Text(Bytes& to, std::size_t at, std::size_t capacity, const Bytes& from, std::size_t offset) {
  // The third limit is what is left of the old record behind the length byte. For offset 464 in a
  // 495-byte record that is 30, so a length byte of 45 with a capacity of 40 yields 30. The offset
  // must lie inside the record, since otherwise the unsigned subtraction would wrap to a huge
  // count.
  const std::size_t n = std::min({std::size_t{from[offset]}, capacity, from.size() - offset - 1});
  to[at] = static_cast<Byte>(n);
  Copy(to, at + 1, from, offset + 1, n);
}

Bytes Concat(const Bytes& a, const Bytes& b, const Bytes& c = {}) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  r.insert(r.end(), c.begin(), c.end());
  return r;
}

Bytes Slice(const Bytes& file, std::size_t index, std::size_t size) {
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(index * size),
               file.begin() + static_cast<std::ptrdiff_t>((index + 1) * size));
}

// ---- The outcomes every one of the four conversions shares ----

struct Conversion {
  const char* name;
  std::function<bool(RunContext&)> run;
  const char* input;
  const char* output;
  std::size_t oldSize;
  std::size_t newSize;
  // The remainder must be shorter than one old record: 1300 is 2 * 640 + 20, and 383 is 2 * 128 +
  // 127, one byte short of a third server record.
  std::size_t fragmentFileSize;  // two whole records and a fragment
  std::string progress;
  std::string missing;
  std::string openFailed;
  std::string createFailed;
};

const Conversion kConversions[] = {
    {"mbases", ConvertMsgBases, "mbases.dat", "mbases.new", 640, 768, 1300,
     "Updating Message Base records to 1.12 : ", "No database found", "UNABLE TO OPEN MBASES.DAT",
     "UNABLE TO CREATE MBASES.NEW"},
    {"fbases", ConvertFileBases, "fbases.dat", "fbases.new", 495, 640, 1000,
     "Updating File Base records to 1.12 : ", "No database found", "UNABLE TO OPEN FBASES.DAT",
     "UNABLE TO CREATE FBASES.NEW"},
    {"servers", ConvertServers, "servers.dat", "servers.new", 128, 384, 383,
     "Updating Server records to 1.12 : ", "File not found", "UNABLE TO OPEN DATA FILE",
     "UNABLE TO CREATE SERVERS.NEW"},
    {"events", ConvertEvents, "event.dat", "event.new", 412, 640, 1000,
     "Updating Event records to 1.12 : ", "File not found", "UNABLE TO OPEN DATA FILE",
     "UNABLE TO CREATE EVENT.NEW"},
};

// Runs every setup against every conversion, 28 runs in all, within one installation. Each row
// puts the input or output into its state, runs the conversion, and checks return value, console
// text, output and input before the two paths are removed again.
TEST_F(AreaFixture, OutcomesOfTheFrame) {
  enum class Setup { Missing, Empty, Fragment, InputIsDirectory, InputDenied, OutputIsDirectory, DiskFull };
  struct Row {
    const char* what;
    Setup setup;
    bool result;
    bool outputExists;
  };
  const Row rows[] = {
      {"missing input", Setup::Missing, true, false},
      {"empty input", Setup::Empty, true, true},
      {"trailing fragment", Setup::Fragment, true, true},
      {"input is a directory", Setup::InputIsDirectory, false, false},
      {"input access denied", Setup::InputDenied, false, false},
      {"output cannot be created", Setup::OutputIsDirectory, false, false},
      {"disk full while writing", Setup::DiskFull, false, false},  // the partial file goes
  };
  for (const Conversion& c : kConversions) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(c.name) + ": " + row.what);
      const std::string input = data + c.input;
      const std::string output = data + c.output;
      std::string outcome = "Success";
      const Bytes old = test::PatternRecord(row.setup == Setup::Fragment ? c.fragmentFileSize : c.oldSize, 3);
      test::SeamFaults seam;
      switch (row.setup) {
        case Setup::Missing: outcome = c.missing; break;
        case Setup::Empty: test::WriteFile(input, Bytes{}); break;
        case Setup::Fragment: test::WriteFile(input, old); break;
        case Setup::InputIsDirectory:
          test::MakeDir(input);
          outcome = c.openFailed;
          break;
        case Setup::InputDenied:
          test::WriteFile(input, old);
          seam.Add(test::Fault(test::Call::Open, EACCES).On(c.input));
          outcome = c.openFailed;
          break;
        case Setup::OutputIsDirectory:
          test::WriteFile(input, old);
          test::MakeDir(output);
          outcome = c.createFailed;
          break;
        case Setup::DiskFull:
          test::WriteFile(input, old);
          // This fault names no path, so it is not tied to the output file. The conversion has to
          // report the write error and remove what it had created.
          seam.Add(test::Fault(test::Call::Write, ENOSPC));
          outcome = "ERROR WRITING " + std::string(c.output);
          // toupper is undefined for negative values other than EOF, which a plain char may hold,
          // hence the cast to unsigned char. The loop turns mbases.new into MBASES.NEW.
          for (char& ch : outcome) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          break;
      }
      // The capture lives as long as the fixture, so the text of the previous row has to go first.
      console.Clear();
      EXPECT_EQ(c.run(run), row.result);
      seam.Reset();
      EXPECT_EQ(console.Text(), c.progress + outcome + "\n");
      // In the directory row the output path exists because the test made it, so it must not count
      // as a file the conversion wrote.
      const bool outputIsFile = test::FileExists(output) && row.setup != Setup::OutputIsDirectory;
      EXPECT_EQ(outputIsFile, row.outputExists);
      if (row.setup == Setup::Empty) {
        EXPECT_EQ(test::ReadFile(output).size(), 0u);
      }
      if (row.setup == Setup::Fragment) {
        EXPECT_EQ(test::ReadFile(output).size(), 2 * c.newSize);
      }
      if (test::FileExists(input) && row.setup != Setup::InputIsDirectory) {
        EXPECT_EQ(test::ReadFile(input), row.setup == Setup::Empty ? Bytes{} : old) << "input untouched";
      }
      // Next row starts from an empty data directory.
      ::rmdir(input.c_str());
      ::rmdir(output.c_str());
      ::unlink(input.c_str());
      ::unlink(output.c_str());
    }
  }
}

// ---- Message bases ----

Bytes ExpectedMsgBase(const Bytes& o, std::uint32_t expectedTime) {
  // Whatever no line below writes must be zero in the new record: for this layout bytes 418 to 448
  // and 632 to 767, besides the space behind short texts.
  Bytes n(768, 0);
  Copy(n, 0, o, 554, 2);
  // The next old field starts at 41, so this one holds 40 characters, while the new one has room
  // for 60. A length byte above 40 therefore still counts, and draws in bytes of the next field.
  Text(n, 2, 60, o, 0);
  Text(n, 63, 13, o, 41);
  Text(n, 77, 60, o, 55);
  Text(n, 138, 40, o, 116);
  Text(n, 179, 80, o, 157);
  Copy(n, 260, o, 239, 3);
  Text(n, 263, 30, o, 242);
  Text(n, 294, 30, o, 273);
  Text(n, 325, 30, o, 304);
  // The order changes here: old offset 366 goes ahead of old offset 335, although both fields have
  // the same shape.
  Text(n, 356, 30, o, 366);
  Text(n, 387, 30, o, 335);
  Copy(n, 449, o, 428, 6);
  Text(n, 455, 50, o, 434);
  n[506] = o[485];
  n[507] = o[486];
  Put32(&n[508], Get16(&o[487]));
  n[512] = o[489];
  n[513] = o[490];
  Text(n, 514, 20, o, 491);
  Text(n, 535, 20, o, 512);
  Text(n, 556, 20, o, 533);
  Copy(n, 577, o, 556, 4);
  // The time is passed in as a finished number rather than worked out from o[560], so the
  // expectation does not repeat the conversion it checks.
  Put32(&n[581], expectedTime);
  Text(n, 585, 40, o, 564);
  Copy(n, 626, o, 605, 6);
  return n;
}

TEST_F(AreaFixture, MsgBaseRecordsGetTheNewLayout) {
  Bytes a = test::PatternRecord(640, 11);
  test::PutTextAt(a, 0, std::string(40, 'G'));  // a full Text0 arrives whole
  test::PutTextAt(a, 116, "general");
  test::PutTextAt(a, 157, data);
  test::PutTextAt(a, 335, "fourth text");
  test::PutTextAt(a, 366, "fifth");
  // Above 32767 the top bit of the 16-bit field is set, so a widening that treated it as signed
  // would show up here.
  Put16(&a[487], 40000);
  Put16(&a[554], 7);
  // A zero DOS time has month 0 and day 0. Counted back from 1 January 1980, month 0 is December
  // 1979 and day 0 of it is 30 November, which gives 312768000, 32 days before 315532800.
  Put32(&a[560], 0);
  Bytes b = test::PatternRecord(640, 97);
  b[0] = 52;  // damaged: runs on into the old bytes from offset 41
  b[41] = 200;  // cut to 13
  Put16(&b[487], 65535);
  // The upper half 0x0021 is a DOS date with year 0, month 1 and day 1, so this is midnight on 1
  // January 1980, or 315532800 in Unix time.
  Put32(&b[560], 0x00210000);
  test::WriteFile(data + "mbases.dat", Concat(a, b));

  ASSERT_TRUE(ConvertMsgBases(run));
  EXPECT_EQ(console.Text(), "Updating Message Base records to 1.12 : Success\n");
  const Bytes out = test::ReadFile(data + "mbases.new");
  ASSERT_EQ(out.size(), 2u * 768);
  const Bytes na = Slice(out, 0, 768), nb = Slice(out, 1, 768);
  EXPECT_EQ(na, ExpectedMsgBase(a, 312768000));
  EXPECT_EQ(nb, ExpectedMsgBase(b, 315532800));

  // The points that are easy to get wrong, spelled out.
  EXPECT_EQ(na[0], 7);
  EXPECT_EQ(na[1], 0);
  EXPECT_EQ(GetText(&na[387], 30), "fourth text");
  EXPECT_EQ(GetText(&na[356], 30), "fifth");
  EXPECT_EQ(Get32(&na[508]), 40000u);
  EXPECT_EQ(Get32(&nb[508]), 65535u);
  EXPECT_EQ(GetText(&na[2], 60), std::string(40, 'G'));
  // 52 is under the new capacity of 60, so it is kept although the old field held 40. The twelve
  // extra characters are old bytes 41 to 52, including the 200 stored at 41.
  EXPECT_EQ(nb[2], 52);
  EXPECT_TRUE(std::equal(nb.begin() + 3, nb.begin() + 3 + 52, b.begin() + 1));
  EXPECT_EQ(nb[63], 13);
  EXPECT_EQ(GetText(&na[138], 40), "general");
  EXPECT_TRUE(std::all_of(na.begin() + 138 + 8, na.begin() + 179, [](Byte x) { return x == 0; }));
}

// ---- File bases ----

Bytes ExpectedFileBase(const Bytes& o, std::uint32_t expectedTime) {
  Bytes n(640, 0);
  Copy(n, 0, o, 0, 2);
  Text(n, 2, 60, o, 2);
  Text(n, 63, 60, o, 43);
  Text(n, 124, 40, o, 104);
  Text(n, 165, 20, o, 145);
  Text(n, 186, 20, o, 166);
  // Six texts of 30 characters, each 31 bytes with its length byte, move up by 20: the first from
  // 187 to 207, the last from 342 to 362.
  for (int i = 0; i < 6; ++i) Text(n, 207 + 31 * i, 30, o, 187 + 31 * i);
  Text(n, 424, 80, o, 373);
  n[505] = o[454];
  Copy(n, 506, o, 455, 4);
  Put32(&n[510], expectedTime);
  n[514] = o[463];
  // This is the last field of the old record: its text runs from 465 to 494, so 30 characters can
  // be read although the new field holds 40.
  Text(n, 515, 40, o, 464);
  return n;
}

TEST_F(AreaFixture, FileBaseRecordsGetTheNewLayout) {
  Bytes a = test::PatternRecord(495, 5);
  test::PutTextAt(a, 104, "upload");
  test::PutTextAt(a, 464, "thirty-character description!!");
  Put32(&a[459], 0);
  Bytes b = test::PatternRecord(495, 170);
  b[2] = 58;  // damaged: runs on into the old bytes from offset 43
  b[464] = 45;  // damaged: only the 30 characters the old record holds
  Put32(&b[459], 0x00210000);
  test::WriteFile(data + "fbases.dat", Concat(a, b));

  ASSERT_TRUE(ConvertFileBases(run));
  EXPECT_EQ(console.Text(), "Updating File Base records to 1.12 : Success\n");
  const Bytes out = test::ReadFile(data + "fbases.new");
  ASSERT_EQ(out.size(), 2u * 640);
  const Bytes na = Slice(out, 0, 640), nb = Slice(out, 1, 640);
  EXPECT_EQ(na, ExpectedFileBase(a, 312768000));
  EXPECT_EQ(nb, ExpectedFileBase(b, 315532800));

  EXPECT_EQ(GetText(&na[124], 40), "upload");
  EXPECT_TRUE(std::all_of(na.begin() + 124 + 7, na.begin() + 165, [](Byte x) { return x == 0; }));
  EXPECT_EQ(GetText(&na[515], 40), "thirty-character description!!");
  EXPECT_EQ(nb[2], 58);
  EXPECT_TRUE(std::equal(nb.begin() + 3, nb.begin() + 3 + 58, b.begin() + 3));
  EXPECT_EQ(nb[515], 30);
  EXPECT_TRUE(std::equal(nb.begin() + 516, nb.begin() + 546, b.begin() + 465));
  EXPECT_EQ(nb[546], 0);
}

// ---- Servers ----

Bytes ExpectedServer(const Bytes& o, const std::string& webRoot) {
  Bytes n(384, 0);
  n[0] = o[0];
  Text(n, 1, 19, o, 1);
  Text(n, 21, 39, o, 21);
  Copy(n, 61, o, 61, 5);
  // The old text has six places, 67 to 72, before the next field at 73. A larger length byte runs
  // on into old bytes 73 and 74, up to the new capacity of 8.
  Text(n, 66, 8, o, 66);
  Copy(n, 75, o, 73, 8);
  // Entry i is the old offset of the byte that goes to 83 + i. The 13 entries are the offsets 81
  // to 93, each once, so nothing is lost: old 84 lands at 83, old 92 at 86 and old 81 at 87.
  const int order[] = {84, 85, 86, 92, 81, 82, 83, 87, 88, 89, 90, 91, 93};
  for (int i = 0; i < 13; ++i) n[83 + static_cast<std::size_t>(i)] = o[static_cast<std::size_t>(order[i])];
  n[96] = static_cast<Byte>(webRoot.size());
  std::copy(webRoot.begin(), webRoot.end(), n.begin() + 97);
  return n;
}

TEST_F(AreaFixture, ServerRecordsGetTheNewLayoutAndTheWebRoot) {
  Bytes a = test::PatternRecord(128, 40);
  test::PutTextAt(a, 66, "TELNET");  // the two extra places stay zero
  const Bytes b = test::PatternRecord(128, 211);
  test::WriteFile(data + "servers.dat", Concat(a, b));

  struct Case {
    std::string root;
    std::string webRoot;
  };
  // The suffix "webroot/" has 8 characters and the result is cut at 80. A root of 72 just fits,
  // one of 73 loses the final slash, and one of 80 leaves no room for the suffix.
  const std::string r72(72, 'r'), r73(73, 's'), r80(80, 't');
  const Case cases[] = {
      {"", "webroot/"},
      {"/bbs/", "/bbs/webroot/"},
      {r72, r72 + "webroot/"},
      {r73, r73 + "webroot"},
      {r80, r80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("RootPath of " + std::to_string(c.root.size()) + " characters");
    // The root reaches the conversion through the configuration, so korvel.dat is written and read
    // again before each run.
    test::WriteFile(dir / "korvel.dat", test::ConfigRecord("1.12 A37", c.root, data));
    ASSERT_EQ(ReadConfigPrefix(), ConfigReadResult::Ok);
    console.Clear();
    ASSERT_TRUE(ConvertServers(run));
    EXPECT_EQ(console.Text(), "Updating Server records to 1.12 : Success\n");
    // From the second case on, servers.new is still there from the case before, so the size check
    // also shows that it is replaced and not appended to.
    const Bytes out = test::ReadFile(data + "servers.new");
    ASSERT_EQ(out.size(), 2u * 384);
    EXPECT_EQ(Slice(out, 0, 384), ExpectedServer(a, c.webRoot));
    EXPECT_EQ(Slice(out, 1, 384), ExpectedServer(b, c.webRoot));
  }
  const Bytes out = test::ReadFile(data + "servers.new");
  EXPECT_EQ(GetText(&out[66], 8), "TELNET");
  EXPECT_EQ(out[73], 0);
  EXPECT_EQ(out[74], 0);
}

// ---- Events ----

Bytes ExpectedEvent(const Bytes& o, std::uint32_t number) {
  Bytes n(640, 0);
  // The number is the record's position in the file, counted from 1, and is not read from the old
  // record.
  Put32(&n[0], number);
  n[4] = o[0];
  Text(n, 6, 40, o, 1);
  Copy(n, 47, o, 42, 3);
  Copy(n, 50, o, 45, 7);
  Text(n, 57, 160, o, 52);
  Text(n, 218, 160, o, 213);
  // The same old text at 213 goes to two fields, here and at 218.
  Text(n, 379, 160, o, 213);
  n[540] = o[375];
  Copy(n, 547, o, 376, 5);
  return n;
}

TEST_F(AreaFixture, EventRecordsAreNumberedAndGetTheNewLayout) {
  Bytes a = test::PatternRecord(412, 2);
  test::PutTextAt(a, 1, "Nightly maintenance");
  test::PutTextAt(a, 213, "maint.sh --nightly");
  Bytes b = test::PatternRecord(412, 123);
  b[213] = 200;  // cut to 160
  const Bytes c = test::PatternRecord(412, 250);
  test::WriteFile(data + "event.dat", Concat(a, b, c));

  ASSERT_TRUE(ConvertEvents(run));
  EXPECT_EQ(console.Text(), "Updating Event records to 1.12 : Success\n");
  const Bytes out = test::ReadFile(data + "event.new");
  ASSERT_EQ(out.size(), 3u * 640);
  EXPECT_EQ(Slice(out, 0, 640), ExpectedEvent(a, 1));
  EXPECT_EQ(Slice(out, 1, 640), ExpectedEvent(b, 2));
  EXPECT_EQ(Slice(out, 2, 640), ExpectedEvent(c, 3));
  EXPECT_EQ(GetText(&out[218], 160), "maint.sh --nightly");
  EXPECT_EQ(GetText(&out[379], 160), "maint.sh --nightly");
  EXPECT_EQ(out[640 + 218], 160);
}

// ---- The sample tool writes these files in the layout of its revision ----

TEST(AreaSample, FilesHaveTheSizesOfTheirRevision) {
  struct Case {
    const char* revision;
    std::size_t mbases, fbases, servers, events;
  };
  const Case cases[] = {{"1.10 A11", 640, 495, 128, 412}, {"1.12 A37", 640, 495, 128, 412},
                        {"1.12 A39", 768, 640, 384, 640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    test::TempDir dir;
    ASSERT_TRUE(test::LaySample(dir.Path(), dir.Path(), c.revision, {"", ""}));  // at the tool's own scale
    const std::string data = dir / "data/";
    EXPECT_EQ(test::ReadFile(data + "mbases.dat").size(), 6 * c.mbases);
    EXPECT_EQ(test::ReadFile(data + "fbases.dat").size(), 4 * c.fbases);
    const std::size_t servers = test::ReadFile(data + "servers.dat").size();
    EXPECT_TRUE(servers == 3 * c.servers || servers == 4 * c.servers) << servers;
    const std::size_t events = test::ReadFile(data + "event.dat").size();
    // The count may vary from 4 to 6, but the size must be a whole number of records: 1648, 2060
    // or 2472 bytes at 412 each.
    EXPECT_TRUE(events % c.events == 0 && events >= 4 * c.events && events <= 6 * c.events) << events;
  }
}

}  // namespace
}  // namespace korvel
