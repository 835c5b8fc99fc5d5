// Pieces of hand-made journal records, for the tests and the fuzz target that
// write journals an attacker could leave: paths in hexadecimal, and a file's
// identity (device, inode, size, modification time in nanoseconds) as the
// journal records it.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <string>

#include "support/file_ops.h"

namespace korvel::journal_lines {

inline std::string Hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// "0 0 0 0" for a file that is not there.
inline std::string Identity(const std::string& path) {
  const FileIdentity id = IdentityOf(path);
  char text[96];
  std::snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64, id.device, id.inode, id.size,
                id.mtimeNs);
  return text;
}

}  // namespace korvel::journal_lines
