/*
 * Checks the 101-byte password hash and the conversion that stores it in user records.
 * HashPassword draws a salt through a replaceable source and derives a key, which the tests
 * compare with one computed by OpenSSL. ConvertPasswords reads users.dat, hashes the upper-cased
 * text of each password field, writes the hash at offset 8 of the record, clears the field and
 * leaves the result in users.new. The salt source and the hash registry are shared by the whole
 * process, so the tests restore them after changing them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "convert/conversions.h"
#include "convert/password_check.h"
#include "convert/passwords.h"
#include "driver/config.h"
#include "hash/hash_registry.h"
#include "hash/sha512.h"
#include "support/installation.h"
#include "support/test_util.h"

namespace korvel {
namespace {

using test::Bytes;

constexpr std::size_t kRecord = 1536;

// The registry is set up again on both sides of a test, because one test registers a spoilt
// SHA-512 that would make hashing fail in those after it.
struct PasswordsFixture : ::testing::Test {
  void SetUp() override { InitHashRegistry(); }
  void TearDown() override { InitHashRegistry(); }
};

TEST_F(PasswordsFixture, KeyMatchesAnIndependentPbkdf2) {
  const std::string longest(255, 'K');
  struct Row {
    std::string text;
    std::int32_t iterations;
    std::string hashed;  // the characters that take part
  };
  // The rows cover the empty text, bytes such as 0 that must not end the text, and the cut at 255
  // characters: the 259 characters of the last row give the same key input as the 255 of the row
  // before it.
  const Row rows[] = {
      {"", 1000, ""},
      {"A", 1, "A"},
      {"SECRET", 1000, "SECRET"},
      {"FIFTEEN CHARS!!", 2, "FIFTEEN CHARS!!"},
      {std::string("\x00\xFF\x80", 3), 3, std::string("\x00\xFF\x80", 3)},
      {longest, 1, longest},
      {longest + "TAIL", 1, longest},  // a string[255] holds no more
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 20) + " x" + std::to_string(row.iterations));
    PasswordHash hash{};
    ASSERT_EQ(HashPassword(row.text, row.iterations, hash), HashResult::Ok);
    test::ExpectHashOf(row.hashed, hash.data(), row.iterations);
  }
}

TEST_F(PasswordsFixture, EverySaltIsFreshAndNeverHolds255) {
  PasswordHash first{};
  PasswordHash second{};
  ASSERT_EQ(HashPassword("SAME", kPasswordIterations, first), HashResult::Ok);
  ASSERT_EQ(HashPassword("SAME", kPasswordIterations, second), HashResult::Ok);
  EXPECT_NE(Bytes(first.begin() + 5, first.begin() + 37), Bytes(second.begin() + 5, second.begin() + 37));
  EXPECT_NE(Bytes(first.begin() + 37, first.end()), Bytes(second.begin() + 37, second.end()));

  // 6400 salt bytes: drawn without the rejection, about 25 of them would be 255.
  int seen[256] = {};
  // 200 salts of 32 bytes make the 6400, and with 256 equally likely values each would come up 25
  // times on average.
  for (int i = 0; i < 200; ++i) {
    Byte salt[32];
    ASSERT_TRUE(DrawSalt(salt));
    for (Byte b : salt) ++seen[b];
  }
  EXPECT_EQ(seen[255], 0);
  // The neighbours must still occur: rejection drops 255 alone and does not narrow the range. At
  // about 25 expected hits, missing one by chance is practically impossible.
  EXPECT_GT(seen[254], 0);
  EXPECT_GT(seen[0], 0);
}

// A scripted source: the byte stream n = 0, 1, 2, ... holds 255 at every even n
// and n / 2 at every odd n, and the script decides how each call delivers it.
struct Script {
  int calls = 0;
  // The position carries over from call to call, so a byte that the caller loses or asks for twice
  // shifts the salt and shows up in the comparison.
  std::size_t streamAt = 0;
  enum Mode { Whole, OneByteAtATime, InterruptedFirst, AlwaysInterrupted, Only255, Nothing } mode = Whole;
} gScript;

ssize_t ScriptedSource(void* buffer, std::size_t length, unsigned int /*flags*/) {
  ++gScript.calls;
  switch (gScript.mode) {
    case Script::InterruptedFirst:
      // Only the first call leaves the switch here and reports EINTR; later calls deliver like
      // Whole.
      if (gScript.calls == 1) break;
      [[fallthrough]];
    case Script::Whole:
    case Script::OneByteAtATime: {
      // A return value below the requested length is a valid short delivery, and the caller has to
      // ask again for the rest.
      const std::size_t n = gScript.mode == Script::OneByteAtATime ? 1 : length;
      auto* b = static_cast<Byte*>(buffer);
      for (std::size_t i = 0; i < n; ++i, ++gScript.streamAt) {
        // The stream runs 255, 0, 255, 1, 255, 2 and so on. With each 255 rejected, positions 1,
        // 3, ... 63 supply the salt bytes 0 to 31.
        b[i] = gScript.streamAt % 2 == 0 ? Byte{255} : static_cast<Byte>(gScript.streamAt / 2);
      }
      return static_cast<ssize_t>(n);
    }
    case Script::Only255:
      std::fill_n(static_cast<Byte*>(buffer), length, Byte{255});
      return static_cast<ssize_t>(length);
    case Script::Nothing:
      return 0;
    case Script::AlwaysInterrupted:
      break;
  }
  errno = EINTR;
  return -1;
}

