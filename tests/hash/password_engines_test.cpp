// The password path on every SHA-512 engine: the keys HashPassword and a batch
// of the user conversions store are those an independent PBKDF2 derives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert/password_check.h"
#include "convert/passwords.h"
#include "hash/hash_test_support.h"
#include "hash/sha512.h"

namespace korvel {
namespace {

class PasswordEngines : public hash_test::EngineTest {};

TEST_P(PasswordEngines, HashPasswordMatchesAnIndependentPbkdf2) {
  for (const char* text : {"SECRET", ""}) {
    PasswordHash hash{};
    ASSERT_EQ(HashPassword(text, kPasswordIterations, hash), HashResult::Ok);
    test::ExpectHashOf(text, hash.data());
  }
}

// More passwords than two runs of lanes, on several threads, with records
// without a password between them: every stored key is the independent one.
TEST_P(PasswordEngines, BatchMatchesAnIndependentPbkdf2) {
  struct Threads {
    ~Threads() { SetPasswordHashThreads(0); }
  } restoreThreads;
  SetPasswordHashThreads(3);
  constexpr int kRecords = 2 * kSha512MaxChainLanes + 3;
  std::vector<PasswordHash> stored(kRecords, PasswordHash{});
  std::vector<std::string> texts;
  PasswordBatch batch;
  for (int i = 0; i < kRecords; ++i) {
    batch.NextRecord();
    texts.push_back(i % 5 == 3 ? "" : "Word" + std::to_string(i));
    if (texts.back().empty()) continue;
    Byte field[16] = {static_cast<Byte>(texts.back().size())};
    std::copy(texts.back().begin(), texts.back().end(), field + 1);
    ASSERT_EQ(batch.Add(field, 15, stored[i].data()), HashResult::Ok);
  }
  batch.Start();
  std::string error;
  ASSERT_EQ(batch.Finish(kRecords, error), static_cast<std::size_t>(kRecords)) << error;
  for (int i = 0; i < kRecords; ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    if (texts[i].empty()) {
      EXPECT_EQ(stored[i], PasswordHash{});
    } else {
      test::ExpectHashOf("WORD" + std::to_string(i), stored[i].data());
    }
  }
}

KORVEL_ALL_ENGINES(PasswordEngines);

}  // namespace
}  // namespace korvel
