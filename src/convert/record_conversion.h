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
#include "support/record_file.h"

namespace korvel {

struct RecordConversion {
  const char* progressText;    // written first, without a line end
  const char* base;            // "users": users.dat under DataPath, converted to users.new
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

// For conversions with long work per record that is done best many records at a
// time (hashing passwords on every processor): the frame reads and converts up
// to `records` records in order, then `finish` completes the work the converter
// left for them, then the records are written in order. Records stay where the
// converter built them until they are written, so the converter may leave
// pointers into them for `finish`.
//
// With `start`, the work on a batch goes on while the frame reads and converts
// the next one: `start` is called as soon as a batch is converted and returns
// at once; `finish` is called for each started batch, in the same order, just
// before its records are written. The frame then holds two batches.
//
// `start` and `finish` may use other threads, but those touch no file and write
// nothing: all file work stays on the calling thread, in an order that does not
// depend on them. The batch buffers are wiped at the end.
struct RecordBatch {
  int records = 1;
  // Hands the work left for the first `count` converted records of a batch to
  // other threads.
  std::function<void(std::size_t count)> start;
  // Completes the first `count` converted records of the batch (the earliest
  // started one, with `start`) and returns how many of them, from the first on,
  // are complete. When fewer, `error` holds the text that ends the console
  // line, and only the complete ones are written.
  std::function<std::size_t(std::size_t count, std::string& error)> finish;
};

// The frame with batches. A failure inside a batch (a read, the converter, or
// `finish`) ends the run as in the frame above, after the records before it
// have been written, so the new file holds what a record-by-record run holds.
[[nodiscard]] bool RunRecordConversion(const RecordConversion& conversion,
                                       const RecordConverter& convert, const RecordBatch& batch);

// Warns on standard error when the open file `file` ends in bytes behind its
// last whole record of `recordSize`; `fate` says what becomes of them ("are
// not converted").
void WarnOfFragment(RecordFile& file, int recordSize, const char* fate = "are not converted");
// Warns that the file `path` is missing and what the run does instead.
void WarnOfMissing(const std::string& path, const char* instead);

// The error texts of a failing read or write inside a conversion, naming the file.
[[nodiscard]] std::string ReadErrorText(const std::string& bareName);
[[nodiscard]] std::string WriteErrorText(const std::string& bareName);

}  // namespace korvel
