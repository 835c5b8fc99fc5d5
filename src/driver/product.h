// What the updater is called, and the exit statuses a run ends with.
#pragma once

#include <string>

namespace korvel {

inline constexpr int kExitOk = 0;         // normal end, nothing to do, or PASSWORD mode succeeded
inline constexpr int kExitNoConfig = 1;   // refused at start: arguments, korvel.dat cannot be used
inline constexpr int kExitFailed = 2;     // a stage, stamp, replacement or conversion failed

inline constexpr const char* kProductName = "Korvel BBS Data File Updater v1.12 A43";

// How a refusal at the start ends: "nothing was converted" for a run and
// --check, "nothing was changed" once RefusalsConvertNothing was called (a
// restore and --verify convert nothing, so the run's words would mislead).
[[nodiscard]] std::string NothingDone();
void RefusalsConvertNothing();

}  // namespace korvel
