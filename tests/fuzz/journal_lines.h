// Pieces of hand-made journal records, for the tests and the fuzz target that
// write journals an attacker could leave, written by the journal's own codec:
// paths in hexadecimal, and a file's identity (device, inode, size,
// modification time in nanoseconds) as the journal records it.
#pragma once

#include <string>

#include "support/file_ops.h"
#include "support/journal_format.h"

namespace korvel::journal_lines {

inline std::string Hex(const std::string& text) { return journal::Hex(text); }

// "0 0 -1 0" for a file that is not there, as the journal records it.
inline std::string Identity(const std::string& path) { return journal::IdentityText(IdentityOf(path)); }

}  // namespace korvel::journal_lines
