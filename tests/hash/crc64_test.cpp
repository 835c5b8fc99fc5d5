/*
 * Checks the table-driven CRC-64 in three ways: against the bit-by-bit definition, against
 * published vectors read from a file, and against literal values. The bitwise loops share the
 * polynomial constant with the code they check, so only the vectors and literals would show a
 * wrong constant. The tests hold no common state and can run in any order.
 */
#include "hash/crc64.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "hash/hash_test_support.h"

namespace korvel {
namespace {

using hash_test::Bytes;

// Straight from the definition: the register shifts right one bit at a time.
std::uint64_t BitwiseCrc(std::uint64_t crc, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // The reflected form takes each byte into the low end of the register, where the shifts
    // consume it first.
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? kCrc64ReflectedPolynomial : 0);
  }
  // No final inversion, so a result can be passed back in as the start value for the next piece.
  return crc;
}

TEST(Crc64, TableMatchesThePolynomial) {
  for (std::uint64_t i = 0; i < 256; ++i) {
    std::uint64_t v = i;
    for (int k = 0; k < 8; ++k) v = (v >> 1) ^ ((v & 1) ? kCrc64ReflectedPolynomial : 0);
    ASSERT_EQ(Crc64Table()[i], v) << "entry " << i;
  }
}

TEST(Crc64, CatalogueVectors) {
  std::ifstream in(std::string(KORVEL_VECTORS_DIR) + "/crc64/crc64_jones_vectors.txt");
  ASSERT_TRUE(in);
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // name | length | input hex ('-' = described by name) | CRC
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string part; std::getline(ss, part, '|');) {
      // A field of spaces only becomes empty here; the next erase then starts at npos + 1, which
      // wraps to 0.
      part.erase(0, part.find_first_not_of(' '));
      part.erase(part.find_last_not_of(' ') + 1);
      f.push_back(part);
    }
    ASSERT_EQ(f.size(), 4u) << line;
    Bytes data = f[2] == "-" ? Bytes(std::stoul(f[1]), 'a') : hash_test::FromHex(f[2]);
    ASSERT_EQ(data.size(), std::stoul(f[1])) << f[0];
    const std::uint64_t want = std::stoull(f[3], nullptr, 16);
    EXPECT_EQ(Crc64Update(kCrc64Initial, data.data(), data.size()), want) << f[0];
    ++checked;
  }
  // Without this count, a vector file holding only comments would pass.
  EXPECT_EQ(checked, 13);
}

TEST(Crc64, OfStringFeedsTheCharactersNotTheLengthByte) {
  struct Case {
    std::string text;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"", 0xFFFFFFFFFFFFFFFF},
      {"123456789", 0xCAA717168609F281},
      {"abc", 0xF10896EFC03E0514},
  };
  for (const auto& c : cases) {
    // For "abc" the field is 03 61 62 63 5A.
    Bytes field(c.text.size() + 2, 'Z');  // the last 'Z' lies beyond the text: not fed
    field[0] = static_cast<std::uint8_t>(c.text.size());
    std::copy(c.text.begin(), c.text.end(), field.begin() + 1);
    EXPECT_EQ(Crc64OfString(field.data()), c.want) << c.text;
    EXPECT_EQ(Crc64OfString(std::string_view(c.text)), c.want) << c.text;
  }
  const std::string longText(300, 'q');  // a string[255] holds 255 of them
  EXPECT_EQ(Crc64OfString(std::string_view(longText)),
            Crc64Update(kCrc64Initial, longText.data(), 255));
}

TEST(Crc64, EightBytePassesAndPiecesMatchBytewise) {
  std::mt19937_64 rng(7);
  const Bytes data = hash_test::RandomBytes(rng, 64);
  // Lengths just below, at and above 8 and 16 cover the leftover bytes after whole passes.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 64u}) {
    const std::uint64_t want = BitwiseCrc(kCrc64Initial, data.data(), n);
    EXPECT_EQ(Crc64Update(kCrc64Initial, data.data(), n), want) << "n=" << n;
    // Where n is a multiple of 3, the last cut leaves an empty second piece.
    for (std::size_t cut = 0; cut <= n; cut += 3) {
      const std::uint64_t first = Crc64Update(kCrc64Initial, data.data(), cut);
      EXPECT_EQ(Crc64Update(first, data.data() + cut, n - cut), want) << n << "@" << cut;
    }
  }
}

TEST(Crc64, NullDataGivesTheInitialValue) {
  // The start value 0x1234 is dropped, not returned.
  EXPECT_EQ(Crc64Update(0x1234, nullptr, 5), kCrc64Initial);
  EXPECT_EQ(Crc64OfString(static_cast<const std::uint8_t*>(nullptr)), kCrc64Initial);
}

}  // namespace
}  // namespace korvel
