// SHA-512 (FIPS 180-4).
//
// Compression engines:
//  - portable: the message schedule expanded in plain 64-bit code;
//  - AVX2 and AVX-512VL: the rounds written out for BMI1/BMI2 (rorx, andn), and the
//    message schedule made in the vector unit beside them, round constants already
//    added: for a few blocks, each block's own schedule two words to a register
//    during that block's rounds; for long runs of blocks, four blocks' schedules
//    side by side, made during the rounds of the four before (see
//    sha512_vector.inc).
// The engine is chosen at run time from the processor's features, so the program
// itself runs on any x86-64.
#include "hash/sha512.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "hash/wipe.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KORVEL_SHA512_X86 1
#endif

namespace korvel {
namespace {

alignas(64) constexpr std::uint64_t kInitialHash[8] = {
    0x6A09E667F3BCC908, 0xBB67AE8584CAA73B, 0x3C6EF372FE94F82B, 0xA54FF53A5F1D36F1,
    0x510E527FADE682D1, 0x9B05688C2B3E6C1F, 0x1F83D9ABFB41BD6B, 0x5BE0CD19137E2179,
};

alignas(64) constexpr std::uint64_t kRoundConstants[80] = {
    0x428A2F98D728AE22, 0x7137449123EF65CD, 0xB5C0FBCFEC4D3B2F, 0xE9B5DBA58189DBBC,
    0x3956C25BF348B538, 0x59F111F1B605D019, 0x923F82A4AF194F9B, 0xAB1C5ED5DA6D8118,
    0xD807AA98A3030242, 0x12835B0145706FBE, 0x243185BE4EE4B28C, 0x550C7DC3D5FFB4E2,
    0x72BE5D74F27B896F, 0x80DEB1FE3B1696B1, 0x9BDC06A725C71235, 0xC19BF174CF692694,
    0xE49B69C19EF14AD2, 0xEFBE4786384F25E3, 0x0FC19DC68B8CD5B5, 0x240CA1CC77AC9C65,
    0x2DE92C6F592B0275, 0x4A7484AA6EA6E483, 0x5CB0A9DCBD41FBD4, 0x76F988DA831153B5,
    0x983E5152EE66DFAB, 0xA831C66D2DB43210, 0xB00327C898FB213F, 0xBF597FC7BEEF0EE4,
    0xC6E00BF33DA88FC2, 0xD5A79147930AA725, 0x06CA6351E003826F, 0x142929670A0E6E70,
    0x27B70A8546D22FFC, 0x2E1B21385C26C926, 0x4D2C6DFC5AC42AED, 0x53380D139D95B3DF,
    0x650A73548BAF63DE, 0x766A0ABB3C77B2A8, 0x81C2C92E47EDAEE6, 0x92722C851482353B,
    0xA2BFE8A14CF10364, 0xA81A664BBC423001, 0xC24B8B70D0F89791, 0xC76C51A30654BE30,
    0xD192E819D6EF5218, 0xD69906245565A910, 0xF40E35855771202A, 0x106AA07032BBD1B8,
    0x19A4C116B8D2D0C8, 0x1E376C085141AB53, 0x2748774CDF8EEB99, 0x34B0BCB5E19B48A8,
    0x391C0CB3C5C95A63, 0x4ED8AA4AE3418ACB, 0x5B9CCA4F7763E373, 0x682E6FF3D6B2B8A3,
    0x748F82EE5DEFB2FC, 0x78A5636F43172F60, 0x84C87814A1F0AB72, 0x8CC702081A6439EC,
    0x90BEFFFA23631E28, 0xA4506CEBDE82BDE9, 0xBEF9A3F7B2C67915, 0xC67178F2E372532B,
    0xCA273ECEEA26619C, 0xD186B8C721C0C207, 0xEADA7DD6CDE0EB1E, 0xF57D4F7FEE6ED178,
    0x06F067AA72176FBA, 0x0A637DC5A2C898A6, 0x113F9804BEF90DAE, 0x1B710B35131C471B,
    0x28DB77F523047D84, 0x32CAAB7B40C72493, 0x3C9EBE0A15C9BEBC, 0x431D67C49C100D4C,
    0x4CC5D4BECB3E42B6, 0x597F299CFC657E2A, 0x5FCB6FAB3AD6FAEC, 0x6C44198C4A475817,
};

// Bit-level final, indexed by the number of extra bits (0-7): the bits kept from
// the caller's byte, and the padding bit that follows them.
constexpr std::uint8_t kKeepMask[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
constexpr std::uint8_t kPadBit[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

inline std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

inline void StoreBigEndian64(std::uint8_t* p, std::uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

[[gnu::always_inline]] inline std::uint64_t BigSigma0(std::uint64_t x) {
  return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39);
}
[[gnu::always_inline]] inline std::uint64_t BigSigma1(std::uint64_t x) {
  return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41);
}
[[gnu::always_inline]] inline std::uint64_t SmallSigma0(std::uint64_t x) {
  return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7);
}
[[gnu::always_inline]] inline std::uint64_t SmallSigma1(std::uint64_t x) {
  return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6);
}

// Keeps `x` as computed, so the compiler does not reassociate the sums around it.
#define KORVEL_PIN(x) __asm__("" : "+r"(x))

// One round. `wk` is the schedule word with its round constant already added.
// The sums are ordered for a short dependency chain from e to the new e: the parts
// that do not depend on e (h + wk, then d + that) are formed first, Choose is a sum
// of two disjoint masks (and, andn) so its halves run in parallel, and Sigma1(e)
// comes last.
[[gnu::always_inline]] inline void Round(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                         std::uint64_t& d, std::uint64_t e, std::uint64_t f,
                                         std::uint64_t g, std::uint64_t& h, std::uint64_t wk) {
  h += wk;
  KORVEL_PIN(h);
  h += (e & f) + (~e & g);
  KORVEL_PIN(h);
  const std::uint64_t s1 = BigSigma1(e);
  std::uint64_t dh = d + h;
  KORVEL_PIN(dh);
  d = dh + s1;
  h += s1;
  h += BigSigma0(a) + (((a ^ b) & (b ^ c)) ^ b);
}

// The 80 rounds over one block's expanded schedule (round constants included),
// eight rounds to a loop pass, the results added into the state.
[[gnu::always_inline]] inline void Rounds(std::uint64_t* state, const std::uint64_t* wk) {
  std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 80; t += 8) {
    Round(a, b, c, d, e, f, g, h, wk[t + 0]);
    Round(h, a, b, c, d, e, f, g, wk[t + 1]);
    Round(g, h, a, b, c, d, e, f, wk[t + 2]);
    Round(f, g, h, a, b, c, d, e, wk[t + 3]);
    Round(e, f, g, h, a, b, c, d, wk[t + 4]);
    Round(d, e, f, g, h, a, b, c, wk[t + 5]);
    Round(c, d, e, f, g, h, a, b, wk[t + 6]);
    Round(b, c, d, e, f, g, h, a, wk[t + 7]);
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void CompressPortable(std::uint64_t* state, const std::uint8_t* blocks, std::size_t count) {
  std::uint64_t w[80];
  std::uint64_t wk[80];
  for (; count > 0; --count, blocks += kSha512BlockSize) {
    for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian64(blocks + 8 * t);
    for (int t = 16; t < 80; ++t) {
      w[t] = SmallSigma1(w[t - 2]) + w[t - 7] + SmallSigma0(w[t - 15]) + w[t - 16];
    }
    for (int t = 0; t < 80; ++t) wk[t] = w[t] + kRoundConstants[t];
    Rounds(state, wk);
  }
}

// HMAC applied to its own output in one lane, in plain 64-bit code: both
// messages of a round are one block, the previous result and the padding of a
// 192-byte message.
void HmacChainPortable(const std::uint64_t* inner, const std::uint64_t* outer, std::uint64_t* u,
                       std::uint64_t* t, std::int32_t rounds) {
  std::uint64_t w[80];
  std::uint64_t wk[80];
  std::uint64_t m[8];
  std::memcpy(m, u, sizeof m);
  w[8] = 0x8000000000000000;
  for (int i = 9; i < 15; ++i) w[i] = 0;
  w[15] = (128 + 64) * 8;
  for (std::int32_t r = 0; r < rounds; ++r) {
    for (const std::uint64_t* keyed : {inner, outer}) {
      for (int i = 0; i < 8; ++i) w[i] = m[i];
      for (int i = 16; i < 80; ++i) {
        w[i] = SmallSigma1(w[i - 2]) + w[i - 7] + SmallSigma0(w[i - 15]) + w[i - 16];
      }
      for (int i = 0; i < 80; ++i) wk[i] = w[i] + kRoundConstants[i];
      std::memcpy(m, keyed, sizeof m);
      Rounds(m, wk);
    }
    for (int i = 0; i < 8; ++i) t[i] ^= m[i];
  }
  std::memcpy(u, m, sizeof m);
  Wipe(w, sizeof w);
  Wipe(wk, sizeof wk);
  Wipe(m, sizeof m);
}

#ifdef KORVEL_SHA512_X86

// Eight rounds for processors with BMI1/BMI2 (rorx, andn), as one block of
// instructions: every operation is one instruction, no sum is re-associated, and
// the compiler allocates registers once for all eight rounds.
//
// A round is 22 operations on the integer units, which bound the speed, and two
// register copies, which cost none: h + w + k; Choose(e, f, g) as two disjoint
// masks (e & f, ~e & g) added into h one after the other; Sigma1(e) added last to
// make T1; d += T1 for the new e; Majority added to T1 for the new a. Sigma0(a) is
// added to the new a at the start of the next round, where nothing waits for it.
// `bc` brings b ^ c and is used up by Majority (three operations with it); the
// round's a ^ b, the next round's b ^ c, is made in the other register of the
// pair, so the two alternate from round to round. `fc` brings a copy of f, which
// the round turns into e & f and ends by refilling with e, the next round's f.
// The order of the instructions is the quickest of those measured: the processor
// starts the oldest ready instruction first, and other orders of the same
// instructions were up to 5 % slower.
#define KORVEL_ROUND(a, b, d, e, f, g, h, w, bc, ab)                                        \
  "addq " w "(%[wk]), %[" h "]\n\t"        /* h + w + k */                                \
  "andq %[" e "], %[fc]\n\t"               /* e & f */                                    \
  "rorxq $41, %[" e "], %[t0]\n\t"                                                        \
  "rorxq $18, %[" e "], %[" ab "]\n\t"                                                    \
  "addq %[s0], %[" a "]\n\t"               /* a += Sigma0 of the round before */          \
  "addq %[fc], %[" h "]\n\t"                                                              \
  "andnq %[" g "], %[" e "], %[fc]\n\t"    /* ~e & g */                                   \
  "xorq %[" ab "], %[t0]\n\t"                                                             \
  "rorxq $14, %[" e "], %[s0]\n\t"                                                        \
  "addq %[fc], %[" h "]\n\t"               /* + Choose(e, f, g) */                        \
  "xorq %[s0], %[t0]\n\t"                  /* Sigma1(e) */                                \
  "movq %[" a "], %[" ab "]\n\t"                                                          \
  "rorxq $39, %[" a "], %[fc]\n\t"                                                        \
  "addq %[t0], %[" h "]\n\t"               /* h = T1 */                                   \
  "xorq %[" b "], %[" ab "]\n\t"           /* a ^ b */                                    \
  "rorxq $34, %[" a "], %[s0]\n\t"                                                        \
  "rorxq $28, %[" a "], %[t0]\n\t"                                                        \
  "addq %[" h "], %[" d "]\n\t"            /* the new e */                                \
  "andq %[" ab "], %[" bc "]\n\t"                                                         \
  "xorq %[fc], %[s0]\n\t"                                                                 \
  "xorq %[" b "], %[" bc "]\n\t"           /* Majority(a, b, c) */                        \
  "xorq %[t0], %[s0]\n\t"                  /* Sigma0(a), added in the next round */       \
  "addq %[" bc "], %[" h "]\n\t"           /* the new a, less Sigma0(a) */                \
  "movq %[" e "], %[fc]\n\t"               /* the next round's f */

// The working variables of the BMI2 rounds, and what one call of eight rounds
// hands to the next: b ^ c, the Sigma0 still to be added to a, and a copy of f.
struct RoundsBmi2 {
  std::uint64_t v[8];
  std::uint64_t bc, s0, fc;

  // The working variables from and to the state in memory. Each copy is one
  // block of eight 64-bit moves from one base register: left to itself, the
  // compiler copies them as one vector, and then keeps them in memory across the
  // rounds instead of in registers; and with one memory operand a word, it keeps
  // the eight addresses in vector registers and fetches each before its move.
  void Load(const std::uint64_t* state) {
    __asm__(
        "movq 0(%[p]), %[a]\n\tmovq 8(%[p]), %[b]\n\tmovq 16(%[p]), %[c]\n\t"
        "movq 24(%[p]), %[d]\n\tmovq 32(%[p]), %[e]\n\tmovq 40(%[p]), %[f]\n\t"
        "movq 48(%[p]), %[g]\n\tmovq 56(%[p]), %[h]"
        : [a] "=&r"(v[0]), [b] "=&r"(v[1]), [c] "=&r"(v[2]), [d] "=&r"(v[3]), [e] "=&r"(v[4]),
          [f] "=&r"(v[5]), [g] "=&r"(v[6]), [h] "=&r"(v[7])
        : [p] "r"(state), "m"(*reinterpret_cast<const std::uint64_t(*)[8]>(state)));
  }

  void Store(std::uint64_t* state) const {
    __asm__(
        "movq %[a], 0(%[p])\n\tmovq %[b], 8(%[p])\n\tmovq %[c], 16(%[p])\n\t"
        "movq %[d], 24(%[p])\n\tmovq %[e], 32(%[p])\n\tmovq %[f], 40(%[p])\n\t"
        "movq %[g], 48(%[p])\n\tmovq %[h], 56(%[p])"
        : "=m"(*reinterpret_cast<std::uint64_t(*)[8]>(state))
        : [p] "r"(state), [a] "r"(v[0]), [b] "r"(v[1]), [c] "r"(v[2]), [d] "r"(v[3]),
          [e] "r"(v[4]), [f] "r"(v[5]), [g] "r"(v[6]), [h] "r"(v[7]));
  }

  // Store with one memory operand a word, for memory the compiler can address
  // without a register of its own (the stack frame): measured quicker there.
  void StoreWords(std::uint64_t* state) const {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) __asm__("movq %1, %0" : "=m"(state[i]) : "r"(v[i]));
  }

  // Before a block's first round, with v holding the state.
  void Begin() {
    bc = v[1] ^ v[2];
    s0 = 0;
    fc = v[5];
  }

  // After a block's last round: v becomes the next state, `start` being the state
  // the block began with.
  void End(const std::uint64_t* start) {
    v[0] += s0;
    __asm__(
        "addq 0(%[p]), %[a]\n\taddq 8(%[p]), %[b]\n\taddq 16(%[p]), %[c]\n\t"
        "addq 24(%[p]), %[d]\n\taddq 32(%[p]), %[e]\n\taddq 40(%[p]), %[f]\n\t"
        "addq 48(%[p]), %[g]\n\taddq 56(%[p]), %[h]"
        : [a] "+r"(v[0]), [b] "+r"(v[1]), [c] "+r"(v[2]), [d] "+r"(v[3]), [e] "+r"(v[4]),
          [f] "+r"(v[5]), [g] "+r"(v[6]), [h] "+r"(v[7])
        : [p] "r"(start), "m"(*reinterpret_cast<const std::uint64_t(*)[8]>(start))
        : "cc");
  }

  // End with one memory operand a word, for the stack frame as StoreWords.
  void EndWords(const std::uint64_t* start) {
    v[0] += s0;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) __asm__("addq %1, %0" : "+r"(v[i]) : "m"(start[i]));
  }
};

