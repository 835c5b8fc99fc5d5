#include "hash/hash_registry.h"

#include <algorithm>
#include <cstring>

#include "hash/sha512.h"
#include "hash/wipe.h"

namespace korvel {
namespace {

constinit const HashDescriptor* g_slots[kHashRegistrySlots] = {};
constinit bool g_started = false;

void EnsureStarted() {
  if (!g_started) InitHashRegistry();
}

// Start-up registration. It lives in the same object as the registry calls, so a
// program that uses the registry always links it in.
[[maybe_unused]] const bool g_startup = (EnsureStarted(), true);

bool ValidForSlot(std::int32_t id, const HashDescriptor* d) {
  return id >= 0 && id < kHashRegistrySlots && d != nullptr && d->AlgorithmId == id &&
         d->Signature == kHashDescriptorSignature &&
         d->DescriptorVersion == kHashDescriptorVersion && d->DescriptorSize == kHashDescriptorSize;
}

void XorBlock(std::uint8_t* block, std::size_t n, std::uint8_t mask) {
  for (std::size_t i = 0; i < n; ++i) block[i] ^= mask;
}

}  // namespace

void InitHashRegistry() {
  g_started = true;
  for (auto& slot : g_slots) slot = nullptr;
  RegisterHashDescriptor(Sha512Descriptor.AlgorithmId, &Sha512Descriptor);
}

void RegisterHashDescriptor(std::int32_t id, const HashDescriptor* descriptor) {
  EnsureStarted();
  if (ValidForSlot(id, descriptor)) g_slots[id] = descriptor;
}

const HashDescriptor* FindHashDescriptor(std::int32_t id) {
  EnsureStarted();
  if (id < 0 || id >= kHashRegistrySlots) return nullptr;
  const HashDescriptor* d = g_slots[id];
  if (d == nullptr || d->Signature != kHashDescriptorSignature || d->AlgorithmId != id) {
    return nullptr;
  }
  return d;
}

void HashBuffer(const HashDescriptor* descriptor, std::uint8_t* digest, const void* data,
                std::int32_t length) {
  if (descriptor == nullptr || descriptor->Signature != kHashDescriptorSignature) return;
  HashContext ctx;
  descriptor->Init(ctx);
  descriptor->Update(ctx, data, length);
  descriptor->Final(ctx, digest);
}

void HmacInit(HmacContext& ctx, const HashDescriptor* descriptor, const void* key,
              std::int32_t keyLength) {
  std::memset(&ctx, 0, sizeof ctx);
  if (descriptor == nullptr) return;
  ctx.Descriptor = descriptor;
  const std::size_t block = descriptor->BlockLength;
  if (keyLength > 0 && key != nullptr) {
    if (static_cast<std::size_t>(keyLength) > block) {
      std::uint8_t hashed[kMaxHashDigest] = {};
      HashBuffer(descriptor, hashed, key, keyLength);
      std::memcpy(ctx.KeyBlock, hashed, descriptor->DigestLength);
      Wipe(hashed, sizeof hashed);
    } else {
      std::memcpy(ctx.KeyBlock, key, static_cast<std::size_t>(keyLength));
    }
  }
  XorBlock(ctx.KeyBlock, block, 0x36);
  descriptor->Init(ctx.Hash);
  descriptor->Update(ctx.Hash, ctx.KeyBlock, static_cast<std::int32_t>(block));
}

void HmacUpdate(HmacContext& ctx, const void* data, std::int32_t length) {
  if (ctx.Descriptor != nullptr) ctx.Descriptor->Update(ctx.Hash, data, length);
}

void HmacFinal(HmacContext& ctx, std::uint8_t* mac) {
  const HashDescriptor* d = ctx.Descriptor;
  if (d == nullptr) return;
  const std::size_t block = d->BlockLength;
  d->Final(ctx.Hash, mac);            // inner digest
  XorBlock(ctx.KeyBlock, block, 0x6A);  // inner mask 36 becomes outer mask 5C
  d->Init(ctx.Hash);
  d->Update(ctx.Hash, ctx.KeyBlock, static_cast<std::int32_t>(block));
  d->Update(ctx.Hash, mac, d->DigestLength);
  d->Final(ctx.Hash, mac);
}

namespace {

// Through the descriptor's operations, for any algorithm. The password keys two
// contexts once, the inner hash after the key block ^ 36 and the outer after the
// key block ^ 5C; every HMAC of the iterations starts from copies of them (a
// context is a plain value, and a copy goes on from where the original stood).
// The arguments have been checked.
void Pbkdf2Generic(const HashDescriptor* descriptor, const void* password,
                   std::int32_t passwordLength, const void* salt, std::int32_t saltLength,
                   std::int32_t iterations, std::uint8_t* output, std::int32_t outputLength) {
  const std::int32_t hLen = descriptor->DigestLength;
  const std::int32_t blocks = (outputLength - 1) / hLen + 1;
  std::int32_t written = 0;
  std::uint8_t counter[4] = {0, 0, 0, 0};
  std::uint8_t u[kMaxHashDigest];
  std::uint8_t t[kMaxHashDigest];
  HmacContext keyed;  // its hash: the inner keyed state
  HashContext outer;  // the outer keyed state
  HashContext running;

  HmacInit(keyed, descriptor, password, passwordLength);
  XorBlock(keyed.KeyBlock, descriptor->BlockLength, 0x6A);  // inner mask 36 becomes outer 5C
  descriptor->Init(outer);
  descriptor->Update(outer, keyed.KeyBlock, descriptor->BlockLength);

  for (std::int32_t i = 1; i <= blocks; ++i) {
    for (int k = 3; k >= 0; --k) {  // big-endian increment: counter now holds i
      if (++counter[k] != 0) break;
    }
    std::memset(t, 0, sizeof t);
    for (std::int32_t j = 1; j <= iterations; ++j) {
      running = keyed.Hash;
      if (j == 1) {
        descriptor->Update(running, salt, saltLength);
        descriptor->Update(running, counter, 4);
      } else {
        descriptor->Update(running, u, hLen);
      }
      descriptor->Final(running, u);  // the inner digest
      running = outer;
      descriptor->Update(running, u, hLen);
      descriptor->Final(running, u);
      for (std::int32_t k = 0; k < hLen; ++k) t[k] ^= u[k];
    }
    for (std::int32_t k = 0; k < hLen && written < outputLength; ++k) output[written++] = t[k];
  }

  Wipe(&keyed, sizeof keyed);
  Wipe(&outer, sizeof outer);
  Wipe(&running, sizeof running);
  Wipe(u, sizeof u);
  Wipe(t, sizeof t);
}

std::int32_t CheckPbkdf2(const HashDescriptor* descriptor, const void* password,
                         std::int32_t passwordLength, const void* salt, std::int32_t saltLength) {
  if (descriptor == nullptr) return kPbkdf2NoDescriptor;
  if (descriptor->DigestLength == 0) return kPbkdf2NoDigest;
  if ((password == nullptr && passwordLength > 0) || (salt == nullptr && saltLength > 0)) {
    return kPbkdf2NullArgument;
  }
  return kPbkdf2Ok;
}

// ---- PBKDF2-HMAC-SHA-512 on the lanes ----------------------------------------
//
// One lane computes one output block T_i of one job: the job's password as HMAC
// key, the salt followed by the block number i in the first iteration. The key
// is compressed once a lane, masked for the inner and for the outer hash; every
// HMAC after that starts from these keyed states, so an iteration costs two
// compressions. Every message is a whole number of blocks known in advance, so
// the blocks are made directly as words: the salt block of the first
// iteration, then U or the inner digest followed by the padding of a 192-byte
// message.

constexpr std::uint64_t kInnerMask = 0x3636363636363636;
constexpr std::uint64_t kInnerToOuterMask = 0x3636363636363636 ^ 0x5C5C5C5C5C5C5C5C;
// The padding and length of a message of one key block and one digest.
constexpr std::uint64_t kPadWord = 0x8000000000000000;
constexpr std::uint64_t kKeyAndDigestBits = (128 + 64) * 8;

// The salt and block number must fit in the first iteration's second block,
// beside the padding byte and the 16-byte length.
constexpr std::int32_t kMaxLaneSalt = 128 - 4 - 1 - 16;

// Beside the salt and block number, where the output block goes.
struct LaneUnit {
  const Pbkdf2Job* job;
  const std::uint8_t* key;  // the HMAC key: the password, or its digest when longer than a block
  std::int32_t keyLength;
  std::uint32_t block;      // 1, 2, ...
};

std::uint64_t LoadWord(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

void StoreWord(std::uint8_t* p, std::uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

// Everything one group of lanes works on, in up to two sets of lanes (the
// second for units kSha512MaxLanes and up); it is wiped as a whole at the end.
struct LaneWork {
  Sha512LaneState inner[2];  // keyed: the initial hash value after the key block ^ 36
  Sha512LaneState outer[2];  // keyed: after the key block ^ 5C
  Sha512LaneState u[2];      // U of the latest iteration (first the inner digest)
  Sha512LaneState t[2];      // the running XOR of the U
  Sha512LaneBlock block;     // the masked key blocks, the first message, the first digest
  std::uint8_t bytes[kSha512BlockSize];
};

// Writes lane l's output block into its job's output.
void WriteLaneOutput(const LaneUnit& unit, int l, LaneWork& w) {
  const Pbkdf2Job& job = *unit.job;
  const Sha512LaneState& t = w.t[l / kSha512MaxLanes];
  for (int k = 0; k < 8; ++k) StoreWord(w.bytes + 8 * k, t.H[k][l % kSha512MaxLanes]);
  const std::int32_t at = static_cast<std::int32_t>(unit.block - 1) * 64;
  const std::int32_t n = std::min<std::int32_t>(64, job.outputLength - at);
  std::memcpy(job.output + at, w.bytes, static_cast<std::size_t>(n));
}

// The keyed states and the first iteration of `count` units (at most
// kSha512MaxLanes), set `set` of w.
void StartLaneSet(const LaneUnit* units, int count, int set, LaneWork& w) {
  Sha512LaneState& inner = w.inner[set];
  Sha512LaneState& outer = w.outer[set];
  Sha512LaneState& u = w.u[set];
  // The keyed states: the padded key, masked, compressed from the initial hash value.
  for (int l = 0; l < count; ++l) {
    const LaneUnit& unit = units[l];
    Sha512LaneReset(inner, l);
    Sha512LaneReset(outer, l);
    std::memset(w.bytes, 0, sizeof w.bytes);
    if (unit.keyLength > 0) std::memcpy(w.bytes, unit.key, static_cast<std::size_t>(unit.keyLength));
    for (int k = 0; k < 16; ++k) w.block.W[k][l] = LoadWord(w.bytes + 8 * k) ^ kInnerMask;
  }
  Sha512CompressLanes(inner, w.block, count);
  for (int k = 0; k < 16; ++k) {
    for (int l = 0; l < count; ++l) w.block.W[k][l] ^= kInnerToOuterMask;
  }
  Sha512CompressLanes(outer, w.block, count);

  // The first iteration: the inner hash of salt and block number, then the outer
  // hash of the inner digest.
  for (int l = 0; l < count; ++l) {
    const Pbkdf2Job& job = *units[l].job;
    const std::size_t saltLength = job.saltLength > 0 ? static_cast<std::size_t>(job.saltLength) : 0;
    std::memset(w.bytes, 0, sizeof w.bytes);
    if (saltLength > 0) std::memcpy(w.bytes, job.salt, saltLength);
    // The block number as 4 big-endian bytes, then the padding byte.
    StoreWord(w.bytes + saltLength,
              (std::uint64_t{units[l].block} << 32) | (std::uint64_t{0x80} << 24));
    StoreWord(w.bytes + 120, (128 + saltLength + 4) * 8);
    for (int k = 0; k < 16; ++k) w.block.W[k][l] = LoadWord(w.bytes + 8 * k);
  }
  u = inner;
  Sha512CompressLanes(u, w.block, count);
  for (int k = 0; k < 16; ++k) {
    for (int l = 0; l < kSha512MaxLanes; ++l) {
      w.block.W[k][l] = k < 8 ? u.H[k][l] : k == 8 ? kPadWord : k == 15 ? kKeyAndDigestBits : 0;
    }
  }
  u = outer;
  Sha512CompressLanes(u, w.block, count);
  w.t[set] = u;
}

// Derives the output blocks of `count` units (at most kSha512MaxChainLanes) side by side.
void DeriveLaneGroup(const LaneUnit* units, int count, LaneWork& w) {
  for (int set = 0; set * kSha512MaxLanes < count; ++set) {
    StartLaneSet(units + set * kSha512MaxLanes, std::min(count - set * kSha512MaxLanes, kSha512MaxLanes),
                 set, w);
  }

  // The other iterations, in stages: every lane runs up to the smallest count
  // not yet reached, and the lanes whose count it is are then complete.
  std::int32_t done = 1;
  for (;;) {
    for (int l = 0; l < count; ++l) {
      if (units[l].job->iterations == done) WriteLaneOutput(units[l], l, w);
    }
    std::int32_t next = 0;
    for (int l = 0; l < count; ++l) {
      const std::int32_t n = units[l].job->iterations;
      if (n > done && (next == 0 || n < next)) next = n;
    }
    if (next == 0) break;
    Sha512HmacChainLanePairs(w.inner, w.outer, w.u, w.t, next - done, count);
    done = next;
  }
}
}  // namespace

std::int32_t Pbkdf2(const HashDescriptor* descriptor, const void* password,
                    std::int32_t passwordLength, const void* salt, std::int32_t saltLength,
                    std::int32_t iterations, std::uint8_t* output, std::int32_t outputLength) {
  const std::int32_t code = CheckPbkdf2(descriptor, password, passwordLength, salt, saltLength);
  if (code != kPbkdf2Ok) return code;
  if (descriptor == &Sha512Descriptor) {
    // SHA-512 itself: the lane engine, which keeps the work around the
    // compressions small, with a single lane.
    Pbkdf2Job job{password, passwordLength, salt, saltLength, iterations, output, outputLength, 0};
    Pbkdf2Sha512Many(&job, 1);
    return job.result;
  }
  Pbkdf2Generic(descriptor, password, passwordLength, salt, saltLength, iterations, output,
                outputLength);
  return kPbkdf2Ok;
}

void Pbkdf2Sha512Many(Pbkdf2Job* jobs, std::size_t count) {
  const int lanes = Sha512ChainLaneCount();
  LaneUnit units[kSha512MaxChainLanes];
  // The digests of passwords longer than a block, which HMAC keys with instead.
  std::uint8_t hashedKeys[kSha512MaxChainLanes][kSha512DigestSize];
  int filled = 0;
  LaneWork work{};  // lanes beyond a group's count compute on zeros
  auto flush = [&] {
    if (filled > 0) DeriveLaneGroup(units, filled, work);
    filled = 0;
  };
  for (std::size_t i = 0; i < count; ++i) {
    Pbkdf2Job& job = jobs[i];
    job.result = CheckPbkdf2(&Sha512Descriptor, job.password, job.passwordLength, job.salt,
                             job.saltLength);
    if (job.result != kPbkdf2Ok) continue;
    // As many output blocks as the general form computes; none when nothing is
    // to be written.
    const std::int32_t blocks = job.outputLength > 0 ? (job.outputLength - 1) / 64 + 1 : 0;
    if (blocks == 0) continue;
    if (job.iterations < 1) {
      std::memset(job.output, 0, static_cast<std::size_t>(job.outputLength));
      continue;
    }
    if (job.saltLength > kMaxLaneSalt) {
      Pbkdf2Generic(&Sha512Descriptor, job.password, job.passwordLength, job.salt, job.saltLength,
                    job.iterations, job.output, job.outputLength);
      continue;
    }
    for (std::int32_t b = 1; b <= blocks; ++b) {
      if (filled == lanes) flush();
      LaneUnit& u = units[filled];
      u.job = &job;
      u.block = static_cast<std::uint32_t>(b);
      if (job.passwordLength > static_cast<std::int32_t>(kSha512BlockSize)) {
        Sha512Digest(hashedKeys[filled], job.password, job.passwordLength);
        u.key = hashedKeys[filled];
        u.keyLength = kSha512DigestSize;
      } else {
        u.key = static_cast<const std::uint8_t*>(job.password);
        u.keyLength = job.passwordLength;
      }
      ++filled;
    }
  }
  flush();
  Wipe(&work, sizeof work);
  Wipe(hashedKeys, sizeof hashedKeys);
}

std::int32_t Pbkdf2String(const HashDescriptor* descriptor, const std::uint8_t* password,
                          const void* salt, std::int32_t saltLength, std::int32_t iterations,
                          std::uint8_t* output, std::int32_t outputLength) {
  if (password == nullptr) {
    // Same order of checks as Pbkdf2: the descriptor comes first.
    if (descriptor == nullptr) return kPbkdf2NoDescriptor;
    if (descriptor->DigestLength == 0) return kPbkdf2NoDigest;
    return kPbkdf2NullArgument;
  }
  return Pbkdf2(descriptor, password + 1, password[0], salt, saltLength, iterations, output,
                outputLength);
}

std::int32_t Pbkdf2String(const HashDescriptor* descriptor, std::string_view password,
                          const void* salt, std::int32_t saltLength, std::int32_t iterations,
                          std::uint8_t* output, std::int32_t outputLength) {
  const std::size_t length = password.size() < 255 ? password.size() : 255;
  return Pbkdf2(descriptor, password.data(), static_cast<std::int32_t>(length), salt, saltLength,
                iterations, output, outputLength);
}

}  // namespace korvel
