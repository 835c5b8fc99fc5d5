// The lane engines against OpenSSL: digests of several messages side by side and
// PBKDF2 derivations one to a lane, for every engine (eight lanes, or sixteen in
// two sets whose rounds are interleaved; four; one lane),
// with fewer messages than lanes, with more, and with lanes that finish at
// different times.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "hash/hash_registry.h"
#include "hash/hash_test_support.h"
#include "hash/sha512.h"

namespace korvel {
namespace {

using hash_test::Bytes;
using hash_test::RandomBytes;
using hash_test::ToHex;

Bytes OpenSslDigest(const Bytes& m) {
  Bytes d(64);
  SHA512(m.data(), m.size(), d.data());
  return d;
}

Bytes OpenSslPbkdf2(const Bytes& pw, const Bytes& salt, int iterations, std::size_t outLen) {
  Bytes out(outLen);
  static const std::uint8_t none = 0;
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw.empty() ? &none : pw.data()),
                              static_cast<int>(pw.size()), salt.empty() ? &none : salt.data(),
                              static_cast<int>(salt.size()), iterations, EVP_sha512(),
                              static_cast<int>(outLen), out.data()),
            1);
  return out;
}

class Sha512Lanes : public hash_test::EngineTest {};

TEST_P(Sha512Lanes, LaneCountFollowsTheEngine) {
  const int expected = GetParam() == Sha512Engine::Avx512 ? 8 : GetParam() == Sha512Engine::Avx2 ? 4 : 1;
  EXPECT_EQ(Sha512LaneCount(), expected);
}

// Every count of messages from one up to three times the lanes and a few more,
// each message of its own length, so lanes finish after different numbers of
// blocks and take the next message while the others go on.
TEST_P(Sha512Lanes, DigestManyMatchesOpenSslForEveryCountAndMixOfLengths) {
  std::mt19937_64 rng(7);
  const int lanes = Sha512LaneCount();
  // Lengths around the padding edges and several blocks long.
  const std::size_t edges[] = {0, 1, 111, 112, 127, 128, 129, 239, 240, 255, 256, 1000, 2047};
  for (int count = 1; count <= 3 * lanes + 3; ++count) {
    SCOPED_TRACE("messages: " + std::to_string(count));
    std::vector<Bytes> messages;
    for (int i = 0; i < count; ++i) {
      const std::size_t n = i % 2 == 0 ? edges[(static_cast<std::size_t>(i) * 5 + count) % std::size(edges)]
                                       : static_cast<std::size_t>(rng() % 900);
      messages.push_back(RandomBytes(rng, n));
    }
    std::vector<Bytes> digests(messages.size(), Bytes(64, 0xEE));
    std::vector<Sha512Message> jobs;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      jobs.push_back({messages[i].data(), messages[i].size(), digests[i].data()});
    }
    Sha512DigestMany(jobs.data(), jobs.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(ToHex(digests[i]), ToHex(OpenSslDigest(messages[i])))
          << "message " << i << " of " << messages[i].size() << " bytes";
    }
  }
  Sha512DigestMany(nullptr, 0);  // nothing to do
}

// A compression of `lanes` lanes gives each of them the single-message result,
// whatever the lanes above it hold.
TEST_P(Sha512Lanes, CompressLanesMatchesOneBlockAtATime) {
  std::mt19937_64 rng(11);
  for (int lanes = 1; lanes <= Sha512LaneCount(); ++lanes) {
    SCOPED_TRACE("lanes: " + std::to_string(lanes));
    Sha512LaneState state{};
    Sha512LaneBlock block{};
    for (int j = 0; j < 8; ++j) {
      for (int l = 0; l < kSha512MaxLanes; ++l) state.H[j][l] = rng();
    }
    for (int t = 0; t < 16; ++t) {
      for (int l = 0; l < kSha512MaxLanes; ++l) block.W[t][l] = rng();
    }
    const Sha512LaneState before = state;
    Sha512CompressLanes(state, block, lanes);
    for (int l = 0; l < lanes; ++l) {
      // The same block through the ordinary interface: a context holding lane
      // l's state, fed the block's bytes.
      HashContext ctx;
      Sha512Init(ctx);
      for (int j = 0; j < 8; ++j) ctx.Sha512.State[j] = before.H[j][l];
      std::uint8_t bytes[128];
      for (int t = 0; t < 16; ++t) {
        for (int b = 0; b < 8; ++b) bytes[8 * t + b] = static_cast<std::uint8_t>(block.W[t][l] >> (56 - 8 * b));
      }
      Sha512Update(ctx, bytes, 128);
      for (int j = 0; j < 8; ++j) EXPECT_EQ(state.H[j][l], ctx.Sha512.State[j]) << "lane " << l << " word " << j;
    }
  }
}

