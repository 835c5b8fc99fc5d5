// Checks of a stored PasswordHash against an independent PBKDF2 (OpenSSL), and
// salt sources for tests that need the same salt every time.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "convert/passwords.h"
#include "support/bytes.h"
#include "support/test_util.h"

namespace korvel::test {

// The key OpenSSL derives for `text` with the given salt and iteration count:
// PBKDF2-HMAC-SHA-512 whose password is the raw SHA-512 digest of the text.
inline Bytes IndependentKey(std::string_view text, const Byte* salt, int iterations) {
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  Bytes key(64);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(digest), sizeof digest, salt, 32,
                              iterations, EVP_sha512(), 64, key.data()),
            1);
  return key;
}

// Expects the 101 bytes at `hash` to be HashPassword's structure for `text`.
inline void ExpectHashOf(std::string_view text, const Byte* hash, int iterations = 1000) {
  EXPECT_EQ(hash[0], 2) << "kind";
  EXPECT_EQ(Get32(hash + 1), static_cast<std::uint32_t>(iterations)) << "iterations";
  EXPECT_TRUE(std::none_of(hash + 5, hash + 37, [](Byte b) { return b == 255; })) << "salt byte 255";
  EXPECT_EQ(Bytes(hash + 37, hash + 101), IndependentKey(text, hash + 5, iterations)) << "key of " << text;
}

// Puts a source in place of the salt source for the object's lifetime.
class ScopedSaltSource {
 public:
  explicit ScopedSaltSource(RandomSource source) : saved_(SaltRandomSource()) {
    SaltRandomSource() = source;
  }
  ~ScopedSaltSource() { SaltRandomSource() = saved_; }
  ScopedSaltSource(const ScopedSaltSource&) = delete;
  ScopedSaltSource& operator=(const ScopedSaltSource&) = delete;

 private:
  RandomSource saved_;
};

// Delivers one 32-byte pattern again and again from the start of every call,
// so every salt is the same, whether drawn alone or with the others of its
// batch: (i * 37 + 11) mod 255 for byte i of the pattern.
inline ssize_t SameBytesEveryCall(void* buffer, std::size_t length, unsigned int /*flags*/) {
  auto* b = static_cast<Byte*>(buffer);
  for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<Byte>((i % 32 * 37 + 11) % 255);
  return static_cast<ssize_t>(length);
}

// Fails as a kernel without getrandom would.
inline ssize_t NoRandomness(void*, std::size_t, unsigned int) {
  errno = ENOSYS;
  return -1;
}

// Whether `bytes` holds `text` anywhere.
inline bool Contains(const Bytes& bytes, std::string_view text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

}  // namespace korvel::test
