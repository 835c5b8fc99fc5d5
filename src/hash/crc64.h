// CRC-64 over bytes: reflected, polynomial AD93D23594C935A9 (reflected form
// 95AC9329AC4BC9B5), register starting at all ones, no final XOR. The value of the
// nine ASCII digits 1 to 9 is CAA717168609F281. The file-list name index stores it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvel {

inline constexpr std::uint64_t kCrc64Initial = 0xFFFFFFFFFFFFFFFF;
inline constexpr std::uint64_t kCrc64ReflectedPolynomial = 0x95AC9329AC4BC9B5;

// The 256-entry lookup table (a constant of the program).
const std::uint64_t (&Crc64Table())[256];

// The register after feeding `length` bytes to `crc`. A CRC over several pieces is
// the result of one call passed as `crc` to the next. A null `data` returns the
// initial value, whatever `crc` was.
[[nodiscard]] std::uint64_t Crc64Update(std::uint64_t crc, const void* data, std::size_t length);

// CRC of a length-prefixed text field (string[255]): `text` points at the length
// byte; the characters are fed, the length byte is not. Null gives the initial value.
[[nodiscard]] std::uint64_t Crc64OfString(const std::uint8_t* text);

// CRC of the characters of `text`, cut to 255 as a string[255] field would hold them.
[[nodiscard]] std::uint64_t Crc64OfString(std::string_view text);

}  // namespace korvel