// How the rounds tell the compiler that they read the eight schedule words. An
// "m" operand names exactly those words; it is measurably quicker, but costs a
// register of its own where the compiler does not reuse the pointer for it
// (unoptimised builds, clang), and there the rounds would not fit in the
// registers, so those builds declare a read of memory in general instead.
#if defined(__OPTIMIZE__) && !defined(__clang__)
#define KORVEL_ROUNDS_INPUTS(wk) \
  [wk] "r"(wk), "m"(*reinterpret_cast<const std::uint64_t(*)[8 * kStride]>(wk))
#else
#define KORVEL_ROUNDS_INPUTS(wk) [wk] "r"(wk) : "memory"
#endif

#define KORVEL_EIGHT_ROUNDS(w0, w1, w2, w3, w4, w5, w6, w7)                                     \
  __asm__(KORVEL_ROUND("a", "b", "d", "e", "f", "g", "h", w0, "bc", "ab")                      \
          KORVEL_ROUND("h", "a", "c", "d", "e", "f", "g", w1, "ab", "bc")                      \
          KORVEL_ROUND("g", "h", "b", "c", "d", "e", "f", w2, "bc", "ab")                      \
          KORVEL_ROUND("f", "g", "a", "b", "c", "d", "e", w3, "ab", "bc")                      \
          KORVEL_ROUND("e", "f", "h", "a", "b", "c", "d", w4, "bc", "ab")                      \
          KORVEL_ROUND("d", "e", "g", "h", "a", "b", "c", w5, "ab", "bc")                      \
          KORVEL_ROUND("c", "d", "f", "g", "h", "a", "b", w6, "bc", "ab")                      \
          KORVEL_ROUND("b", "c", "e", "f", "g", "h", "a", w7, "ab", "bc")                      \
          : [a] "+r"(r.v[0]), [b] "+r"(r.v[1]), [c] "+r"(r.v[2]), [d] "+r"(r.v[3]),             \
            [e] "+r"(r.v[4]), [f] "+r"(r.v[5]), [g] "+r"(r.v[6]), [h] "+r"(r.v[7]),             \
            [bc] "+r"(r.bc), [s0] "+r"(r.s0), [fc] "+r"(r.fc), [ab] "=&r"(ab), [t0] "=&r"(t0)   \
          : KORVEL_ROUNDS_INPUTS(wk))

