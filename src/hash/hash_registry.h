// Descriptor-driven hashing: the registry of hash algorithms by id, a one-call
// digest through a descriptor, HMAC (RFC 2104) and PBKDF2 (RFC 8018, HMAC as the
// pseudo-random function). Nothing here allocates; nothing reports errors except
// the result code of the PBKDF2 calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hash/hash_types.h"

namespace korvel {

inline constexpr std::int32_t kHashRegistrySlots = 19;  // ids 0-18
inline constexpr std::int32_t kSha512AlgorithmId = 7;

// Empties every slot, then registers SHA-512 under id 7. Safe to call any number
// of times. It also runs by itself before main, and before the first registry
// call, so callers need not depend on static-initialisation order.
void InitHashRegistry();

// Stores `descriptor` under `id` when id is 0-18, the descriptor is present, its
// AlgorithmId equals id and its signature, version and size are the valid ones;
// otherwise nothing changes. A later valid registration replaces an earlier one.
void RegisterHashDescriptor(std::int32_t id, const HashDescriptor* descriptor);

// The descriptor under `id`, or nullptr for an id outside 0-18, an empty slot, or a
// stored descriptor whose signature or AlgorithmId no longer fits.
[[nodiscard]] const HashDescriptor* FindHashDescriptor(std::int32_t id);

// One-call digest (descriptor->DigestLength bytes) on a context of its own. An
// absent descriptor or one with a wrong signature leaves `digest` untouched.
void HashBuffer(const HashDescriptor* descriptor, std::uint8_t* digest, const void* data,
                std::int32_t length);

struct HmacContext {
  HashContext Hash;                     // the running inner or outer hash
  std::uint8_t KeyBlock[kMaxHashBlock];  // key, zero-extended and masked
  const HashDescriptor* Descriptor;     // nullptr makes every HMAC call do nothing
};

// Starts an HMAC with `key` (keyLength bytes; a key longer than the algorithm's
// block is hashed first). An absent descriptor leaves the context all zero and inert.
void HmacInit(HmacContext& ctx, const HashDescriptor* descriptor, const void* key,
              std::int32_t keyLength);
void HmacUpdate(HmacContext& ctx, const void* data, std::int32_t length);
// Writes the DigestLength-byte tag. The hash part is wiped; HmacInit is needed again
// before the context is reused.
void HmacFinal(HmacContext& ctx, std::uint8_t* mac);

// PBKDF2 result codes.
inline constexpr std::int32_t kPbkdf2Ok = 0;
inline constexpr std::int32_t kPbkdf2NoDescriptor = 1;
inline constexpr std::int32_t kPbkdf2NoDigest = 2;       // DigestLength is 0
inline constexpr std::int32_t kPbkdf2NullArgument = 4;   // null pointer with a length above 0

// Derives outputLength bytes into `output`. Arguments are checked before anything
// is written: on a non-zero code `output` is untouched. An iteration count below 1
// gives an all-zero output (code 0). The password keys the inner and the outer
// hash once; every iteration's HMAC starts from these keyed states, which are
// wiped at the end. A negative password or salt length counts as 0.
[[nodiscard]] std::int32_t Pbkdf2(const HashDescriptor* descriptor, const void* password,
                                  std::int32_t passwordLength, const void* salt,
                                  std::int32_t saltLength, std::int32_t iterations,
                                  std::uint8_t* output, std::int32_t outputLength);

// PBKDF2-HMAC-SHA-512 for several independent derivations at once, one to a lane
// of the SHA-512 lane engine (Sha512ChainLaneCount lanes side by side). Each job gets
// exactly the output and result code that Pbkdf2 with Sha512Descriptor gives for
// its arguments. Each lane's password keys its inner and outer hash once, and
// every iteration runs from these keyed states: two compressions an iteration,
// both in every lane at once. Salts longer
// than 107 bytes, which need more than one block in the first iteration, are
// derived one at a time. Nothing is allocated; everything secret is wiped.
struct Pbkdf2Job {
  const void* password;
  std::int32_t passwordLength;
  const void* salt;
  std::int32_t saltLength;
  std::int32_t iterations;
  std::uint8_t* output;
  std::int32_t outputLength;
  std::int32_t result;  // set by the call
};
void Pbkdf2Sha512Many(Pbkdf2Job* jobs, std::size_t count);

// Pbkdf2 with the password given as a length-prefixed text field (string[255]):
// `password` points at the length byte, the characters follow; the length byte is
// not part of the password. A null `password` gives code 4.
[[nodiscard]] std::int32_t Pbkdf2String(const HashDescriptor* descriptor,
                                        const std::uint8_t* password, const void* salt,
                                        std::int32_t saltLength, std::int32_t iterations,
                                        std::uint8_t* output, std::int32_t outputLength);

// The same with the password's characters as a string view, cut to 255 characters
// as a string[255] field would hold them.
[[nodiscard]] std::int32_t Pbkdf2String(const HashDescriptor* descriptor,
                                        std::string_view password, const void* salt,
                                        std::int32_t saltLength, std::int32_t iterations,
                                        std::uint8_t* output, std::int32_t outputLength);

}  // namespace korvel
