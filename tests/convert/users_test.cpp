/*
 * The tests write a users.dat of 1536-byte records, run a conversion and check the users.new it
 * puts beside it, while users.dat itself stays unchanged. Layout tables in this code say where
 * each old field must arrive; passwords become salted SHA-512 hashes, dates become day numbers and
 * DOS times become seconds. ConvertUsers and ConvertPasswords go through the same tables of
 * outcomes, thread counts and file modes. The salt source, the hash registry and the thread count
 * are global, so tests that change them have to set them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>

#include "convert/conversions.h"
#include "convert/password_check.h"
#include "convert/passwords.h"
#include "driver/config.h"
#include "hash/hash_registry.h"
#include "hash/sha512.h"
#include "support/installation.h"
#include "support/seam_faults.h"
#include "support/sys.h"
#include "support/test_util.h"

namespace korvel {
namespace {

using test::Bytes;

// Old and new records have the same size, so file sizes alone cannot tell the layouts apart.
constexpr std::size_t kRecord = 1536;
constexpr const char* kProgress = "Updating User records to 1.12 : ";

// An installation at "1.12 A37" that is the working directory for the test.
struct UsersFixture : ::testing::Test, test::InstalledDir {
  UsersFixture() : InstalledDir("1.12 A37") {}
  std::string usersDat = data + "users.dat";
  std::string usersNew = data + "users.new";
  std::vector<test::Fault> faults;  // made through the seam while a conversion runs
  RunContext run{Config()};

  // The registry outlives the fixture and one test spoils its SHA-512 entry, so it is rebuilt both
  // before and after each test.
  void SetUp() override { InitHashRegistry(); }
  void TearDown() override { InitHashRegistry(); }

  // The extra bytes form a trailing fragment, so callers pass fewer than a whole record.
  void WriteUsers(const std::vector<Bytes>& records, std::size_t extraBytes = 0) {
    Bytes file;
    for (const Bytes& r : records) file.insert(file.end(), r.begin(), r.end());
    file.resize(file.size() + extraBytes, 0x5A);
    test::WriteFile(usersDat, file);
  }
  std::vector<Bytes> ReadNew() {
    const Bytes file = test::ReadFile(usersNew);
    EXPECT_EQ(file.size() % kRecord, 0u);
    std::vector<Bytes> records;
    // The loop bound leaves out a partial record at the end, so a file of the wrong size fails the
    // check above without reading past the buffer.
    for (std::size_t at = 0; at + kRecord <= file.size(); at += kRecord) {
      records.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                           file.begin() + static_cast<std::ptrdiff_t>(at + kRecord));
    }
    return records;
  }
};

// An old-layout record with a distinct value in every byte, its password set
// (empty for none).
Bytes OldUser(unsigned seed, std::string_view password) {
  Bytes r = test::PatternRecord(kRecord, seed);
  test::PutTextAt(r, 70, password);
  return r;
}

// Every text field with its length at the full capacity, so it moves as one
// run of bytes, and every other field of the old layout: old offset, new
// offset, bytes.
struct ByteRun {
  int from, to, size;
};
// The table leaves out the fields that are converted rather than moved: the password at 70, the
// dates at 923 and 933, and the DOS times at 1044 and 1048. New bytes that no run reaches must be
// zero unless a converted field lies there: the text from 972 fills 21 bytes at 1047, and the 25
// bytes up to the next field at 1093 stay zero.
constexpr ByteRun kRuns[] = {
    {0, 0, 4},       {4, 4, 4},       {8, 109, 31},     {39, 140, 31},    {86, 171, 31},
    {117, 202, 26},  {143, 228, 10},  {153, 238, 16},   {169, 254, 16},   {185, 270, 5},
    {190, 275, 61},  {251, 336, 610}, {861, 946, 31},   {892, 977, 21},   {913, 998, 10},
    {932, 1012, 1},  {942, 1017, 21}, {963, 1038, 5},   {968, 1043, 4},   {972, 1047, 21},
    {993, 1093, 51}, {1052, 1243, 36}, {1090, 1279, 2}, {1100, 1281, 8},  {1108, 1289, 20},
    {1128, 1388, 14}, {1146, 1402, 1}, {1148, 1403, 1}, {1149, 1404, 4},
};
// Text fields of the old layout: offset and capacity.
constexpr std::pair<int, int> kOldTexts[] = {{8, 30},   {39, 30},  {86, 30},  {117, 25}, {143, 9},
                                             {153, 15}, {169, 15}, {190, 60}, {861, 30}, {892, 20},
                                             {942, 20}, {963, 4},  {972, 20}, {993, 50}};

TEST_F(UsersFixture, EveryFieldReachesItsNewPlaceAndNothingElseDoes) {
  std::vector<Bytes> old;
  for (unsigned seed : {11u, 12u, 13u}) {
    Bytes r = OldUser(seed, seed == 12 ? "" : "Secret7");
    // The pattern would leave arbitrary length bytes, and a text is cut or padded by its length.
    // At full capacity all its bytes count, so the field can be compared as one plain copy.
    for (auto [at, capacity] : kOldTexts) r[static_cast<std::size_t>(at)] = static_cast<Byte>(capacity);
    // The run of 610 bytes at 251 is ten texts of 61 bytes, each with its own length byte.
    for (int i = 0; i < 10; ++i) r[static_cast<std::size_t>(251 + 61 * i)] = 60;
    test::PutTextAt(r, 923, "12/31/99");
    test::PutTextAt(r, 933, "02/29/00");
    Put32(&r[1044], 0x28210000);  // 2000-01-01 00:00:00
    Put32(&r[1048], 0x359FBF7D);  // 2006-12-31 23:59:58
    old.push_back(r);
  }
  WriteUsers(old);
  test::ConsoleCapture console;
  ASSERT_TRUE(ConvertUsers(run));
  EXPECT_EQ(console.Text(), std::string(kProgress) + "Success\n");

  const std::vector<Bytes> converted = ReadNew();
  ASSERT_EQ(converted.size(), old.size());
  for (std::size_t n = 0; n < old.size(); ++n) {
    SCOPED_TRACE("record " + std::to_string(n));
    const Bytes& got = converted[n];
    Bytes expected(kRecord, 0);
    for (const ByteRun& run : kRuns) {
      std::copy_n(old[n].begin() + run.from, run.size, expected.begin() + run.to);
    }
    // These are Julian day numbers. 1 January 2000 is 2451545, so the last day of 1999 is 2451544
    // and 29 February 2000, 59 days after New Year, is 2451604. The two-digit year 99 thus means
    // 1999 and 00 means 2000.
    Put32(&expected[1008], 2451544);
    Put32(&expected[1013], 2451604);
    // Seconds since 1970 with the DOS time read as UTC. The second value is two seconds before the
    // start of 2007.
    Put32(&expected[1235], 946684800);
    Put32(&expected[1239], 1167609598);
    if (n == 1) {
      // No password: PasswordHash stays 101 zero bytes.
    } else {
      // The salt is random, so the hash cannot be predicted. It is checked on its own against the
      // upper-case password and then copied into the expectation, so that the comparison below
      // covers the whole record.
      test::ExpectHashOf("SECRET7", &got[8]);
      std::copy_n(got.begin() + 8, 101, expected.begin() + 8);
    }
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(test::Contains(got, "Secret7") || test::Contains(got, "SECRET7"));
  }
  EXPECT_NE(Bytes(converted[0].begin() + 5, converted[0].begin() + 37),
            Bytes(converted[2].begin() + 5, converted[2].begin() + 37))
      << "two users with one password share a salt";
  EXPECT_TRUE(test::FileExists(usersDat));
}

TEST_F(UsersFixture, TextsAreCopiedAsTextIntoTheirCapacity) {
  struct Row {
    const char* field;
    int from, length, to, capacity, expectedLength;
  };
  // A length is limited by the capacity of the new field, not of the old one. Text972 with length
  // 255 is cut to 45, although its old field held 20 characters, so the 25 bytes behind that field
  // come along. Text8 keeps its capacity, and a length of 200 becomes 30.
  const Row rows[] = {
      {"short Text8", 8, 5, 109, 30, 5},
      {"empty Text8", 8, 0, 109, 30, 0},
      {"damaged Text8", 8, 200, 109, 30, 30},
      {"short Text963", 963, 2, 1038, 4, 2},
      {"damaged Text963", 963, 9, 1038, 4, 4},
      {"Texts251 element 9 damaged", 251 + 61 * 9, 61, 336 + 61 * 9, 60, 60},
      {"Text972 widened", 972, 20, 1047, 45, 20},
      {"Text972 damaged takes what follows", 972, 255, 1047, 45, 45},
      {"Text993 widened", 993, 50, 1093, 80, 50},
      {"Text993 damaged takes what follows", 993, 90, 1093, 80, 80},
  };
  std::vector<Bytes> old;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    Bytes r = OldUser(static_cast<unsigned>(i), "");
    r[static_cast<std::size_t>(rows[i].from)] = static_cast<Byte>(rows[i].length);
    old.push_back(r);
  }
  WriteUsers(old);
  test::ConsoleCapture console;
  ASSERT_TRUE(ConvertUsers(run));
  const std::vector<Bytes> converted = ReadNew();
  ASSERT_EQ(converted.size(), old.size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.field);
    const Bytes& got = converted[i];
    Bytes field(got.begin() + row.to, got.begin() + row.to + row.capacity + 1);
    // The bytes behind the text have to be zero, so nothing of the old field's remainder may reach
    // the new file.
    Bytes expected(static_cast<std::size_t>(row.capacity) + 1, 0);
    expected[0] = static_cast<Byte>(row.expectedLength);
    std::copy_n(old[i].begin() + row.from + 1, row.expectedLength, expected.begin() + 1);
    EXPECT_EQ(field, expected);
  }
}

TEST_F(UsersFixture, DatesBecomeDayNumbersAndDosTimesSeconds) {
  struct Row {
    const char* date;
    std::int32_t day;
    std::uint32_t dosTime;
    std::int32_t seconds;
  };
  // A date that does not parse or does not exist gives day 0. DOS times are not checked that way:
  // month 0 counts as December 1979 and day 0 as the day before its first, so zero becomes 30
  // November 1979, which is 32 days before the 315532800 of 1 January 1980.
  const Row rows[] = {
      {"01/01/70", 2440588, 0, 312768000},  // DOS time zero is 1980 with month and day 0
      {"12/31/99", 2451544, 0x28210000, 946684800},
      {"02/29/00", 2451604, 0x359FBF7D, 1167609598},
      {"", 0, 0x00210000, 315532800},  // 1980-01-01
      {"13/01/99", 0, 0, 312768000},
      {"01/32/99", 0, 0, 312768000},
      {"1x/01/99", 0, 0, 312768000},
      {"00/00/00", 0, 0, 312768000},
  };
  std::vector<Bytes> old;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    Bytes r = OldUser(static_cast<unsigned>(i), "");
    test::PutTextAt(r, 923, rows[i].date);
    // The second date and the second time take the rows in reverse order, so record 0 has 01/01/70
    // in one field and 00/00/00 in the other. A conversion that mixed up the two fields would
    // fail.
    test::PutTextAt(r, 933, rows[std::size(rows) - 1 - i].date);
    Put32(&r[1044], rows[i].dosTime);
    Put32(&r[1048], rows[std::size(rows) - 1 - i].dosTime);
    old.push_back(r);
  }
  WriteUsers(old);
  test::ConsoleCapture console;
  ASSERT_TRUE(ConvertUsers(run));
  const std::vector<Bytes> converted = ReadNew();
  ASSERT_EQ(converted.size(), old.size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const Row& mirrored = rows[std::size(rows) - 1 - i];
    SCOPED_TRACE(row.date);
    // The fields are signed 32-bit numbers, while Get32 returns an unsigned one.
    EXPECT_EQ(static_cast<std::int32_t>(Get32(&converted[i][1008])), row.day);
    EXPECT_EQ(static_cast<std::int32_t>(Get32(&converted[i][1013])), mirrored.day);
    EXPECT_EQ(static_cast<std::int32_t>(Get32(&converted[i][1235])), row.seconds);
    EXPECT_EQ(static_cast<std::int32_t>(Get32(&converted[i][1239])), mirrored.seconds);
  }
}

TEST_F(UsersFixture, PasswordIsHashedInUpperCase) {
  // With random salts the first two hashes would differ even for equal passwords. A fixed salt
  // leaves the letter case as the only possible difference.
  test::ScopedSaltSource sameSalt(test::SameBytesEveryCall);
  WriteUsers({OldUser(1, "secret"), OldUser(2, "SECRET"), OldUser(3, "s3cr\xE9t")});
  test::ConsoleCapture console;
  ASSERT_TRUE(ConvertUsers(run));
  const std::vector<Bytes> converted = ReadNew();
  ASSERT_EQ(converted.size(), 3u);
  test::ExpectHashOf("SECRET", &converted[0][8]);
  EXPECT_EQ(Bytes(converted[0].begin() + 8, converted[0].begin() + 109),
            Bytes(converted[1].begin() + 8, converted[1].begin() + 109))
      << "lower and upper case give one key for one salt";
  test::ExpectHashOf("S3CR\xE9T", &converted[2][8]);  // only a-z change
}

// Both conversions share their outcomes: the same texts, results and files.
using Conversion = bool (*)(RunContext&);
struct ConversionCase {
  const char* name;
  Conversion run;
  std::size_t passwordOffset;  // where the record holds password text
};
// The two conversions read different layouts: the password text is at 70 for the first and at 1412
// for the second.
const ConversionCase kConversions[] = {{"ConvertUsers", ConvertUsers, 70},
                                       {"ConvertPasswords", ConvertPasswords, 1412}};

// Reports success but delivers nothing except 255, a value that is not accepted in a salt. The
// conversion has to give up with an error instead of asking again forever.
ssize_t Only255(void* buffer, std::size_t length, unsigned int) {
  std::fill_n(static_cast<Byte*>(buffer), length, Byte{255});
  return static_cast<ssize_t>(length);
}
// Registered under id 7 and then spoilt, so that the lookup of SHA-512 fails.
HashDescriptor gRefused;

TEST_F(UsersFixture, OutcomesOfBothConversions) {
  using test::Call;
  // An arrangement that makes the conversion's calls of one kind fail.
  const auto Fails = [](test::Fault fault) { return [fault](UsersFixture& f) { f.faults.push_back(fault); }; };
  enum class Input { Missing, Directory, Empty, TwoUsersAndFragment };
  struct Row {
    const char* name;
    Input input;
    std::function<void(UsersFixture&)> arrange;  // runs just before the conversion
    const char* outcome;
    bool result;
    // The row with -2 skips both checks of users.new, because there the name is taken by the
    // directory that the arrangement made.
    int newRecords;  // -1: users.new must not exist (a failed conversion leaves none)
  };
  // A missing users.dat is no error and returns true without creating users.new, while one that
  // exists but cannot be opened returns false.
  const Row rows[] = {
      {"no users.dat", Input::Missing, nullptr, "No database found", true, -1},
      {"users.dat cannot be opened", Input::Directory, nullptr, "UNABLE TO OPEN USERS.DAT", false, -1},
      {"users.new cannot be created", Input::TwoUsersAndFragment,
       [](UsersFixture& f) { test::MakeDir(f.usersNew); }, "UNABLE TO CREATE USERS.NEW", false, -2},
      {"empty users.dat", Input::Empty, nullptr, "Success", true, 0},
      {"trailing fragment is never read", Input::TwoUsersAndFragment, nullptr, "Success", true, 2},
      {"disk full", Input::TwoUsersAndFragment, Fails({Call::Write, ENOSPC}), "ERROR WRITING USERS.NEW", false, -1},
      {"device takes no more", Input::TwoUsersAndFragment, Fails({Call::Write, 0}), "ERROR WRITING USERS.NEW", false,
       -1},
      {"flush fails", Input::TwoUsersAndFragment, Fails({Call::Fsync, EIO}), "ERROR WRITING USERS.NEW", false, -1},
      {"read fails", Input::TwoUsersAndFragment, Fails({Call::Read, EIO}), "ERROR READING USERS.DAT", false, -1},
      {"no random bytes for a salt", Input::TwoUsersAndFragment,
       [](UsersFixture&) { SaltRandomSource() = test::NoRandomness; },
       "UNABLE TO GET RANDOM BYTES FOR PASSWORD SALT", false, -1},
      {"random source stuck at 255", Input::TwoUsersAndFragment,
       [](UsersFixture&) { SaltRandomSource() = Only255; }, "UNABLE TO GET RANDOM BYTES FOR PASSWORD SALT",
       false, -1},
      {"no SHA-512 in the registry", Input::TwoUsersAndFragment,
       [](UsersFixture&) {
         // The descriptor is registered while its signature is still intact and spoilt afterwards.
         // It is passed by address, so the change reaches the entry the registry looks up.
         gRefused = Sha512Descriptor;
         RegisterHashDescriptor(7, &gRefused);
         gRefused.Signature = 0;  // the registry now refuses to hand it out
       },
       "SHA512 HASH NOT AVAILABLE", false, -1},
  };
  for (const ConversionCase& conversion : kConversions) {
    for (const Row& row : rows) {
      // The row before may have left a file or a directory under either name. Of each pair of
      // calls below, the one that does not fit simply fails, and its result is ignored.
      SCOPED_TRACE(std::string(conversion.name) + ": " + row.name);
      ::unlink(usersNew.c_str());
      ::rmdir(usersNew.c_str());
      ::unlink(usersDat.c_str());
      ::rmdir(usersDat.c_str());
      switch (row.input) {
        case Input::Missing:
          break;
        case Input::Directory:
          test::MakeDir(usersDat);
          break;
        case Input::Empty:
          WriteUsers({});
          break;
        case Input::TwoUsersAndFragment: {
          // One user has a password and the other has none, so every run over this input needs
          // both a salt and SHA-512. Without a password the rows that take these away could not
          // fail.
          Bytes first = test::PatternRecord(kRecord, 1);
          Bytes second = test::PatternRecord(kRecord, 2);
          test::PutTextAt(first, conversion.passwordOffset, "secret");
          test::PutTextAt(second, conversion.passwordOffset, "");
          WriteUsers({first, second}, 700);
          break;
        }
      }
      const test::Bytes before = row.input == Input::TwoUsersAndFragment ? test::ReadFile(usersDat) : Bytes{};
      bool result;
      test::ConsoleCapture console;
      {
        faults.clear();
        // Installs the source that is already in use, just to have it put back at the end of the
        // block. The arrangements can then assign another source freely.
        test::ScopedSaltSource restoreSalt(SaltRandomSource());
        // Has to come before the seam is made: the arrangement fills the list of faults that the
        // seam is built from, and its own file operations must not be hit by them.
        if (row.arrange) row.arrange(*this);
        const test::SeamFaults seam(faults);
        result = conversion.run(run);
      }
      // Undoes the row that spoils SHA-512, so that later rows and the second conversion find it
      // again.
      InitHashRegistry();
      EXPECT_EQ(result, row.result);
      EXPECT_EQ(console.Text(), std::string(kProgress) + row.outcome + "\n");
      if (row.newRecords == -1) {
        EXPECT_FALSE(test::FileExists(usersNew));
      } else if (row.newRecords >= 0) {
        EXPECT_EQ(test::ReadFile(usersNew).size(), kRecord * static_cast<std::size_t>(row.newRecords));
      }
      if (row.input == Input::TwoUsersAndFragment) {
        EXPECT_EQ(test::ReadFile(usersDat), before) << "users.dat is never changed";
        if (test::FileExists(usersNew) && row.newRecords >= 0) {
          EXPECT_FALSE(test::Contains(test::ReadFile(usersNew), "secret"));
        }
      }
    }
  }
}

// A salt source whose bytes run on from call to call (every salt differs), and
// that fails from a chosen call on.
struct CountingSource {
  // Counts the bytes handed out so far, so each request continues the sequence where the last one
  // ended.
  std::size_t next = 0;
  int calls = 0;
  int failFrom = -1;  // -1: never fails
} gCounting;

ssize_t CountingSalts(void* buffer, std::size_t length, unsigned int /*flags*/) {
  // Checked before the count goes up, so calls holds successful requests only. With failFrom 1 the
  // first request is served, the second fails, and calls stays at 1.
  if (gCounting.failFrom >= 0 && gCounting.calls >= gCounting.failFrom) {
    errno = EIO;
    return -1;
  }
  ++gCounting.calls;
  auto* b = static_cast<Byte*>(buffer);
  // The remainder is at most 250, so no byte is the rejected 255 and each one is used. Since 251
  // is prime, the sequence repeats only after 251 bytes, and the 46 salts of the test below start
  // at different points in it.
  for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<Byte>((gCounting.next++ * 7) % 251);
  return static_cast<ssize_t>(length);
}