// Eight rounds. Schedule word i of the eight is read from wk[i * kStride]: 1 for
// one block's own schedule, 4 for a block's lane of a four-block schedule. Only
// the vector engines, which require BMI2, run it.
template <int kStride = 1>
[[gnu::always_inline]] inline void EightRoundsBmi2(RoundsBmi2& r, const std::uint64_t* wk) {
  static_assert(kStride == 1 || kStride == 4);
  std::uint64_t ab, t0;
  if constexpr (kStride == 1) {
    KORVEL_EIGHT_ROUNDS("0", "8", "16", "24", "32", "40", "48", "56");
  } else {
    KORVEL_EIGHT_ROUNDS("0", "32", "64", "96", "128", "160", "192", "224");
  }
}
#undef KORVEL_EIGHT_ROUNDS
#undef KORVEL_ROUNDS_INPUTS
#undef KORVEL_ROUND

// Round constants repeated four times, one row per round, for the four-block schedule.
struct LaneConstants {
  std::uint64_t k[80][4];
};

constexpr LaneConstants MakeLaneConstants() {
  LaneConstants c{};
  for (int t = 0; t < 80; ++t) {
    for (int j = 0; j < 4; ++j) c.k[t][j] = kRoundConstants[t];
  }
  return c;
}

alignas(64) constexpr LaneConstants kLaneConstants = MakeLaneConstants();

