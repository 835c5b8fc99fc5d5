/*
 * Checks SHA-512 against published digests and OpenSSL, both in one call and streamed, and pins
 * down how a context behaves at its edges. Most messages are hashed twice, whole and in pieces, so
 * a mistake in carrying a partly filled block between updates shows up as a wrong digest. The
 * parameterized suites run per engine through the fixture, which selects the engine first and goes
 * back to the best one afterwards; the plain tests at the end select none. A context goes through
 * init, updates and one final call, which leaves it zeroed, so it needs another init before reuse.
 */
#include "hash/sha512.h"

#include <openssl/evp.h>

#include <cstring>

#include "hash/hash_test_support.h"

namespace korvel {
namespace {

using hash_test::Bytes;
using hash_test::FromHex;
using hash_test::ToHex;

Bytes Digest(const Bytes& m) {
  Bytes d(64);
  // The length parameter is a signed 32-bit count, so messages here must stay below 2 GiB.
  Sha512Digest(d.data(), m.data(), static_cast<std::int32_t>(m.size()));
  return d;
}

Bytes OpenSslDigest(const std::uint8_t* p, std::size_t n) {
  Bytes d(64);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(p, n, d.data(), &len, EVP_sha512(), nullptr), 1);
  return d;
}

// Feeds `m` in pieces of pseudo-random sizes (0 to maxPiece bytes).
Bytes DigestInPieces(const Bytes& m, std::mt19937_64& rng, std::size_t maxPiece) {
  HashContext ctx;
  Sha512Init(ctx);
  std::size_t at = 0;
  while (at < m.size()) {
    // A draw of 0 makes an empty update, which must change nothing; the loop then simply draws
    // again. The minimum trims the last piece: with 3 bytes left and a draw of 5, 3 are fed.
    // maxPiece must be at least 1, or the loop would never advance.
    const std::size_t piece = std::min<std::size_t>(rng() % (maxPiece + 1), m.size() - at);
    Sha512Update(ctx, m.data() + at, static_cast<std::int32_t>(piece));
    at += piece;
  }
  Bytes d(64);
  Sha512Final(ctx, d.data());
  return d;
}

// Looks at raw bytes, so padding and unused parts of an object must be zero too.
bool AllZero(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// ---- Published vectors, for every engine -----------------------------------

class Sha512Vectors : public hash_test::EngineTest {};

TEST_P(Sha512Vectors, ByteOrientedShortAndLongMessages) {
  std::mt19937_64 rng(1);
  int checked = 0;
  for (const char* file : {"sha512/byte/SHA512ShortMsg.rsp", "sha512/byte/SHA512LongMsg.rsp"}) {
    for (const auto& r : hash_test::ReadRecords(file, {"Len", "Msg", "MD"})) {
      // Len counts bits, so Len = 24 keeps 3 bytes.
      Bytes m = FromHex(r.at("Msg"));
      m.resize(std::stoul(r.at("Len")) / 8);  // Len 0 is written as Msg = 00
      const std::string want = r.at("MD");
      EXPECT_EQ(ToHex(Digest(m)), want) << file << " Len=" << r.at("Len");
      EXPECT_EQ(ToHex(DigestInPieces(m, rng, 200)), want) << file << " Len=" << r.at("Len");
      ++checked;
    }
  }
  // Without this count, a file that yields no records would let the loops above pass without
  // checking anything.
  EXPECT_EQ(checked, 129 + 128);
}

TEST_P(Sha512Vectors, BitOrientedMessagesThroughFinalBits) {
  int checked = 0;
  for (const char* file : {"sha512/bit/SHA512ShortMsg.rsp", "sha512/bit/SHA512LongMsg_first4.rsp"}) {
    for (const auto& r : hash_test::ReadRecords(file, {"Len", "Msg", "MD"})) {
      const std::size_t bits = std::stoul(r.at("Len"));
      const Bytes m = FromHex(r.at("Msg"));
      HashContext ctx;
      Sha512Init(ctx);
      Sha512Update(ctx, m.data(), static_cast<std::int32_t>(bits / 8));
      // Bits beyond the last whole byte go to the final call: for Len = 13, one byte is fed and
      // the top 5 bits of m[1] follow. When Len is a multiple of 8 there may be no byte at that
      // index, hence the condition.
      const std::uint8_t tail = bits % 8 ? m[bits / 8] : 0;
      Bytes d(64);
      Sha512FinalBits(ctx, d.data(), tail, static_cast<std::int32_t>(bits % 8));
      EXPECT_EQ(ToHex(d), r.at("MD")) << file << " Len=" << bits;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 1025 + 4);
}

// The SHAVS Monte Carlo loop: MD0 = MD1 = MD2 = seed; Mi = MDi-3 || MDi-2 || MDi-1.
TEST_P(Sha512Vectors, MonteCarlo) {
  for (const char* file : {"sha512/byte/SHA512Monte.rsp", "sha512/bit/SHA512Monte.rsp"}) {
    // The file is read twice because a record is complete once its requested keys are present, and
    // the seed stands apart from the checkpoints.
    const auto seedRecords = hash_test::ReadRecords(file, {"Seed"});
    ASSERT_EQ(seedRecords.size(), 1u);
    Bytes seed = FromHex(seedRecords[0].at("Seed"));
    const auto checkpoints = hash_test::ReadRecords(file, {"COUNT", "MD"});
    ASSERT_EQ(checkpoints.size(), 100u);
    for (const auto& cp : checkpoints) {
      std::uint8_t m[3 * 64];
      for (int k = 0; k < 3; ++k) std::memcpy(m + 64 * k, seed.data(), 64);
      for (int i = 0; i < 1000; ++i) {
        std::uint8_t next[64];
        Sha512Digest(next, m, sizeof m);
        // The window slides down by one digest. Source and destination overlap by 64 bytes, which
        // memcpy does not allow.
        std::memmove(m, m + 64, 128);
        std::memcpy(m + 128, next, 64);
      }
      // The last digest seeds the next checkpoint, so one wrong value would spoil all later ones;
      // the assertion stops there.
      seed.assign(m + 128, m + 192);
      ASSERT_EQ(ToHex(seed), cp.at("MD")) << file << " COUNT=" << cp.at("COUNT");
    }
  }
}

KORVEL_ALL_ENGINES(Sha512Vectors);

// ---- Cross-check with OpenSSL on random data, for every engine -------------

class Sha512CrossCheck : public hash_test::EngineTest {};

TEST_P(Sha512CrossCheck, EveryLengthUpTo300InRandomPieces) {
  std::mt19937_64 rng(2);
  for (std::size_t n = 0; n <= 300; ++n) {
    const Bytes m = hash_test::RandomBytes(rng, n);
    const std::string want = ToHex(OpenSslDigest(m.data(), n));
    ASSERT_EQ(ToHex(Digest(m)), want) << "n=" << n;
    // Pieces of up to 140 bytes can be longer than a 128-byte block, so one update may finish a
    // started block and run into the next.
    ASSERT_EQ(ToHex(DigestInPieces(m, rng, 140)), want) << "n=" << n;
  }
}

TEST_P(Sha512CrossCheck, LargeMessagesInRandomPieces) {
  std::mt19937_64 rng(3);
  // 65536 ends exactly on a block boundary; the other lengths leave a partial block.
  for (std::size_t n : {1000u, 4096u + 17u, 65536u, (1u << 20) + 3u}) {
    const Bytes m = hash_test::RandomBytes(rng, n);
    const std::string want = ToHex(OpenSslDigest(m.data(), n));
    EXPECT_EQ(ToHex(Digest(m)), want) << "n=" << n;
    EXPECT_EQ(ToHex(DigestInPieces(m, rng, 3000)), want) << "n=" << n;
    EXPECT_EQ(ToHex(DigestInPieces(m, rng, 7)), want) << "n=" << n;
  }
}

// Long runs of whole blocks are compressed four blocks at a time: lengths around
// the point where that starts, with every remainder of blocks after the groups and
// both an even and an odd number of groups, fed whole and after a 5-byte start
// (so the blocks are read from an unaligned address).
TEST_P(Sha512CrossCheck, RunsOfBlocksAroundTheFourBlockGroups) {
  std::mt19937_64 rng(4);
  for (std::size_t blocks :
       {23u, 24u, 25u, 26u, 27u, 28u, 31u, 32u, 33u, 35u, 36u, 39u, 40u, 64u, 65u}) {
    // Padding needs one marker byte and a 16-byte length: 111 left-over bytes just fill a block
    // (111 + 1 + 16 = 128), while 112 push the padding into another.
    for (std::size_t extra : {0u, 111u, 112u}) {
      const std::size_t n = blocks * 128 + extra;
      const Bytes m = hash_test::RandomBytes(rng, n);
      const std::string want = ToHex(OpenSslDigest(m.data(), n));
      EXPECT_EQ(ToHex(Digest(m)), want) << "n=" << n;
      HashContext ctx;
      Sha512Init(ctx);
      Sha512Update(ctx, m.data(), 5);
      // The first 123 bytes complete the started block, so 24 blocks with no extra leave 23 whole
      // ones after it.
      Sha512Update(ctx, m.data() + 5, static_cast<std::int32_t>(n - 5));
      Bytes d(64);
      Sha512Final(ctx, d.data());
      EXPECT_EQ(ToHex(d), want) << "n=" << n << " after 5 bytes";
    }
  }
}

KORVEL_ALL_ENGINES(Sha512CrossCheck);

// ---- Context and final behaviour -------------------------------------------

TEST(Sha512, FinalBitsWithoutValidBitCountIgnoresTheBits) {
  const Bytes m = {'a', 'b', 'c'};
  const Bytes plain = Digest(m);
  // Valid counts are 1 to 7. Even 8 is not taken as a whole byte, and with all bits set in 0xFF,
  // any bit let in would change the digest.
  for (std::int32_t n : {0, 8, 9, -1, 255}) {
    HashContext ctx;
    Sha512Init(ctx);
    Sha512Update(ctx, m.data(), 3);
    Bytes d(64);
    Sha512FinalBits(ctx, d.data(), 0xFF, n);
    EXPECT_EQ(d, plain) << "n=" << n;
  }
}

TEST(Sha512, InitClearsTheWholeContextAndFinalLeavesItZero) {
  HashContext ctx;
  // A nonzero fill exposes any byte that init fails to write.
  std::memset(&ctx, 0xAB, sizeof ctx);
  Sha512Init(ctx);
  EXPECT_EQ(ctx.Sha512.State[0], 0x6A09E667F3BCC908u);
  EXPECT_EQ(ctx.Sha512.State[7], 0x5BE0CD19137E2179u);
  EXPECT_TRUE(AllZero(ctx.Sha512.BitCount, sizeof ctx.Sha512.BitCount));
  EXPECT_TRUE(AllZero(ctx.Bytes + offsetof(Sha512Context, Block),
                      sizeof ctx - offsetof(Sha512Context, Block)));

  // 200 bytes leave 72 in an unfinished block, so there is message data for the final call to
  // wipe, with and without extra bits.
  const Bytes m(200, 0x5A);
  for (std::int32_t bits : {0, 3}) {
    Sha512Init(ctx);
    Sha512Update(ctx, m.data(), static_cast<std::int32_t>(m.size()));
    std::uint8_t d[64];
    Sha512FinalBits(ctx, d, 0xE0, bits);
    EXPECT_TRUE(AllZero(&ctx, sizeof ctx)) << "bits=" << bits;
  }
}

TEST(Sha512, BitCountCarriesThroughAll128Bits) {
  HashContext ctx;
  Sha512Init(ctx);
  // Word 0 is the lowest. One byte adds 8 bits: 0xFFFFFFF8 + 8 wraps to 0, and the carry passes
  // through words 1 and 2 into word 3.
  ctx.Sha512.BitCount[0] = 0xFFFFFFF8;
  ctx.Sha512.BitCount[1] = 0xFFFFFFFF;
  ctx.Sha512.BitCount[2] = 0xFFFFFFFF;
  const std::uint8_t byte = 0;
  Sha512Update(ctx, &byte, 1);
  EXPECT_EQ(ctx.Sha512.BitCount[0], 0u);
  EXPECT_EQ(ctx.Sha512.BitCount[1], 0u);
  EXPECT_EQ(ctx.Sha512.BitCount[2], 0u);
  EXPECT_EQ(ctx.Sha512.BitCount[3], 1u);
}

TEST(Sha512, NegativeOrNullInputFeedsNothing) {
  const Bytes empty = Digest({});
  const std::uint8_t data[4] = {1, 2, 3, 4};
  HashContext ctx;
  Sha512Init(ctx);
  Sha512Update(ctx, data, -4);
  Sha512Update(ctx, nullptr, 4);
  Bytes d(64);
  Sha512Final(ctx, d.data());
  EXPECT_EQ(d, empty);
}

}  // namespace
}  // namespace korvel
