#include "hash/hash_registry.h"

#include <cstring>

#include "hash/sha512.h"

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

void Wipe(void* p, std::size_t n) {
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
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

std::int32_t Pbkdf2(const HashDescriptor* descriptor, const void* password,
                    std::int32_t passwordLength, const void* salt, std::int32_t saltLength,
                    std::int32_t iterations, std::uint8_t* output, std::int32_t outputLength) {
  if (descriptor == nullptr) return kPbkdf2NoDescriptor;
  if (descriptor->DigestLength == 0) return kPbkdf2NoDigest;
  if ((password == nullptr && passwordLength > 0) || (salt == nullptr && saltLength > 0)) {
    return kPbkdf2NullArgument;
  }

  const std::int32_t hLen = descriptor->DigestLength;
  const std::int32_t blocks = (outputLength - 1) / hLen + 1;
  std::int32_t written = 0;
  std::uint8_t counter[4] = {0, 0, 0, 0};
  std::uint8_t u[kMaxHashDigest];
  std::uint8_t t[kMaxHashDigest];
  HmacContext hmac;

  for (std::int32_t i = 1; i <= blocks; ++i) {
    for (int k = 3; k >= 0; --k) {  // big-endian increment: counter now holds i
      if (++counter[k] != 0) break;
    }
    std::memset(t, 0, sizeof t);
    for (std::int32_t j = 1; j <= iterations; ++j) {
      HmacInit(hmac, descriptor, password, passwordLength);
      if (j == 1) {
        HmacUpdate(hmac, salt, saltLength);
        HmacUpdate(hmac, counter, 4);
      } else {
        HmacUpdate(hmac, u, hLen);
      }
      HmacFinal(hmac, u);
      for (std::int32_t k = 0; k < hLen; ++k) t[k] ^= u[k];
    }
    for (std::int32_t k = 0; k < hLen && written < outputLength; ++k) output[written++] = t[k];
  }

  Wipe(&hmac, sizeof hmac);
  Wipe(u, sizeof u);
  Wipe(t, sizeof t);
  return kPbkdf2Ok;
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
