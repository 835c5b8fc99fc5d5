// Stored passwords as salted hashes: the 101-byte PasswordHash structure of the
// new user record, HashPassword that makes one, and the random source of the
// salts.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "support/bytes.h"

namespace korvel {

namespace password_hash {
inline constexpr int kSize = 101;
inline constexpr int kKind = 0;        // uint8
inline constexpr int kIterations = 1;  // uint32
inline constexpr int kSalt = 5;        // bytes[32], each 0 to 254
inline constexpr int kSaltSize = 32;
inline constexpr int kKey = 37;        // bytes[64], the derived key
inline constexpr int kKeySize = 64;

// The kind of a structure made by HashPassword: PBKDF2-HMAC-SHA-512 over the
// SHA-512 digest of the password text. All 101 bytes zero stand for no password.
inline constexpr Byte kKindPbkdf2Sha512 = 2;
// The hash registry's id of SHA-512.
inline constexpr std::int32_t kHashAlgorithm = 7;
}  // namespace password_hash

// The iteration count both user conversions use.
inline constexpr std::int32_t kPasswordIterations = 1000;

using PasswordHash = std::array<Byte, password_hash::kSize>;

enum class HashResult {
  Ok,
  NoRandomBytes,    // the random source could not deliver a salt
  NoHashAlgorithm,  // SHA-512 is not in the hash registry
  DerivationFailed, // the key derivation refused its arguments
};

// Turns a password text (the caller upper-cases it) into a PasswordHash with a
// fresh salt: SHA-512 of the text's characters, then PBKDF2-HMAC-SHA-512 of
// that digest with the salt, `iterations` rounds and a 64-byte key. On any
// result but Ok `hash` is left as it was, so a structure is never stored
// without its key.
[[nodiscard]] HashResult HashPassword(std::string_view text, std::int32_t iterations,
                                      PasswordHash& hash);

// What both user conversions store for a password field: HashPassword of the
// upper-cased text of the string[capacity] field, with kPasswordIterations,
// written into the 101 bytes at `target`. On any result but Ok `target` is left
// as it was.
[[nodiscard]] HashResult HashPasswordField(const Byte* field, int capacity, Byte* target);

// The upper-case text that ends a conversion's console line when hashing failed.
[[nodiscard]] const char* HashResultText(HashResult result);

// Where salts come from: getrandom(2) by default. A source has getrandom's
// shape: it fills up to `length` bytes and returns how many, or -1 with errno
// set. EINTR and short returns are retried; any other failure, or a source that
// stops delivering, means no salt. Tests swap it to reach the failure paths.
using RandomSource = ssize_t (*)(void* buffer, std::size_t length, unsigned int flags);
RandomSource& SaltRandomSource();

// Fills `salt` with bytes drawn independently and uniformly from 0 to 254 (a
// drawn 255 is thrown away). False when the source cannot deliver.
[[nodiscard]] bool DrawSalt(std::span<Byte> salt);

}  // namespace korvel
