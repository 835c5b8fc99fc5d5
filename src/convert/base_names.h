// The names of a base's own files come from its record in mbases.dat or
// fbases.dat, which the BBS account can write. They are names, never paths: a
// FileName with a NUL byte or a '/', or one that is "." or "..", and a message
// base Path with a NUL byte, would let the record reach files outside the
// base's directory (the system cuts a name at its NUL byte), so no file of
// such a base is opened.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

[[nodiscard]] bool IsSafeBaseFileName(std::string_view fileName);
[[nodiscard]] bool IsSafeBasePath(std::string_view path);

// The upper-case text that ends the line for such a base: the base file and
// the base's record number (from 1).
[[nodiscard]] std::string UnsafeBaseText(std::string_view basesName, std::int64_t recordNumber);
// The cause given for it: "record N names its files "PATH" + "FILENAME",
// which is no plain file name".
[[nodiscard]] std::string UnplainNamesCause(std::int64_t recordNumber, const std::string& path,
                                            const std::string& fileName);

}  // namespace korvel
