/*
 * Byte-wise text helpers that ignore the locale: case, trimming, number parsing and two escaped
 * forms for arbitrary bytes. Parsing reports no errors, while hex decoding answers whether its
 * input was well formed.
 */
#include "support/strings.h"

#include <limits>

namespace korvel {

std::string UpperCaseString(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string StripLeading(std::string_view s, char ch) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ch) ++i;
  return std::string(s.substr(i));
}

std::string StripTrailing(std::string_view s, char ch) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ch) --n;
  return std::string(s.substr(0, n));
}

std::string StripBoth(std::string_view s, char ch) { return StripTrailing(StripLeading(s, ch), ch); }

namespace {

// 99 is above every base, so the caller's one comparison with the base rejects foreign characters
// as well as digits too large for it.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

}  // namespace

// Reads an optional sign, then an optional base prefix, then digits to the end: "-$1F" gives 1 *
// 16 + 15 = 31, negated to -31. Empty, malformed or out-of-range text gives 0, which a caller
// cannot tell from a real zero.
std::int64_t StringToInt(std::string_view s) {
  const std::string t = StripBoth(s, ' ');
  std::size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
    negative = t[i] == '-';
    ++i;
  }
  unsigned base = 10;
  if (i < t.size()) {
    if (t[i] == '$' || t[i] == 'x' || t[i] == 'X') {
      base = 16;
      ++i;
    } else if (t[i] == '0' && i + 1 < t.size() && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (t[i] == '%') {
      base = 2;
      ++i;
    } else if (t[i] == '&') {
      base = 8;
      ++i;
    }
  }
  if (i >= t.size()) return 0;
  // Magnitude limit: 2^63 for a negative value, 2^63 - 1 otherwise.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1u : 0u);
  std::uint64_t value = 0;
  for (; i < t.size(); ++i) {
    const int d = DigitValue(t[i]);
    if (d >= static_cast<int>(base)) return 0;
    // Tested before multiplying, so value never wraps. With 922337203685477580 read so far in base
    // 10, a final 7 still fits a positive number, but an 8 does not.
    if (value > (limit - static_cast<std::uint64_t>(d)) / base) return 0;
    value = value * base + static_cast<std::uint64_t>(d);
  }
  // Negated while unsigned: a magnitude of 2^63 has no positive signed form, yet must give the
  // lowest value.
  if (negative) return static_cast<std::int64_t>(0 - value);
  return static_cast<std::int64_t>(value);
}

std::string Hex(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Accepts lower-case digits only, as Hex writes them. An odd length leaves `out` untouched; a bad
// digit leaves the bytes decoded before it.
bool Unhex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

std::string Printable(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    // Doubled so that a backslash in the text cannot be mistaken for the start of an escape; a
    // newline becomes \x0a.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

}  // namespace korvel
