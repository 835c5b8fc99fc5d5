// HashPassword and the password conversion: any text still held in a new user
// record's Password field becomes a PasswordHash, and the field is cleared.
#include "convert/passwords.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "convert/conversions.h"
#include "convert/record_conversion.h"
#include "convert/records/user_record.h"
#include "hash/hash_registry.h"
#include "hash/sha512.h"
#include "support/strings.h"

namespace korvel {
namespace {

// Clears a buffer that held secret bytes, in a way the compiler keeps.
void Wipe(void* p, std::size_t n) {
  volatile Byte* b = static_cast<volatile Byte*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

// Fills the whole buffer from the random source. EINTR is retried, a short
// return asks for the rest; a failure, a source that delivers nothing or more
// than it was asked for, or one that is interrupted again and again, gives false.
bool FillRandom(Byte* buffer, std::size_t length) {
  constexpr int kMaxInterrupts = 100;
  int interrupts = 0;
  std::size_t got = 0;
  while (got < length) {
    const std::size_t wanted = length - got;
    const ssize_t n = SaltRandomSource()(buffer + got, wanted, 0);
    if (n < 0 && errno == EINTR && ++interrupts <= kMaxInterrupts) continue;
    if (n <= 0 || static_cast<std::size_t>(n) > wanted) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RandomSource& SaltRandomSource() {
  static RandomSource source = ::getrandom;
  return source;
}

bool DrawSalt(std::span<Byte> salt) {
  // A drawn 255 is thrown away, so every kept byte is uniform over 0 to 254.
  // Sixteen pools hold 1024 bytes; a working source fills a 32-byte salt from
  // the first one all but always, a source stuck at 255 fails here.
  constexpr int kMaxPools = 16;
  Byte pool[64];
  std::size_t filled = 0;
  for (int p = 0; p < kMaxPools && filled < salt.size(); ++p) {
    if (!FillRandom(pool, sizeof pool)) break;
    for (Byte b : pool) {
      if (b != 255 && filled < salt.size()) salt[filled++] = b;
    }
  }
  Wipe(pool, sizeof pool);
  return filled == salt.size();
}

HashResult HashPassword(std::string_view text, std::int32_t iterations, PasswordHash& hash) {
  const HashDescriptor* sha512 = FindHashDescriptor(password_hash::kHashAlgorithm);
  if (sha512 == nullptr) return HashResult::NoHashAlgorithm;
  Byte salt[password_hash::kSaltSize];
  if (!DrawSalt(salt)) return HashResult::NoRandomBytes;

  // The text is a string[255]: at most 255 characters take part.
  if (text.size() > 255) text = text.substr(0, 255);
  Byte digest[kSha512DigestSize];
  Sha512Digest(digest, text.data(), static_cast<std::int32_t>(text.size()));
  Byte key[password_hash::kKeySize];
  const std::int32_t code =
      Pbkdf2String(sha512, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                   salt, sizeof salt, iterations, key, sizeof key);
  Wipe(digest, sizeof digest);
  if (code != kPbkdf2Ok) {
    Wipe(key, sizeof key);
    return HashResult::DerivationFailed;
  }
  hash[password_hash::kKind] = password_hash::kKindPbkdf2Sha512;
  Put32(hash.data() + password_hash::kIterations, static_cast<std::uint32_t>(iterations));
  std::copy_n(salt, sizeof salt, hash.begin() + password_hash::kSalt);
  std::copy_n(key, sizeof key, hash.begin() + password_hash::kKey);
  Wipe(key, sizeof key);
  return HashResult::Ok;
}

HashResult HashPasswordField(const Byte* field, int capacity, Byte* target) {
  std::string text = UpperCaseString(GetText(field, capacity));
  PasswordHash hash{};
  const HashResult result = HashPassword(text, kPasswordIterations, hash);
  Wipe(text.data(), text.size());
  if (result == HashResult::Ok) std::copy(hash.begin(), hash.end(), target);
  Wipe(hash.data(), hash.size());
  return result;
}

const char* HashResultText(HashResult result) {
  switch (result) {
    case HashResult::Ok:
      return "";
    case HashResult::NoRandomBytes:
      return "UNABLE TO GET RANDOM BYTES FOR PASSWORD SALT";
    case HashResult::NoHashAlgorithm:
      return "SHA512 HASH NOT AVAILABLE";
    case HashResult::DerivationFailed:
      return "UNABLE TO HASH PASSWORD";
  }
  return "UNABLE TO HASH PASSWORD";
}

bool ConvertPasswords() {
  namespace nl = user_record::new_layout;
  const RecordConversion conversion{"Updating User records to 1.12 : ",
                                    "users.dat",
                                    "users.new",
                                    nl::kSize,
                                    nl::kSize,
                                    "No database found",
                                    "UNABLE TO OPEN USERS.DAT",
                                    "UNABLE TO CREATE USERS.NEW"};
  return RunRecordConversion(
      conversion, [](std::span<const Byte> oldRecord, std::span<Byte> newRecord, std::string& error) {
        std::copy(oldRecord.begin(), oldRecord.end(), newRecord.begin());
        Byte* password = newRecord.data() + nl::kPassword;
        if (password[0] == 0) return true;  // no text: the record stays as it was
        const HashResult result = HashPasswordField(password, nl::kPasswordCapacity,
                                                    newRecord.data() + nl::kPasswordHash);
        if (result != HashResult::Ok) {
          error = HashResultText(result);
          return false;
        }
        std::fill_n(password, nl::kPasswordCapacity + 1, Byte{0});
        return true;
      });
}

}  // namespace korvel
