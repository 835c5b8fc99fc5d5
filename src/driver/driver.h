// The upgrade driver: banner, configuration prefix, PASSWORD mode, the walk
// along the stage chain, and the closing note.
#pragma once

#include <string>
#include <vector>

#include "driver/chain.h"

namespace korvel {

inline constexpr int kExitOk = 0;         // normal end, nothing to do, or PASSWORD mode succeeded
inline constexpr int kExitNoConfig = 1;   // korvel.dat cannot be opened or read, or is too short
inline constexpr int kExitFailed = 2;     // a stage, stamp, replacement or conversion failed

inline constexpr const char* kProductName = "Korvel BBS Data File Updater v1.12 A43";

// Reads ConfigPrefix from korvel.dat; when it cannot, writes the error line
// and returns false.
[[nodiscard]] bool LoadConfigPrefix();
// The lines that name the installed and the latest revision.
void WriteVersionLines();

// Runs the updater in the working directory. `args` are the command-line
// arguments after the program name.
[[nodiscard]] int RunUpgrade(const std::vector<std::string>& args, const Chain& chain,
                             const PasswordMode& passwordMode);

}  // namespace korvel
