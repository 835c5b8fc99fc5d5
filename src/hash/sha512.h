// SHA-512 (FIPS 180-4), including messages whose length is not a whole number of
// bytes. Contexts are plain caller-owned values; nothing is allocated.
#pragma once

#include <cstdint>

#include "hash/hash_types.h"

namespace korvel {

inline constexpr std::size_t kSha512DigestSize = 64;
inline constexpr std::size_t kSha512BlockSize = 128;

// Zeroes the whole 448-byte context, then loads the initial hash value.
void Sha512Init(HashContext& ctx);

// Feeds `length` bytes. A negative length, or a null `data` with a positive
// length, feeds nothing.
void Sha512Update(HashContext& ctx, const void* data, std::int32_t length);

// Feeds the `bitCount` most significant bits of `bits` when 1 <= bitCount <= 7 (any
// other count: none), pads, writes the 64-byte digest and zeroes the whole context.
void Sha512FinalBits(HashContext& ctx, std::uint8_t* digest, std::uint8_t bits,
                     std::int32_t bitCount);

// Sha512FinalBits with no extra bits.
void Sha512Final(HashContext& ctx, std::uint8_t* digest);

// One-shot digest of `length` bytes into `digest` (64 bytes), on a context of its own.
void Sha512Digest(std::uint8_t* digest, const void* data, std::int32_t length);

// The descriptor that makes SHA-512 available through the hash registry (id 7).
extern const HashDescriptor Sha512Descriptor;

// Compression engines. The fastest one the processor supports is chosen on first
// use; tests and benchmarks may select another to exercise every path.
enum class Sha512Engine {
  Portable,  // plain 64-bit code, runs on any x86-64
  Avx2,      // AVX2 message schedule, BMI2 rounds (needs AVX2, BMI1, BMI2)
  Avx512,    // as Avx2, the schedule with AVX-512VL rotates (needs also AVX-512F/VL)
};

// True when this processor can run `engine`.
bool Sha512EngineSupported(Sha512Engine engine);

// Makes `engine` the one in use; false (and no change) when it is not supported.
bool Sha512SelectEngine(Sha512Engine engine);

// Returns to the automatic choice (the fastest supported engine).
void Sha512SelectBestEngine();

Sha512Engine Sha512ActiveEngine();

}  // namespace korvel
