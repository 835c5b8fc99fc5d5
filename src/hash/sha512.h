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

// ---- Several messages at once ----------------------------------------------
//
// The vector engines also compress the blocks of several independent messages
// side by side, one message to a 64-bit lane of a vector register: eight lanes
// with AVX-512, four with AVX2; the portable engine has one. The blocks are
// given as big-endian words, so callers that build their blocks from words
// (HMAC and PBKDF2 over earlier digests) never convert to bytes and back.

inline constexpr int kSha512MaxLanes = 8;

// Working hash values side by side: H[j][l] is word j of lane l.
struct alignas(64) Sha512LaneState {
  std::uint64_t H[8][kSha512MaxLanes];
};

// One block for each lane, as words: W[t][l] is big-endian word t of lane l's block.
struct alignas(64) Sha512LaneBlock {
  std::uint64_t W[16][kSha512MaxLanes];
};

// How many lanes the engine in use compresses at once: 8, 4 or 1.
int Sha512LaneCount();

// Loads the initial hash value into lane `lane`.
void Sha512LaneReset(Sha512LaneState& state, int lane);

// Compresses block lane l into state lane l for the lanes 0 .. lanes-1 (1 up to
// Sha512LaneCount()); the other lanes' values are left as they were or changed,
// as is quickest, and mean nothing.
void Sha512CompressLanes(Sha512LaneState& state, const Sha512LaneBlock& block, int lanes);

// The digests of several messages, computed side by side, each as Sha512Digest
// would compute it: messages of different lengths share the lanes, and a lane
// whose message is done takes the next one.
struct Sha512Message {
  const void* data;
  std::size_t length;
  std::uint8_t* digest;  // 64 bytes out
};
void Sha512DigestMany(const Sha512Message* messages, std::size_t count);

// HMAC-SHA-512 applied to its own output, `rounds` times, side by side in the
// lanes 0 .. lanes-1: U := HMAC(K, U) and T ^= U, the iterations of PBKDF2 after
// its first. `inner` and `outer` hold each lane's keyed states, the initial
// hash value after the key block ^ 36 and after the key block ^ 5C, so a round
// costs two compressions. U and T are each lane's eight words in H; the other
// lanes' values are left as they were or changed, and mean nothing.
void Sha512HmacChainLanes(const Sha512LaneState& inner, const Sha512LaneState& outer,
                          Sha512LaneState& u, Sha512LaneState& t, std::int32_t rounds, int lanes);

// The same chain in up to two sets of lanes at once, lanes 0 .. lanes-1 (1 up to
// Sha512ChainLaneCount()): lane l of the call is lane l of set 0 below
// kSha512MaxLanes, lane l - kSha512MaxLanes of set 1 from there on.
// With AVX-512 the two sets' rounds are interleaved, so that the processor finds
// the other set's work while one set's round waits on the round before; the
// other engines run the sets one after the other.
inline constexpr int kSha512MaxChainLanes = 2 * kSha512MaxLanes;

// How many lanes a call of Sha512HmacChainLanePairs runs at once: 16 with
// AVX-512, Sha512LaneCount() with the other engines.
int Sha512ChainLaneCount();

void Sha512HmacChainLanePairs(const Sha512LaneState (&inner)[2], const Sha512LaneState (&outer)[2],
                              Sha512LaneState (&u)[2], Sha512LaneState (&t)[2], std::int32_t rounds,
                              int lanes);

}  // namespace korvel