// The hashing runs on worker threads, two batches of records at a time; whatever
// the number of threads, the new file and the console are those of one thread,
// with the salts drawn in record order, one request to the source a batch; a
// request that fails for the second batch ends the run as on one thread, and
// no partial new file stays.
TEST_F(UsersFixture, AnyNumberOfThreadsGivesTheBytesOfOne) {
  // 1300 records make batches of 512, 512 and 276.
  constexpr int kUsers = 1300;  // more than two batches of 512
  constexpr int kBatches = 3;
  std::vector<int> withPassword;
  for (int i = 0; i < kUsers; ++i) {
    // Passwords are sparse except for records 508 to 517, which lie across the boundary between
    // the first two batches at 512. All three batches hold some, so each of them has to ask for
    // salts.
    if (i % 37 == 0 || (i >= 508 && i < 518)) withPassword.push_back(i);
  }
  // The thread count is global. A destructor resets it even when a failing ASSERT returns early.
  struct Threads {
    ~Threads() { SetPasswordHashThreads(0); }
  } restoreThreads;
  test::ScopedSaltSource counting(CountingSalts);
  for (const ConversionCase& conversion : kConversions) {
    std::vector<Bytes> records;
    for (int i = 0; i < kUsers; ++i) {
      Bytes r = test::PatternRecord(kRecord, static_cast<unsigned>(i));
      const bool has = std::find(withPassword.begin(), withPassword.end(), i) != withPassword.end();
      // Mixed-case texts that end in the record number, such as "secret37" and "Word514", so a
      // hash that ends up in the wrong record does not verify.
      test::PutTextAt(r, conversion.passwordOffset, has ? (i % 2 ? "secret" : "Word") + std::to_string(i) : "");
      records.push_back(r);
    }
    WriteUsers(records);
    for (const int failFrom : {-1, 1}) {
      Bytes serial;
      std::string serialConsole;
      // One thread has to come first, because its output is the reference for the other two runs.
      for (const int threads : {1, 3, 0}) {
        SCOPED_TRACE(std::string(conversion.name) + ", threads " + std::to_string(threads) +
                     (failFrom < 0 ? "" : ", failing salt"));
        SetPasswordHashThreads(threads);
        // Starts the byte sequence again for each run. Otherwise the salts would differ and the
        // files could not be equal.
        gCounting = CountingSource{};
        gCounting.failFrom = failFrom;
        test::ConsoleCapture console;
        EXPECT_EQ(conversion.run(run), failFrom < 0);
        // In the failing runs failFrom is 1, so exactly the first batch was served before the run
        // ended.
        EXPECT_EQ(gCounting.calls, failFrom < 0 ? kBatches : failFrom) << "one request a batch";
        if (failFrom >= 0) {
          EXPECT_EQ(console.Text(), std::string(kProgress) + "UNABLE TO GET RANDOM BYTES FOR PASSWORD SALT\n");
          EXPECT_FALSE(test::FileExists(usersNew));
          continue;
        }
        const Bytes out = test::ReadFile(usersNew);
        if (threads == 1) {
          serial = out;
          serialConsole = console.Text();
          EXPECT_EQ(serialConsole, std::string(kProgress) + "Success\n");
          ASSERT_EQ(out.size(), kUsers * kRecord);
          // The source's bytes, none of them 255, make the salts in record order.
          for (std::size_t k = 0; k < withPassword.size(); ++k) {
            // The hash field starts at 8 in the record and the salt 5 bytes into it.
            const Byte* salt = &out[static_cast<std::size_t>(withPassword[k]) * kRecord + 8 + 5];
            for (std::size_t b = 0; b < 32; ++b) {
              // Password k takes bytes 32 * k to 32 * k + 31 of the sequence, counting only
              // records that have a password. The salt of password 1 therefore starts with 32 * 7
              // = 224.
              ASSERT_EQ(salt[b], static_cast<Byte>(((k * 32 + b) * 7) % 251)) << "salt of password " << k;
            }
          }
          // A hash from each batch, checked against an independent derivation.
          for (const int i : {withPassword[1], withPassword[20], withPassword.back()}) {
            std::string text = (i % 2 ? "SECRET" : "WORD") + std::to_string(i);
            test::ExpectHashOf(text, &out[static_cast<std::size_t>(i) * kRecord + 8]);
          }
        } else {
          EXPECT_EQ(console.Text(), serialConsole);
          // Compared as a bool, because a failing EXPECT_EQ would try to print two files of almost
          // 2 MB.
          EXPECT_TRUE(out == serial) << "users.new differs from the run on one thread";
        }
      }
    }
  }
}

TEST_F(UsersFixture, NewFileIsNoMoreReadableThanTheOldOne) {
  // Under this mask a file created with the usual 0666 would get 0644 and be readable by everyone,
  // so a mode that is not carried over shows up in both cases below.
  const mode_t savedMask = ::umask(022);
  for (const ConversionCase& conversion : kConversions) {
    for (mode_t mode : {mode_t{0600}, mode_t{0640}}) {
      SCOPED_TRACE(std::string(conversion.name) + " mode " + std::to_string(mode));
      ::unlink(usersNew.c_str());
      WriteUsers({test::PatternRecord(kRecord, 3)});
      ASSERT_EQ(::chmod(usersDat.c_str(), mode), 0);
      test::ConsoleCapture console;
      ASSERT_TRUE(conversion.run(run));
      struct stat st {};
      ASSERT_EQ(::stat(usersNew.c_str(), &st), 0);
      // Requires the same permission bits, not just no wider ones, so the group's read access in
      // 0640 has to be kept as well.
      EXPECT_EQ(st.st_mode & 0777, mode);
    }
  }
  ::umask(savedMask);
}

}  // namespace
}  // namespace korvel