namespace avx2 {
#define KORVEL_ENGINE_TARGET __attribute__((target("avx2,bmi,bmi2")))
#include "hash/sha512_vector.inc"
#include "hash/sha512_lanes.inc"
#undef KORVEL_ENGINE_TARGET
}  // namespace avx2

namespace avx512 {
#define KORVEL_ENGINE_TARGET __attribute__((target("avx2,avx512f,avx512vl,bmi,bmi2")))
#define KORVEL_ENGINE_AVX512 1
#include "hash/sha512_vector.inc"
// GCC 12's 512-bit rotate and shift intrinsics start from a deliberately
// undefined vector, which its uninitialised-use check reports wherever they are
// inlined (as "maybe" where the code around them is a loop); the vector is never
// read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "hash/sha512_lanes.inc"
#pragma GCC diagnostic pop
#undef KORVEL_ENGINE_AVX512
#undef KORVEL_ENGINE_TARGET
}  // namespace avx512

bool CpuHasAvx2Bmi2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2");
}

bool CpuHasAvx512Vl() {
  __builtin_cpu_init();
  return CpuHasAvx2Bmi2() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl");
}

#endif  // KORVEL_SHA512_X86

using CompressFn = void (*)(std::uint64_t*, const std::uint8_t*, std::size_t);