TEST_F(PasswordsFixture, SaltComesFromTheSourceInOrderWithout255) {
  Bytes inOrder(32);
  for (int i = 0; i < 32; ++i) inOrder[static_cast<std::size_t>(i)] = static_cast<Byte>(i);
  struct Row {
    const char* name;
    Script::Mode mode;
    HashResult result;
  };
  const Row rows[] = {
      {"whole requests", Script::Whole, HashResult::Ok},
      {"one byte per call", Script::OneByteAtATime, HashResult::Ok},
      {"interrupted once", Script::InterruptedFirst, HashResult::Ok},
      {"interrupted for ever", Script::AlwaysInterrupted, HashResult::NoRandomBytes},
      {"only 255", Script::Only255, HashResult::NoRandomBytes},
      {"delivers nothing", Script::Nothing, HashResult::NoRandomBytes},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Call count and stream position are global, so each row starts from a new script; otherwise
    // the salt would not begin at 0.
    gScript = Script{};
    gScript.mode = row.mode;
    test::ScopedSaltSource source(ScriptedSource);
    PasswordHash hash;
    // The filler is neither zero nor a valid hash, so a failing call that clears or partly fills
    // the result is noticed.
    hash.fill(0xAA);
    const PasswordHash untouched = hash;
    ASSERT_EQ(HashPassword("SECRET", 1, hash), row.result);
    if (row.result == HashResult::Ok) {
      EXPECT_EQ(Bytes(hash.begin() + 5, hash.begin() + 37), inOrder);
      test::ExpectHashOf("SECRET", hash.data(), 1);
    } else {
      EXPECT_EQ(hash, untouched) << "nothing is stored without its key";
    }
  }
  test::ScopedSaltSource source(test::NoRandomness);
  PasswordHash hash{};
  EXPECT_EQ(HashPassword("SECRET", 1, hash), HashResult::NoRandomBytes);
  EXPECT_EQ(hash, PasswordHash{});
}

TEST_F(PasswordsFixture, WithoutSha512NothingIsStored) {
  // Static storage keeps the descriptor alive while the registry may still refer to it, which is
  // until TearDown sets the registry up again.
  static HashDescriptor spoilt;
  spoilt = Sha512Descriptor;
  RegisterHashDescriptor(7, &spoilt);
  // The id is changed after the registration, so the entry under 7 no longer carries its own
  // number, and HashPassword has to refuse it.
  spoilt.AlgorithmId = 6;
  PasswordHash hash{};
  EXPECT_EQ(HashPassword("SECRET", 1, hash), HashResult::NoHashAlgorithm);
  EXPECT_EQ(hash, PasswordHash{});
}

// An installation at "1.12 A39" whose users.dat has the new layout.
struct ConvertPasswordsFixture : PasswordsFixture, test::InstalledDir {
  ConvertPasswordsFixture() : InstalledDir("1.12 A39") {}
  std::string usersDat = data + "users.dat";
  std::string usersNew = data + "users.new";
  RunContext run{Config()};
};

