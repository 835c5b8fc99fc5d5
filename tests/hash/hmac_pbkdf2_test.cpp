/*
 * Checks the descriptor registry, HMAC and PBKDF2 over SHA-512 against vector files and against
 * OpenSSL, which serves as the independent reference. Small wrappers return each HMAC or PBKDF2
 * result as a byte vector, and the results are mostly compared as hex so that a failure prints
 * readable values. The registry is state shared between tests: the HMAC and PBKDF2 tests look
 * SHA-512 up in it, so the registry tests rebuild it when they end. The parameterized suites also
 * switch the active SHA-512 engine for each run and put the best one back afterwards.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "hash/hash_registry.h"
#include "hash/hash_test_support.h"
#include "hash/sha512.h"

namespace korvel {
namespace {

using hash_test::Bytes;
using hash_test::FromHex;
using hash_test::ToHex;

// The lookup runs on each call, so the tests below need the registry to hold the SHA-512 entry;
// given nullptr instead, the HMAC calls do nothing.
const HashDescriptor* Sha512() { return FindHashDescriptor(kSha512AlgorithmId); }

Bytes Hmac(const Bytes& key, const Bytes& data) {
  HmacContext ctx;
  HmacInit(ctx, Sha512(), key.data(), static_cast<std::int32_t>(key.size()));
  HmacUpdate(ctx, data.data(), static_cast<std::int32_t>(data.size()));
  Bytes mac(64);
  HmacFinal(ctx, mac.data());
  return mac;
}

Bytes OpenSslHmac(const Bytes& key, const Bytes& data) {
  Bytes mac(64);
  unsigned int len = 0;
  static const std::uint8_t none = 0;  // OpenSSL refuses a null key even of length 0
  HMAC(EVP_sha512(), key.empty() ? &none : key.data(), static_cast<int>(key.size()),
       data.empty() ? &none : data.data(), data.size(), mac.data(), &len);
  return mac;
}

Bytes OpenSslPbkdf2(const Bytes& pw, const Bytes& salt, int iterations, std::size_t outLen) {
  Bytes out(outLen);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void. OpenSSL reports success as 1.
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw.data()), static_cast<int>(pw.size()),
                              salt.data(), static_cast<int>(salt.size()), iterations, EVP_sha512(),
                              static_cast<int>(outLen), out.data()),
            1);
  return out;
}

// ---- Registry ----------------------------------------------------------------

class HashRegistry : public ::testing::Test {
 protected:
  // Tests here register the addresses of local descriptors and the registry keeps the pointers, so
  // it must be rebuilt before another test looks up an entry whose descriptor is gone.
  void TearDown() override { InitHashRegistry(); }
};

TEST_F(HashRegistry, Sha512IsRegisteredUnderId7AndNothingElse) {
  EXPECT_EQ(FindHashDescriptor(7), &Sha512Descriptor);
  for (std::int32_t id : {-1, 0, 6, 8, 18, 19, 1000}) {
    EXPECT_EQ(FindHashDescriptor(id), nullptr) << "id=" << id;
  }
}

TEST_F(HashRegistry, InitEmptiesEverySlotAndIsIdempotent) {
  HashDescriptor other = Sha512Descriptor;
  // The copy must carry the id it is registered under; a mismatch is refused, as the first invalid
  // case below shows.
  other.AlgorithmId = 3;
  RegisterHashDescriptor(3, &other);
  ASSERT_EQ(FindHashDescriptor(3), &other);
  // Called twice to show that repeating it is harmless: slot 3 stays empty and slot 7 holds the
  // built-in descriptor.
  InitHashRegistry();
  InitHashRegistry();
  EXPECT_EQ(FindHashDescriptor(3), nullptr);
  EXPECT_EQ(FindHashDescriptor(7), &Sha512Descriptor);
}

TEST_F(HashRegistry, InvalidRegistrationsChangeNothing) {
  // Each case damages one property of an otherwise valid record, so a refusal can only come from
  // that property.
  struct Case {
    const char* what;
    std::int32_t id;
    void (*spoil)(HashDescriptor&);
  };
  const Case cases[] = {
      {"id differs from AlgorithmId", 4, [](HashDescriptor& d) { d.AlgorithmId = 5; }},
      {"signature", 4, [](HashDescriptor& d) { d.Signature = 0x3D7B; }},
      {"version", 4, [](HashDescriptor& d) { d.DescriptorVersion = 0x00020001; }},
      {"size", 4, [](HashDescriptor& d) { d.DescriptorSize = 81; }},
      {"id below range", -1, [](HashDescriptor& d) { d.AlgorithmId = -1; }},
      {"id above range", 19, [](HashDescriptor& d) { d.AlgorithmId = 19; }},
  };
  for (const auto& c : cases) {
    HashDescriptor d = Sha512Descriptor;
    // Set before the damage, so that the signature, version and size cases still have matching
    // ids. In the two range cases the ids match as well, which leaves the range as the only reason
    // to refuse.
    d.AlgorithmId = c.id;
    c.spoil(d);
    RegisterHashDescriptor(c.id, &d);
    EXPECT_EQ(FindHashDescriptor(4), nullptr) << c.what;
    EXPECT_EQ(FindHashDescriptor(c.id), nullptr) << c.what;
  }
  // A null registration must not clear the slot either; the built-in entry stays.
  RegisterHashDescriptor(7, nullptr);
  EXPECT_EQ(FindHashDescriptor(7), &Sha512Descriptor);
}

TEST_F(HashRegistry, LaterValidRegistrationReplacesAndLookupRechecksTheStoredRecord) {
  HashDescriptor replacement = Sha512Descriptor;
  // The slot is already taken, and the later valid registration wins.
  RegisterHashDescriptor(7, &replacement);
  EXPECT_EQ(FindHashDescriptor(7), &replacement);
  replacement.Signature = 0;  // spoiled after registration
  // The registry holds a pointer, not a copy, so the change shows through it. The lookup validates
  // the record again and returns nullptr instead of the damaged descriptor.
  EXPECT_EQ(FindHashDescriptor(7), nullptr);
}

TEST(HashBuffer, DigestsThroughTheDescriptorAndIgnoresBadDescriptors) {
  const Bytes m = {'a', 'b', 'c'};
  std::uint8_t direct[64];
  Sha512Digest(direct, m.data(), 3);
  std::uint8_t viaDescriptor[64];
  HashBuffer(Sha512(), viaDescriptor, m.data(), 3);
  EXPECT_EQ(0, std::memcmp(direct, viaDescriptor, 64));

  HashDescriptor bad = Sha512Descriptor;
  bad.Signature = 0;
  // The casts give both elements the same type; a braced list of nullptr and &bad would not deduce
  // one.
  for (const HashDescriptor* d : {static_cast<const HashDescriptor*>(nullptr),
                                  static_cast<const HashDescriptor*>(&bad)}) {
    std::uint8_t out[64];
    // A fill value that would be overwritten by a digest: if the first and last bytes keep it,
    // nothing was written there.
    std::memset(out, 0xCC, sizeof out);
    HashBuffer(d, out, m.data(), 3);
    EXPECT_EQ(out[0], 0xCC);
    EXPECT_EQ(out[63], 0xCC);
  }
}

// ---- HMAC --------------------------------------------------------------------

TEST(Hmac, Rfc4231Vectors) {
  // A record ends as soon as the four listed keys are present. COUNT is not listed, but it is
  // stored too when its line comes before the last of them.
  const auto cases =
      hash_test::ReadRecords("hmac/rfc4231_hmac_sha512.rsp", {"Tlen", "Key", "Data", "Mac"});
  ASSERT_EQ(cases.size(), 7u);
  for (const auto& c : cases) {
    const Bytes mac = Hmac(FromHex(c.at("Key")), FromHex(c.at("Data")));
    // Tlen counts bytes, so only the first tlen bytes of the full 64-byte MAC are compared; 16
    // bytes give 32 hex digits.
    const std::size_t tlen = std::stoul(c.at("Tlen"));  // case 5 prints 16 bytes
    EXPECT_EQ(ToHex(mac.data(), tlen), c.at("Mac")) << "COUNT=" << c.at("COUNT");
  }
}

class HmacCrossCheck : public hash_test::EngineTest {};

// HMAC uses a key of up to 128 bytes, one block, directly and hashes a longer one first, hence
// 127, 128 and 129. Data of 111 bytes still fits its last block with the 0x80 byte and the 16-byte
// length (111 + 1 + 16 = 128), while 112 bytes need another block.
TEST_P(HmacCrossCheck, KeysAroundTheBlockLengthAndDataInPieces) {
  std::mt19937_64 rng(5);
  for (std::size_t keyLen : {0u, 1u, 64u, 127u, 128u, 129u, 200u, 300u}) {
    for (std::size_t dataLen : {0u, 1u, 111u, 112u, 1000u}) {
      const Bytes key = hash_test::RandomBytes(rng, keyLen);
      const Bytes data = hash_test::RandomBytes(rng, dataLen);
      HmacContext ctx;
      HmacInit(ctx, Sha512(), key.data(), static_cast<std::int32_t>(keyLen));
      for (std::size_t at = 0; at < dataLen;) {
        // Pieces run from 0 to 149 bytes, so empty updates and pieces longer than a block both
        // occur; the minimum keeps the last piece inside the data. With dataLen 0 the loop is
        // skipped and Final follows Init directly.
        const std::size_t piece = std::min<std::size_t>(rng() % 150, dataLen - at);
        HmacUpdate(ctx, data.data() + at, static_cast<std::int32_t>(piece));
        at += piece;
      }
      Bytes mac(64);
      HmacFinal(ctx, mac.data());
      EXPECT_EQ(ToHex(mac), ToHex(OpenSslHmac(key, data))) << keyLen << "/" << dataLen;
    }
  }
}

KORVEL_ALL_ENGINES(HmacCrossCheck);

TEST(Hmac, WithoutDescriptorEveryCallDoesNothing) {
  HmacContext ctx;
  // Filled with garbage so that the zero check proves Init clears the context even when it has no
  // descriptor.
  std::memset(&ctx, 0xEE, sizeof ctx);
  const std::uint8_t key[4] = {1, 2, 3, 4};
  HmacInit(ctx, nullptr, key, 4);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&ctx);
  EXPECT_TRUE(std::all_of(raw, raw + sizeof ctx, [](std::uint8_t b) { return b == 0; }));
  // Update and Final now run on the zeroed context and must neither need a hash nor write the MAC.
  HmacUpdate(ctx, key, 4);
  std::uint8_t mac[64];
  std::memset(mac, 0xCC, sizeof mac);
  HmacFinal(ctx, mac);
  EXPECT_EQ(mac[0], 0xCC);
  EXPECT_EQ(mac[63], 0xCC);
}

TEST(Hmac, FinalWipesTheHashButKeepsKeyBlockAndDescriptor) {
  const Bytes key(20, 0x0B);
  HmacContext ctx;
  HmacInit(ctx, Sha512(), key.data(), 20);
  std::uint8_t mac[64];
  HmacFinal(ctx, mac);
  // The inner hash state depends on the key, so it must be gone after Final; the check covers the
  // whole hash context byte by byte.
  EXPECT_TRUE(std::all_of(ctx.Hash.Bytes, ctx.Hash.Bytes + sizeof ctx.Hash,
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(ctx.Descriptor, Sha512());
  // The 20-byte key is padded with zeros to 128 bytes and then masked: the first byte is 0x0B ^
  // 0x5C = 0x57, and the last is 0 ^ 0x5C = 0x5C.
  EXPECT_EQ(ctx.KeyBlock[0], 0x0B ^ 0x5C);   // outer mask left in place
  EXPECT_EQ(ctx.KeyBlock[127], 0x5C);
}

// ---- PBKDF2 ------------------------------------------------------------------

class Pbkdf2Vectors : public hash_test::EngineTest {};

TEST_P(Pbkdf2Vectors, PublishedAndComputedVectors) {
  // Only the presence of the variable counts; its value is not looked at.
  const bool slow = std::getenv("KORVEL_SLOW_TESTS") != nullptr;
  const auto rows =
      hash_test::ReadRecords("pbkdf2/pbkdf2_hmac_sha512.rsp", {"P", "S", "c", "dkLen", "DK"});
  // Counts the rows before slow ones are skipped, so a short or misread file fails even in a fast
  // run.
  ASSERT_EQ(rows.size(), 14u);
  for (const auto& r : rows) {
    const int iterations = std::stoi(r.at("c"));
    if (iterations > 100000 && !slow) continue;  // set KORVEL_SLOW_TESTS to run it
    const Bytes pw = FromHex(r.at("P"));
    const Bytes salt = FromHex(r.at("S"));
    Bytes out(std::stoul(r.at("dkLen")));
    ASSERT_EQ(Pbkdf2(Sha512(), pw.data(), static_cast<std::int32_t>(pw.size()), salt.data(),
                     static_cast<std::int32_t>(salt.size()), iterations, out.data(),
                     static_cast<std::int32_t>(out.size())),
              kPbkdf2Ok);
    EXPECT_EQ(ToHex(out), r.at("DK")) << "COUNT=" << r.at("COUNT");
  }
}

KORVEL_ALL_ENGINES(Pbkdf2Vectors);

class Pbkdf2CrossCheck : public hash_test::EngineTest {};

// Each output block supplies 64 bytes: 65 takes a single byte from a second block, and 200 = 3 *
// 64 + 8 takes 8 bytes from a fourth. One iteration is the case where no further rounds are
// combined with the first.
TEST_P(Pbkdf2CrossCheck, OutputLengthsAndIterationCounts) {
  std::mt19937_64 rng(6);
  for (std::size_t outLen : {1u, 63u, 64u, 65u, 100u, 200u}) {
    for (int iterations : {1, 2, 3, 50}) {
      // Up to 149 bytes, so some passwords can exceed the 128-byte block and be hashed before use
      // as the HMAC key.
      const Bytes pw = hash_test::RandomBytes(rng, rng() % 150);
      const Bytes salt = hash_test::RandomBytes(rng, rng() % 40);
      Bytes out(outLen + 8, 0xA5);  // guard bytes behind the output
      ASSERT_EQ(Pbkdf2(Sha512(), pw.data(), static_cast<std::int32_t>(pw.size()), salt.data(),
                       static_cast<std::int32_t>(salt.size()), iterations, out.data(),
                       static_cast<std::int32_t>(outLen)),
                kPbkdf2Ok);
      EXPECT_EQ(ToHex(out.data(), outLen), ToHex(OpenSslPbkdf2(pw, salt, iterations, outLen)))
          << outLen << "/" << iterations;
      // The first and last of the 8 guard bytes; a derivation that copied whole 64-byte blocks
      // would overwrite them at length 1, 63 or 100.
      EXPECT_EQ(out[outLen], 0xA5);
      EXPECT_EQ(out[outLen + 7], 0xA5);
    }
  }
}

KORVEL_ALL_ENGINES(Pbkdf2CrossCheck);

TEST(Pbkdf2, FailureCodesLeaveTheOutputUntouched) {
  // Valid apart from the digest length, so the refusal must be kPbkdf2NoDigest and not
  // kPbkdf2NoDescriptor.
  HashDescriptor noDigest = Sha512Descriptor;
  noDigest.DigestLength = 0;
  const std::uint8_t pw[4] = {'p', 'a', 's', 's'};
  const std::uint8_t salt[32] = {};
  struct Case {
    const char* what;
    const HashDescriptor* d;
    const void* pw;
    std::int32_t pwLen;
    const void* salt;
    std::int32_t saltLen;
    std::int32_t want;
  };
  // The second case has two faults and fixes the order of the checks: the descriptor is judged
  // before the pointers. A null pointer is refused here because its length is positive; the next
  // test covers length 0.
  const Case cases[] = {
      {"no descriptor", nullptr, pw, 4, salt, 32, kPbkdf2NoDescriptor},
      {"no descriptor beats null salt", nullptr, pw, 4, nullptr, 32, kPbkdf2NoDescriptor},
      {"digest length 0", &noDigest, pw, 4, salt, 32, kPbkdf2NoDigest},
      {"null password, length 4", Sha512(), nullptr, 4, salt, 32, kPbkdf2NullArgument},
      {"null salt, length 32", Sha512(), pw, 4, nullptr, 32, kPbkdf2NullArgument},
  };
  for (const auto& c : cases) {
    std::uint8_t out[64];
    std::memset(out, 0xCC, sizeof out);
    EXPECT_EQ(Pbkdf2(c.d, c.pw, c.pwLen, c.salt, c.saltLen, 1, out, 64), c.want) << c.what;
    EXPECT_TRUE(std::all_of(out, out + 64, [](std::uint8_t b) { return b == 0xCC; })) << c.what;
  }
}

TEST(Pbkdf2, NullPointersWithLengthZeroAreAnEmptyPasswordOrSalt) {
  std::uint8_t withNulls[64];
  std::uint8_t withEmpty[64];
  // Supplies a non-null address only; the length passed with it is 0.
  const std::uint8_t empty[1] = {0};
  ASSERT_EQ(Pbkdf2(Sha512(), nullptr, 0, nullptr, 0, 3, withNulls, 64), kPbkdf2Ok);
  ASSERT_EQ(Pbkdf2(Sha512(), empty, 0, empty, 0, 3, withEmpty, 64), kPbkdf2Ok);
  EXPECT_EQ(ToHex(withNulls, 64), ToHex(withEmpty, 64));
  // Equal results alone could both be wrong, so the value is also compared with OpenSSL's for an
  // empty password and salt.
  EXPECT_EQ(ToHex(withNulls, 64), ToHex(OpenSslPbkdf2({}, {}, 3, 64)));
}

// The result code is still kPbkdf2Ok. The 100 bytes span one full block and 36 bytes of a second,
// so the zeros must cover the partial block too.
TEST(Pbkdf2, IterationsBelowOneGiveAnAllZeroOutput) {
  const std::uint8_t pw[4] = {'p', 'a', 's', 's'};
  for (std::int32_t iterations : {0, -1}) {
    std::uint8_t out[100];
    std::memset(out, 0xCC, sizeof out);
    EXPECT_EQ(Pbkdf2(Sha512(), pw, 4, nullptr, 0, iterations, out, 100), kPbkdf2Ok);
    EXPECT_TRUE(std::all_of(out, out + 100, [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(Pbkdf2String, TakesTheCharactersBehindTheLengthByte) {
  const std::uint8_t salt[32] = {1, 2, 3};
  // The first byte gives the length, 8, so the password ends at 'd'; X and Y lie behind it and
  // would change the key if they were read.
  const std::uint8_t field[] = {8, 'p', 'a', 's', 's', 'w', 'o', 'r', 'd', 'X', 'Y'};
  std::uint8_t fromField[64];
  std::uint8_t fromView[64];
  ASSERT_EQ(Pbkdf2String(Sha512(), field, salt, 32, 2, fromField, 64), kPbkdf2Ok);
  ASSERT_EQ(Pbkdf2String(Sha512(), std::string_view("password"), salt, 32, 2, fromView, 64),
            kPbkdf2Ok);
  const Bytes want = OpenSslPbkdf2({'p', 'a', 's', 's', 'w', 'o', 'r', 'd'}, Bytes(salt, salt + 32),
                                   2, 64);
  EXPECT_EQ(ToHex(fromField, 64), ToHex(want));
  EXPECT_EQ(ToHex(fromView, 64), ToHex(want));

  // A length byte of 0 is a valid empty password, unlike the null field further down.
  const std::uint8_t emptyField[] = {0};
  std::uint8_t fromEmpty[64];
  ASSERT_EQ(Pbkdf2String(Sha512(), emptyField, salt, 32, 2, fromEmpty, 64), kPbkdf2Ok);
  EXPECT_EQ(ToHex(fromEmpty, 64), ToHex(OpenSslPbkdf2({}, Bytes(salt, salt + 32), 2, 64)));

  std::uint8_t out[64];
  std::memset(out, 0xCC, sizeof out);
  // Without a field there is no length byte to read, so null is refused here, whereas Pbkdf2
  // accepts a null password of length 0.
  EXPECT_EQ(Pbkdf2String(Sha512(), static_cast<const std::uint8_t*>(nullptr), salt, 32, 2, out, 64),
            kPbkdf2NullArgument);
  EXPECT_EQ(out[0], 0xCC);
}

}  // namespace
}  // namespace korvel