using CompressLanesFn = void (*)(Sha512LaneState&, const Sha512LaneBlock&);

using HmacChainFn = void (*)(const std::uint64_t*, const std::uint64_t*, std::uint64_t*,
                             std::uint64_t*, std::int32_t);

using HmacChainLanesFn = void (*)(const Sha512LaneState&, const Sha512LaneState&,
                                  Sha512LaneState&, Sha512LaneState&, std::int32_t);

CompressFn g_compress = nullptr;  // chosen on first use
Sha512Engine g_engine = Sha512Engine::Portable;
// The lane engines of the engine in use: eight lanes and four lanes, each absent
// where the engine has none (the portable engine has neither).
CompressLanesFn g_lanes8 = nullptr;
CompressLanesFn g_lanes4 = nullptr;
// The HMAC chains of the engine in use: one lane (every engine has it), eight
// lanes and four lanes as above.
HmacChainFn g_chain1 = nullptr;
HmacChainLanesFn g_chain8 = nullptr;
HmacChainLanesFn g_chain4 = nullptr;
// The HMAC chain of two sets of eight lanes, their rounds interleaved (AVX-512).
using HmacChainPairFn = void (*)(const Sha512LaneState*, const Sha512LaneState*, Sha512LaneState*,
                                 Sha512LaneState*, std::int32_t);
HmacChainPairFn g_chainPair = nullptr;

void Compress(std::uint64_t* state, const std::uint8_t* blocks, std::size_t count) {
  if (g_compress == nullptr) Sha512SelectBestEngine();
  g_compress(state, blocks, count);
}

// BitCount += bits, as a 128-bit addition.
void AddBits(Sha512Context& c, std::uint64_t bits) {
  const std::uint64_t low = (std::uint64_t{c.BitCount[1]} << 32) | c.BitCount[0];
  const std::uint64_t sum = low + bits;
  c.BitCount[0] = static_cast<std::uint32_t>(sum);
  c.BitCount[1] = static_cast<std::uint32_t>(sum >> 32);
  if (sum < low && ++c.BitCount[2] == 0) ++c.BitCount[3];
}

}  // namespace

bool Sha512EngineSupported(Sha512Engine engine) {
  switch (engine) {
    case Sha512Engine::Portable:
      return true;
    case Sha512Engine::Avx2:
#ifdef KORVEL_SHA512_X86
      return CpuHasAvx2Bmi2();
#else
      return false;
#endif
    case Sha512Engine::Avx512:
#ifdef KORVEL_SHA512_X86
      return CpuHasAvx512Vl();
#else
      return false;
#endif
  }
  return false;
}

