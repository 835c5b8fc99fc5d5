// Small text helpers shared by the conversions, the journal and the backup
// manifest. None keeps state; bad input gives a defined value, or false where
// a helper says so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

// Bytes a-z become A-Z; every other byte, 128-255 included, stays.
[[nodiscard]] std::string UpperCaseString(std::string_view s);

// Removes the leading (trailing, both) run of `ch`.
[[nodiscard]] std::string StripLeading(std::string_view s, char ch);
[[nodiscard]] std::string StripTrailing(std::string_view s, char ch);
[[nodiscard]] std::string StripBoth(std::string_view s, char ch);

// Lenient number parsing: blanks around the text are ignored; an optional sign,
// then an optional base prefix ("$", "x", "X", "0x", "0X" hexadecimal, "%"
// binary, "&" octal) and at least one digit of that base. Anything else, an
// empty text or a value outside the signed 64-bit range gives 0.
[[nodiscard]] std::int64_t StringToInt(std::string_view s);

// Bytes as lower-case hexadecimal text, two digits a byte, and back: the form
// in which the journal and the backup manifest store names, so that a name
// holding spaces or line ends stays one word. Unhex is false on an odd length
// or a digit other than 0-9 and a-f.
[[nodiscard]] std::string Hex(std::string_view text);
[[nodiscard]] bool Unhex(std::string_view hex, std::string& out);

// A text shown as the operator's terminal can show it: printable ASCII as it
// stands, a backslash as "\\", any other byte as "\xHH".
[[nodiscard]] std::string Printable(std::string_view text);

}  // namespace korvel