TEST_F(ConvertPasswordsFixture, TextBecomesAHashAndEveryOtherByteStays) {
  struct Row {
    const char* name;
    // A length of 0 or 200 is set over the filler and leaves 15 pattern bytes behind it. With 0
    // these count as no text; 200 exceeds the field, so all 15 are used.
    int length;  // of the Password field, -1 for the text below
    const char* text;
    const char* hashedAs;  // nullptr: the record is copied unchanged; "": the 15 bytes upper-cased
  };
  const Row rows[] = {
      {"no text, whatever the hash holds", 0, "", nullptr},
      {"lower case", -1, "secret", "SECRET"},
      {"upper case", -1, "SECRET", "SECRET"},
      {"full field", -1, "Fifteen chars!!", "FIFTEEN CHARS!!"},
      {"damaged length takes the whole field", 200, "", ""},
  };
  // With one salt for every user, equal texts give equal hashes, which the comparison of records 1
  // and 2 below relies on.
  test::ScopedSaltSource sameSalt(test::SameBytesEveryCall);
  Bytes file;
  std::vector<Bytes> old;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    Bytes r = test::PatternRecord(kRecord, static_cast<unsigned>(i) * 10);
    if (rows[i].length >= 0) {
      r[1412] = static_cast<Byte>(rows[i].length);
    } else {
      test::PutTextAt(r, 1412, rows[i].text);
    }
    old.push_back(r);
    file.insert(file.end(), r.begin(), r.end());
  }
  test::WriteFile(usersDat, file);
  test::ConsoleCapture console;
  ASSERT_TRUE(ConvertPasswords(run));
  EXPECT_EQ(console.Text(), "Updating User records to 1.12 : Success\n");

  const Bytes out = test::ReadFile(usersNew);
  ASSERT_EQ(out.size(), file.size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const Bytes got(out.begin() + static_cast<std::ptrdiff_t>(i * kRecord),
                    out.begin() + static_cast<std::ptrdiff_t>((i + 1) * kRecord));
    Bytes expected = old[i];
    if (row.hashedAs != nullptr) {
      std::string hashedAs = row.hashedAs;
      if (hashedAs.empty()) {
        for (std::size_t at = 1413; at < 1428; ++at) {
          const char c = static_cast<char>(old[i][at]);
          // Only a to z are changed; pattern bytes outside that range go into the hash as they
          // are.
          hashedAs += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
      }
      test::ExpectHashOf(hashedAs, &got[8]);
      // The hash has just been verified on its own, so it is copied into the expected record.
      // Along with the 16 zeroed bytes, length and text, the comparison then proves that no other
      // byte moved.
      std::copy_n(got.begin() + 8, 101, expected.begin() + 8);
      std::fill_n(expected.begin() + 1412, 16, Byte{0});
    }
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(Bytes(out.begin() + kRecord + 8, out.begin() + kRecord + 109),
            Bytes(out.begin() + 2 * kRecord + 8, out.begin() + 2 * kRecord + 109))
      << "lower and upper case give one key for one salt";

  // A second run over its own output changes nothing.
  test::WriteFile(usersDat, out);
  // The first run set the length byte at 1412 to 0, so each record now counts as having no text
  // and is copied with its hash intact.
  ASSERT_TRUE(ConvertPasswords(run));
  EXPECT_EQ(test::ReadFile(usersNew), out);
}

TEST_F(ConvertPasswordsFixture, TwoUsersWithOnePasswordGetTwoSalts) {
  Bytes file;
  for (unsigned seed : {1u, 2u}) {
    Bytes r = test::PatternRecord(kRecord, seed);
    test::PutTextAt(r, 1412, "same");
    file.insert(file.end(), r.begin(), r.end());
  }
  test::WriteFile(usersDat, file);
  test::ConsoleCapture console;
  ASSERT_TRUE(ConvertPasswords(run));
  const Bytes out = test::ReadFile(usersNew);
  ASSERT_EQ(out.size(), 2 * kRecord);
  test::ExpectHashOf("SAME", &out[8]);
  test::ExpectHashOf("SAME", &out[kRecord + 8]);
  // The salt starts 5 bytes into the hash, after kind and iterations, so it takes up bytes 13 to
  // 44 of the record. The default source is in use here, so the two must differ.
  EXPECT_NE(Bytes(out.begin() + 13, out.begin() + 45),
            Bytes(out.begin() + kRecord + 13, out.begin() + kRecord + 45));
}

}  // namespace
}  // namespace korvel
