// A text file of entries that never grows past a bound: the run log. Entries
// are separated by an empty line and hold none. An entry is appended and
// flushed; when the file would pass its bound, the oldest entries are dropped
// by writing what stays, and the new entry, through a temporary name that is
// flushed and renamed over the file.
//
// The file is input from the account that can write its directory: it is
// opened only where it is a regular file (never through a link, never
// waiting on a FIFO), and a temporary file is created exclusively, after
// whatever had its name was removed. It is created private (mode 0600).
#pragma once

#include <cstdint>
#include <string>

#include "support/record_file.h"

namespace korvel {

// Appends `entry` (its own last line end included) to the log at `path`,
// rewriting it through `temporary` when it would pass `limit` bytes. An
// entry larger than the limit alone replaces the whole log. kFileNotRegular
// when the name is a link, a FIFO, a directory or anything else but a
// regular file (nothing is written then).
[[nodiscard]] FileResult AppendToBoundedLog(const std::string& path, const std::string& temporary,
                                            const std::string& entry, std::int64_t limit);

// The last `limit` bytes at most of the log at `path` (opened as above,
// only for reading). kFileNotFound when there is none.
[[nodiscard]] FileResult ReadLogTail(const std::string& path, std::int64_t limit, std::string& text);

}  // namespace korvel