bool Sha512SelectEngine(Sha512Engine engine) {
  if (!Sha512EngineSupported(engine)) return false;
  g_lanes8 = nullptr;
  g_lanes4 = nullptr;
  g_chain8 = nullptr;
  g_chain4 = nullptr;
  g_chainPair = nullptr;
  switch (engine) {
    case Sha512Engine::Portable:
      g_compress = &CompressPortable;
      g_chain1 = &HmacChainPortable;
      break;
    case Sha512Engine::Avx2:
#ifdef KORVEL_SHA512_X86
      g_compress = &avx2::Compress;
      g_lanes4 = &avx2::CompressLanes4;
      g_chain1 = &avx2::HmacChain1;
      g_chain4 = &avx2::HmacChainLanes4;
#endif
      break;
    case Sha512Engine::Avx512:
#ifdef KORVEL_SHA512_X86
      g_compress = &avx512::Compress;
      g_lanes8 = &avx512::CompressLanes8;
      g_lanes4 = &avx512::CompressLanes4;
      g_chain1 = &avx512::HmacChain1;
      g_chain8 = &avx512::HmacChainLanes8;
      g_chain4 = &avx512::HmacChainLanes4;
      g_chainPair = &avx512::HmacChainPairAvx512;
#endif
      break;
  }
  g_engine = engine;
  return true;
}

void Sha512SelectBestEngine() {
  for (Sha512Engine e : {Sha512Engine::Avx512, Sha512Engine::Avx2, Sha512Engine::Portable}) {
    if (Sha512SelectEngine(e)) return;
  }
}

Sha512Engine Sha512ActiveEngine() {
  if (g_compress == nullptr) Sha512SelectBestEngine();
  return g_engine;
}

int Sha512LaneCount() {
  if (g_compress == nullptr) Sha512SelectBestEngine();
  return g_lanes8 != nullptr ? 8 : g_lanes4 != nullptr ? 4 : 1;
}

void Sha512LaneReset(Sha512LaneState& state, int lane) {
  for (int j = 0; j < 8; ++j) state.H[j][lane] = kInitialHash[j];
}

void Sha512CompressLanes(Sha512LaneState& state, const Sha512LaneBlock& block, int lanes) {
  if (g_compress == nullptr) Sha512SelectBestEngine();
  if (lanes > 4 && g_lanes8 != nullptr) {
    g_lanes8(state, block);
  } else if (lanes > 1 && g_lanes4 != nullptr) {
    g_lanes4(state, block);
  } else {
    // One lane: the single-message engine, which is quicker for one block than a
    // vector of lanes of which only one counts.
    for (int l = 0; l < lanes; ++l) {
      std::uint64_t h[8];
      alignas(16) std::uint8_t bytes[kSha512BlockSize];
      for (int j = 0; j < 8; ++j) h[j] = state.H[j][l];
      for (int t = 0; t < 16; ++t) StoreBigEndian64(bytes + 8 * t, block.W[t][l]);
      g_compress(h, bytes, 1);
      for (int j = 0; j < 8; ++j) state.H[j][l] = h[j];
      Wipe(bytes, sizeof bytes);
      Wipe(h, sizeof h);
    }
  }
}

void Sha512HmacChainLanes(const Sha512LaneState& inner, const Sha512LaneState& outer,
                          Sha512LaneState& u, Sha512LaneState& t, std::int32_t rounds, int lanes) {
  if (g_compress == nullptr) Sha512SelectBestEngine();
  if (rounds < 1) return;
  if (lanes > 4 && g_chain8 != nullptr) {
    g_chain8(inner, outer, u, t, rounds);
  } else if (lanes > 1 && g_chain4 != nullptr) {
    g_chain4(inner, outer, u, t, rounds);
  } else {
    // One lane at a time, each lane's words gathered into a row of their own.
    for (int l = 0; l < lanes; ++l) {
      alignas(64) std::uint64_t row[4][8];  // inner, outer, U, T
      for (int j = 0; j < 8; ++j) {
        row[0][j] = inner.H[j][l];
        row[1][j] = outer.H[j][l];
        row[2][j] = u.H[j][l];
        row[3][j] = t.H[j][l];
      }
      g_chain1(row[0], row[1], row[2], row[3], rounds);
      for (int j = 0; j < 8; ++j) {
        u.H[j][l] = row[2][j];
        t.H[j][l] = row[3][j];
      }
      Wipe(row, sizeof row);
    }
  }
}

int Sha512ChainLaneCount() {
  if (g_compress == nullptr) Sha512SelectBestEngine();
  return g_chainPair != nullptr ? kSha512MaxChainLanes : Sha512LaneCount();
}