// The chain in two sets of lanes, for counts that leave the second set empty,
// partly filled and full: every lane as the one-lane chain makes it from the
// same keyed states, U and T.
TEST_P(Sha512Lanes, HmacChainLanePairsMatchesOneLaneAtATime) {
  std::mt19937_64 rng(19);
  EXPECT_EQ(Sha512ChainLaneCount(), GetParam() == Sha512Engine::Avx512 ? 2 * Sha512LaneCount() : Sha512LaneCount());
  for (const int lanes : {1, 3, 4, 8, 9, 12, kSha512MaxChainLanes}) {
    if (lanes > Sha512ChainLaneCount()) continue;
    SCOPED_TRACE("lanes: " + std::to_string(lanes));
    Sha512LaneState inner[2], outer[2], u[2], t[2];
    for (Sha512LaneState* s : {inner, outer, u, t}) {
      for (int set = 0; set < 2; ++set) {
        for (auto& row : s[set].H) {
          for (auto& word : row) word = rng();
        }
      }
    }
    Sha512LaneState wantU[2] = {u[0], u[1]}, wantT[2] = {t[0], t[1]};
    constexpr std::int32_t kRounds = 5;
    for (int l = 0; l < lanes; ++l) {
      // Lane l alone, moved to lane 0 of states of its own.
      const int set = l / kSha512MaxLanes, at = l % kSha512MaxLanes;
      Sha512LaneState one[4] = {};
      for (int j = 0; j < 8; ++j) {
        one[0].H[j][0] = inner[set].H[j][at];
        one[1].H[j][0] = outer[set].H[j][at];
        one[2].H[j][0] = u[set].H[j][at];
        one[3].H[j][0] = t[set].H[j][at];
      }
      Sha512HmacChainLanes(one[0], one[1], one[2], one[3], kRounds, 1);
      for (int j = 0; j < 8; ++j) {
        wantU[set].H[j][at] = one[2].H[j][0];
        wantT[set].H[j][at] = one[3].H[j][0];
      }
    }
    Sha512HmacChainLanePairs(inner, outer, u, t, kRounds, lanes);
    for (int l = 0; l < lanes; ++l) {
      const int set = l / kSha512MaxLanes, at = l % kSha512MaxLanes;
      for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(u[set].H[j][at], wantU[set].H[j][at]) << "lane " << l << " U word " << j;
        EXPECT_EQ(t[set].H[j][at], wantT[set].H[j][at]) << "lane " << l << " T word " << j;
      }
    }
  }
}

struct Pbkdf2Case {
  Bytes password, salt;
  int iterations;
  std::size_t outLen;
};

