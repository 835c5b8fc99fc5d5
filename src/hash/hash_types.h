// Types shared by the hash algorithms and the descriptor-driven code above them
// (registry, HMAC, PBKDF2): the generic 448-byte hash context and the descriptor
// record through which an algorithm is reached.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvel {

inline constexpr std::size_t kHashContextSize = 448;  // room for any algorithm's context
inline constexpr std::size_t kMaxHashDigest = 64;      // largest digest of any algorithm
inline constexpr std::size_t kMaxHashBlock = 144;      // largest block of any algorithm

// SHA-512 working record. Lives at the start of a HashContext; the context bytes
// behind BlockFill are zero and unused by SHA-512.
struct Sha512Context {
  std::uint64_t State[8];     // working hash value H0..H7
  std::uint32_t BitCount[4];  // message bits hashed so far, 128-bit, least significant word first
  std::uint8_t Block[128];    // the block being collected
  std::uint32_t BlockFill;    // bytes held in Block, 0-127 between calls
};

// The generic hash context: every algorithm's own record is one member, and the
// whole is always 448 bytes, which is all that the descriptor-driven code relies on.
union HashContext {
  Sha512Context Sha512;
  std::uint8_t Bytes[kHashContextSize];
};
static_assert(sizeof(HashContext) == kHashContextSize);

// Operations of an algorithm. Lengths are byte counts; a negative length feeds nothing.
using HashInitFn = void (*)(HashContext& ctx);
using HashFinalFn = void (*)(HashContext& ctx, std::uint8_t* digest);
using HashUpdateFn = void (*)(HashContext& ctx, const void* data, std::int32_t length);
using HashFinalBitsFn = void (*)(HashContext& ctx, std::uint8_t* digest, std::uint8_t bits,
                                 std::int32_t bitCount);

inline constexpr std::uint16_t kHashDescriptorSignature = 0x3D7A;
inline constexpr std::uint16_t kHashDescriptorSize = 80;
inline constexpr std::uint32_t kHashDescriptorVersion = 0x00020002;

// One constant instance per algorithm; the registry refers to it and never copies it.
// DescriptorSize holds the record's defined size (80); the in-memory size of this
// struct is larger on 64-bit hosts because its references are 8 bytes wide.
struct HashDescriptor {
  std::uint16_t Signature;          // kHashDescriptorSignature in every valid descriptor
  std::uint16_t DescriptorSize;     // kHashDescriptorSize
  std::uint32_t DescriptorVersion;  // kHashDescriptorVersion
  std::uint16_t BlockLength;        // bytes, at most kMaxHashBlock
  std::uint16_t DigestLength;       // bytes, at most kMaxHashDigest
  HashInitFn Init;
  HashFinalFn Final;                // writes the digest and wipes the context
  HashUpdateFn Update;
  std::int32_t AlgorithmId;         // registry slot, 0-18
  std::uint8_t Name[20];            // length byte, then 19 characters
  const std::int32_t* Oid;          // arcs of the object identifier
  std::uint16_t OidLength;          // number of arcs
  std::uint16_t Reserved1;          // zero
  HashFinalBitsFn FinalBits;        // final with 0-7 extra message bits
  std::uint8_t Reserved2[20];       // zero
};

}  // namespace korvel