void Sha512HmacChainLanePairs(const Sha512LaneState (&inner)[2], const Sha512LaneState (&outer)[2],
                              Sha512LaneState (&u)[2], Sha512LaneState (&t)[2], std::int32_t rounds,
                              int lanes) {
  if (g_compress == nullptr) Sha512SelectBestEngine();
  if (rounds < 1) return;
  if (lanes > kSha512MaxLanes && g_chainPair != nullptr) {
    g_chainPair(inner, outer, u, t, rounds);
    return;
  }
  Sha512HmacChainLanes(inner[0], outer[0], u[0], t[0], rounds, std::min(lanes, kSha512MaxLanes));
  if (lanes > kSha512MaxLanes) {
    Sha512HmacChainLanes(inner[1], outer[1], u[1], t[1], rounds, lanes - kSha512MaxLanes);
  }
}

namespace {

// A message on its way through a lane: its whole blocks are read from the
// caller's buffer, the rest and the padding from a tail of its own.
struct LaneMessage {
  const Sha512Message* message = nullptr;  // none: the lane is idle
  const std::uint8_t* data = nullptr;
  std::size_t wholeBlocks = 0;
  std::size_t blocks = 0;  // whole blocks and tail blocks
  std::size_t next = 0;    // the block the lane compresses next
  alignas(16) std::uint8_t tail[2 * kSha512BlockSize];

  void Start(const Sha512Message& m) {
    message = &m;
    data = static_cast<const std::uint8_t*>(m.data);
    const std::size_t n = data != nullptr ? m.length : 0;
    wholeBlocks = n / kSha512BlockSize;
    const std::size_t rest = n % kSha512BlockSize;
    const std::size_t tailBlocks = rest < 112 ? 1 : 2;
    blocks = wholeBlocks + tailBlocks;
    next = 0;
    std::memset(tail, 0, sizeof tail);
    if (rest > 0) std::memcpy(tail, data + wholeBlocks * kSha512BlockSize, rest);
    tail[rest] = 0x80;
    const std::size_t end = tailBlocks * kSha512BlockSize;
    StoreBigEndian64(tail + end - 16, static_cast<std::uint64_t>(n >> 61));
    StoreBigEndian64(tail + end - 8, static_cast<std::uint64_t>(n) << 3);
  }

  const std::uint8_t* Block() const {
    return next < wholeBlocks ? data + next * kSha512BlockSize
                              : tail + (next - wholeBlocks) * kSha512BlockSize;
  }
};

}  // namespace

void Sha512DigestMany(const Sha512Message* messages, std::size_t count) {
  const int width = Sha512LaneCount();
  LaneMessage lanes[kSha512MaxLanes];
  Sha512LaneState state{};
  Sha512LaneBlock block{};
  std::size_t taken = 0;
  int busy = 0;  // lanes 0 .. busy-1 hold every message in progress
  auto take = [&](int l) {
    if (taken < count) {
      lanes[l].Start(messages[taken++]);
      Sha512LaneReset(state, l);
    } else {
      lanes[l].message = nullptr;
    }
  };
  for (int l = 0; l < width; ++l) take(l);
  busy = static_cast<int>(std::min<std::size_t>(count, static_cast<std::size_t>(width)));
  while (busy > 0) {
    for (int l = 0; l < busy; ++l) {
      if (lanes[l].message == nullptr) continue;
      const std::uint8_t* b = lanes[l].Block();
      for (int t = 0; t < 16; ++t) block.W[t][l] = LoadBigEndian64(b + 8 * t);
    }
    Sha512CompressLanes(state, block, busy);
    for (int l = 0; l < busy; ++l) {
      LaneMessage& m = lanes[l];
      if (m.message == nullptr || ++m.next < m.blocks) continue;
      for (int j = 0; j < 8; ++j) StoreBigEndian64(m.message->digest + 8 * j, state.H[j][l]);
      take(l);
    }
    // Idle lanes at the top are left out of the next compressions.
    while (busy > 0 && lanes[busy - 1].message == nullptr) --busy;
  }
  for (LaneMessage& m : lanes) Wipe(m.tail, sizeof m.tail);
  Wipe(&state, sizeof state);
  Wipe(&block, sizeof block);
}

void Sha512Init(HashContext& ctx) {
  std::memset(&ctx, 0, sizeof ctx);
  std::memcpy(ctx.Sha512.State, kInitialHash, sizeof kInitialHash);
}

