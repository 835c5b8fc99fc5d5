// The point where a conversion (or the driver's swap) puts a new file in
// place of an old one, under the stage journal, and says so when it cannot.
// The file layer below only answers; the report and the failure it marks are
// made here.
#pragma once

#include <string>

#include "convert/run_context.h"

namespace korvel {

// Moves newFile into the place of target under the run's journal. A failure
// is reported at once by an upper-case text naming both files that ends the
// console line, and is noted in the run; the caller goes on. Once the run
// is interrupted the new file is abandoned (erased) instead, unless
// `evenWhenInterrupted`: a replacement the journal already committed to is
// made whatever happens.
bool ReplaceDataFile(RunContext& run, const std::string& newFile, const std::string& target,
                     bool evenWhenInterrupted = false);

// True when a conversion must not start on another file: the run was
// interrupted, or the journal could not be written (what it holds on disk is
// then unknown, and a new file could take the name of one it recorded).
[[nodiscard]] bool StopBetweenFiles(const RunContext& run);

}  // namespace korvel
