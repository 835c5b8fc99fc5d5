// The one frame of the "X.dat -> X.new" conversions: print the progress text,
// open the old file (a missing one counts as success), create the new file
// beside it, convert record by record while whole records remain, flush the
// new file and print the outcome. Each conversion gives only its texts, sizes
// and the routine that builds one new record.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "support/bytes.h"

namespace korvel {

struct RecordConversion {
  const char* progressText;    // written first, without a line end
  const char* inputName;       // bare name under DataPath, e.g. "users.dat"
  const char* outputName;      // bare name under DataPath, e.g. "users.new"
  int oldRecordSize;
  int newRecordSize;
  const char* missingText;     // outcome when the input does not exist
  const char* openFailedText;  // outcome when the input exists but cannot be opened
  const char* createFailedText;  // outcome when the output cannot be created
};

// Builds the new record (zero-filled on entry) from the old one. Returns false
// when the record cannot be converted; `error` then holds the upper-case text
// that ends the console line.
using RecordConverter =
    std::function<bool(std::span<const Byte> oldRecord, std::span<Byte> newRecord, std::string& error)>;

// Runs the frame. True when the output was written completely, or when the
// input does not exist (then no output is created). False when the input
// cannot be opened, the output cannot be created, a read, write or flush
// fails (the line then names the file), or the converter fails.
[[nodiscard]] bool RunRecordConversion(const RecordConversion& conversion,
                                       const RecordConverter& convert);

// The error texts of a failing read or write inside a conversion, naming the file.
[[nodiscard]] std::string ReadErrorText(const std::string& bareName);
[[nodiscard]] std::string WriteErrorText(const std::string& bareName);

}  // namespace korvel