void Sha512Update(HashContext& ctx, const void* data, std::int32_t length) {
  if (length <= 0 || data == nullptr) return;
  Sha512Context& c = ctx.Sha512;
  AddBits(c, static_cast<std::uint64_t>(length) * 8);

  const auto* p = static_cast<const std::uint8_t*>(data);
  auto left = static_cast<std::size_t>(length);
  std::size_t fill = c.BlockFill;
  if (fill != 0) {
    const std::size_t take = left < kSha512BlockSize - fill ? left : kSha512BlockSize - fill;
    std::memcpy(c.Block + fill, p, take);
    fill += take;
    p += take;
    left -= take;
    if (fill < kSha512BlockSize) {
      c.BlockFill = static_cast<std::uint32_t>(fill);
      return;
    }
    Compress(c.State, c.Block, 1);
  }
  // Whole blocks are compressed straight from the caller's buffer.
  if (left >= kSha512BlockSize) {
    const std::size_t blocks = left / kSha512BlockSize;
    Compress(c.State, p, blocks);
    p += blocks * kSha512BlockSize;
    left -= blocks * kSha512BlockSize;
  }
  std::memcpy(c.Block, p, left);
  c.BlockFill = static_cast<std::uint32_t>(left);
}

void Sha512FinalBits(HashContext& ctx, std::uint8_t* digest, std::uint8_t bits,
                     std::int32_t bitCount) {
  Sha512Context& c = ctx.Sha512;
  const std::size_t fill = c.BlockFill % kSha512BlockSize;
  if (bitCount >= 1 && bitCount <= 7) {
    c.Block[fill] = static_cast<std::uint8_t>((bits & kKeepMask[bitCount]) | kPadBit[bitCount]);
    AddBits(c, static_cast<std::uint64_t>(bitCount));
  } else {
    c.Block[fill] = 0x80;
  }
  std::memset(c.Block + fill + 1, 0, kSha512BlockSize - 1 - fill);
  if (fill >= 112) {  // no room left for the length
    Compress(c.State, c.Block, 1);
    std::memset(c.Block, 0, kSha512BlockSize);
  }
  StoreBigEndian64(c.Block + 112, (std::uint64_t{c.BitCount[3]} << 32) | c.BitCount[2]);
  StoreBigEndian64(c.Block + 120, (std::uint64_t{c.BitCount[1]} << 32) | c.BitCount[0]);
  Compress(c.State, c.Block, 1);
  for (int i = 0; i < 8; ++i) StoreBigEndian64(digest + 8 * i, c.State[i]);
  Wipe(&ctx, sizeof ctx);
}

void Sha512Final(HashContext& ctx, std::uint8_t* digest) { Sha512FinalBits(ctx, digest, 0, 0); }

// The same result as init, update and final on a context of its own, without the
// 448-byte context: whole blocks are compressed straight from the caller's buffer,
// the rest and the padding are built in a two-block buffer on the stack, and only
// the bytes actually used are wiped afterwards.
void Sha512Digest(std::uint8_t* digest, const void* data, std::int32_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  const std::size_t n = (length > 0 && p != nullptr) ? static_cast<std::size_t>(length) : 0;
  std::uint64_t state[8];
  std::memcpy(state, kInitialHash, sizeof state);
  const std::size_t whole = n / kSha512BlockSize;
  if (whole > 0) Compress(state, p, whole);
  const std::size_t rest = n % kSha512BlockSize;
  const std::size_t tailBlocks = rest < 112 ? 1 : 2;  // 16 bytes are needed for the length
  const std::size_t tailBytes = tailBlocks * kSha512BlockSize;
  alignas(16) std::uint8_t tail[2 * kSha512BlockSize];
  if (rest > 0) std::memcpy(tail, p + whole * kSha512BlockSize, rest);
  tail[rest] = 0x80;
  std::memset(tail + rest + 1, 0, tailBytes - 8 - (rest + 1));
  // The bit count fits in 64 bits (length < 2^31), so the upper half of the
  // 128-bit length field is zero and was cleared just above.
  StoreBigEndian64(tail + tailBytes - 8, static_cast<std::uint64_t>(n) * 8);
  Compress(state, tail, tailBlocks);
  for (int i = 0; i < 8; ++i) StoreBigEndian64(digest + 8 * i, state[i]);
  Wipe(tail, tailBytes);
  Wipe(state, sizeof state);
}

namespace {
constexpr std::int32_t kSha512Oid[9] = {2, 16, 840, 1, 101, 3, 4, 2, 3};
}  // namespace

constinit const HashDescriptor Sha512Descriptor = {
    .Signature = kHashDescriptorSignature,
    .DescriptorSize = kHashDescriptorSize,
    .DescriptorVersion = kHashDescriptorVersion,
    .BlockLength = 128,
    .DigestLength = 64,
    .Init = &Sha512Init,
    .Final = &Sha512Final,
    .Update = &Sha512Update,
    .AlgorithmId = 7,
    .Name = {6, 'S', 'H', 'A', '5', '1', '2', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
             ' ', ' '},
    .Oid = kSha512Oid,
    .OidLength = 9,
    .Reserved1 = 0,
    .FinalBits = &Sha512FinalBits,
    .Reserved2 = {},
};

}  // namespace korvel