// Jobs of every count up to twice the lanes of a chain and one more: passwords shorter and
// longer than a block (those are hashed first), salts up to the longest that
// fits the first block and beyond (derived one at a time), iteration counts
// that differ from lane to lane, and outputs of several blocks, whose blocks
// are lanes of their own.
TEST_P(Sha512Lanes, Pbkdf2ManyMatchesOpenSsl) {
  std::mt19937_64 rng(13);
  const std::size_t passwordLengths[] = {64, 0, 1, 128, 129, 200, 15};
  const std::size_t saltLengths[] = {32, 0, 107, 108, 150, 36};
  const int iterations[] = {1000, 1, 2, 7, 33};
  const std::size_t outLengths[] = {64, 1, 100, 128, 200};
  const int lanes = Sha512ChainLaneCount();
  for (int count = 1; count <= 2 * lanes + 1; ++count) {
    SCOPED_TRACE("jobs: " + std::to_string(count));
    std::vector<Pbkdf2Case> cases;
    for (int i = 0; i < count; ++i) {
      const auto k = static_cast<std::size_t>(i + count);
      // The first job of each count is the one the password conversion makes.
      const bool usual = i == 0;
      cases.push_back({RandomBytes(rng, usual ? 64 : passwordLengths[k % std::size(passwordLengths)]),
                       RandomBytes(rng, usual ? 32 : saltLengths[(k / 2) % std::size(saltLengths)]),
                       usual ? 1000 : iterations[(k / 3) % std::size(iterations)],
                       usual ? 64 : outLengths[(k / 5) % std::size(outLengths)]});
    }
    std::vector<Bytes> outputs;
    std::vector<Pbkdf2Job> jobs;
    for (const Pbkdf2Case& c : cases) outputs.emplace_back(c.outLen, 0xEE);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Pbkdf2Case& c = cases[i];
      jobs.push_back({c.password.data(), static_cast<std::int32_t>(c.password.size()), c.salt.data(),
                      static_cast<std::int32_t>(c.salt.size()), c.iterations, outputs[i].data(),
                      static_cast<std::int32_t>(c.outLen), -1});
    }
    Pbkdf2Sha512Many(jobs.data(), jobs.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Pbkdf2Case& c = cases[i];
      SCOPED_TRACE("job " + std::to_string(i) + ": password " + std::to_string(c.password.size()) +
                   ", salt " + std::to_string(c.salt.size()) + ", x" + std::to_string(c.iterations) +
                   ", out " + std::to_string(c.outLen));
      EXPECT_EQ(jobs[i].result, kPbkdf2Ok);
      EXPECT_EQ(ToHex(outputs[i]), ToHex(OpenSslPbkdf2(c.password, c.salt, c.iterations, c.outLen)));
    }
  }
}

// Jobs that Pbkdf2 would refuse or that derive nothing get its result and
// leave their output as Pbkdf2 leaves it, and do not disturb the jobs beside them.
TEST_P(Sha512Lanes, Pbkdf2ManyRefusalsAndEmptyJobsBesideOrdinaryOnes) {
  std::mt19937_64 rng(17);
  const Bytes pw = RandomBytes(rng, 64);
  const Bytes salt = RandomBytes(rng, 32);
  struct Row {
    const void* password;
    std::int32_t passwordLength;
    const void* salt;
    std::int32_t saltLength;
    std::int32_t iterations;
    std::int32_t outLen;  // of a 64-byte buffer
  };
  const Row rows[] = {
      {pw.data(), 64, salt.data(), 32, 3, 64},   // ordinary
      {nullptr, 64, salt.data(), 32, 3, 64},     // null password
      {pw.data(), 64, nullptr, 32, 3, 64},       // null salt
      {pw.data(), 64, salt.data(), 32, 0, 64},   // no iterations: zeros
      {pw.data(), 64, salt.data(), 32, 3, 0},    // nothing to write
      {pw.data(), 64, salt.data(), 32, 3, -5},
      {pw.data(), -3, salt.data(), -1, 3, 64},   // negative lengths count as 0
      {pw.data(), 64, salt.data(), 32, 4, 20},   // ordinary, shorter
  };
  std::vector<Bytes> viaMany(std::size(rows), Bytes(64, 0xEE));
  std::vector<Bytes> viaOne(std::size(rows), Bytes(64, 0xEE));
  std::vector<Pbkdf2Job> jobs;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    jobs.push_back({r.password, r.passwordLength, r.salt, r.saltLength, r.iterations, viaMany[i].data(), r.outLen, -1});
  }
  Pbkdf2Sha512Many(jobs.data(), jobs.size());
  // The general form through a copy of the descriptor, which takes no lane path.
  static HashDescriptor copy;
  copy = Sha512Descriptor;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE("row " + std::to_string(i));
    const std::int32_t code =
        Pbkdf2(&copy, r.password, r.passwordLength, r.salt, r.saltLength, r.iterations, viaOne[i].data(), r.outLen);
    EXPECT_EQ(jobs[i].result, code);
    EXPECT_EQ(ToHex(viaMany[i]), ToHex(viaOne[i]));
  }
  EXPECT_EQ(ToHex(viaMany[0]), ToHex(OpenSslPbkdf2(pw, salt, 3, 64)));
  EXPECT_EQ(ToHex(viaMany[6]), ToHex(OpenSslPbkdf2({}, {}, 3, 64)));
}

KORVEL_ALL_ENGINES(Sha512Lanes);

}  // namespace
}  // namespace korvel
