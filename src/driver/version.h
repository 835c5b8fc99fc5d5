// What --version says: the product, the revisions it converts and the one it
// writes, the source commit it was built from, and the SHA-512 engine this
// processor gets for the password hashes.
#pragma once

#include <string>
#include <vector>

#include "driver/chain.h"

namespace korvel {

[[nodiscard]] std::vector<std::string> VersionLines(const Chain& chain);

// The source commit the build was made from ("unknown" outside a checkout).
[[nodiscard]] const char* SourceCommit();

}  // namespace korvel
