// The one frame of the "X.dat -> X.new" conversions: print the progress text,
// open the old file (a missing one counts as success), create the new file
// beside it, convert block by block while whole records remain, flush the
// new file and print the outcome. Each conversion gives only its texts, sizes
// and the routine that builds one new record.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/causes.h"
#include "convert/replacement.h"
#include "convert/run_context.h"
#include "support/bytes.h"
#include "support/record_file.h"

namespace korvel {

struct RecordConversion {
  const char* progressText;    // written first, without a line end
  const char* base;            // "users": users.dat under the run's DataPath, converted to users.new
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

// Converts the `count` old records at `oldRecords` into the new records at
// `newRecords`, each new record zero-filled first, in order. Returns how many
// were converted before the converter refused one (`error` then holds its
// text); `count` when none was. The run's file frame and the frame in memory
// below both go through it.
[[nodiscard]] std::size_t ConvertRecords(const RecordConversion& conversion, const RecordConverter& convert,
                                         const Byte* oldRecords, Byte* newRecords, std::size_t count,
                                         std::string& error);

// The conversion on the bytes of an old file in memory, as the run converts
// the file: its whole records, in order, into `newFile` (a trailing fragment
// shorter than a record is never read). False when the converter refused a
// record: `error` then holds its text, and `newFile` the records before it.
[[nodiscard]] bool ConvertRecordsInMemory(const RecordConversion& conversion, const RecordConverter& convert,
                                          std::span<const Byte> oldFile, std::vector<Byte>& newFile,
                                          std::string& error);

// Runs the frame. True when the output was written completely, or when the
// input does not exist (then no output is created). False when the input
// cannot be opened, the output cannot be created, a read, write or flush
// fails (the line then names the file), or the converter fails.
[[nodiscard]] bool RunRecordConversion(RunContext& run, const RecordConversion& conversion,
                                       const RecordConverter& convert);

// The files of one such conversion, for a conversion that drives its own loop
// (the password conversions keep several batches in hand while other threads hash).
// The old file is read a block of whole records at a time and the new one
// written the same way, all on the calling thread. The first failure stops the
// pass: records from the failing one on are never written, and End abandons
// the new file with the failure's text. A pass that does not reach End
// successfully leaves no new file behind.
class RecordPass {
 public:
  RecordPass(RunContext& run, const RecordConversion& conversion);
  ~RecordPass();  // the new file goes unless End completed it
  RecordPass(const RecordPass&) = delete;
  RecordPass& operator=(const RecordPass&) = delete;

  // Writes the progress text, opens the old file and creates the new one.
  // False when the pass is over already; Result() then says how it ended (a
  // missing old file counts as success).
  [[nodiscard]] bool Open();
  [[nodiscard]] bool Result() const { return result_; }

  // Whether records are left to read: none once the pass stopped.
  [[nodiscard]] bool More() const { return !Stopped() && read_ < records_; }
  // The whole records of the old file.
  [[nodiscard]] std::int64_t Records() const { return records_; }
  // The index in the file of the next record Read delivers.
  [[nodiscard]] std::int64_t NextRecord() const { return read_; }
  // Reads up to `count` records into `buffer` (one read call) and returns how
  // many whole records arrived. A failing read stops the pass at the first
  // record it did not deliver.
  [[nodiscard]] std::size_t Read(Byte* buffer, std::size_t count);
  // Stops the pass at record `record` (its index in the file), which could not
  // be converted; `text` ends the console line. The earliest stop counts.
  void Stop(std::int64_t record, std::string text);
  [[nodiscard]] bool Stopped() const { return stopAt_ >= 0; }
  // Appends the next `count` new records, in one write call; those from the
  // stopping record on are left out. False when the write fails (the pass
  // has then been abandoned and reported).
  [[nodiscard]] bool Write(const Byte* buffer, std::size_t count);
  // Ends the pass: abandons the new file when it stopped or was interrupted,
  // else flushes and closes it and writes "Success". The conversion's result.
  [[nodiscard]] bool End();

 private:
  void StopWith(std::int64_t record, std::string text, Cause cause);
  // Erases the new file, then reports `cause` behind `text`, or without a
  // cause the interrupt. Always false.
  bool Abandon(std::string_view text, const Cause* cause);

  RunContext& run_;
  const RecordConversion& c_;
  std::string inputName_, outputName_, inputPath_, outputPath_;
  RecordFile input_;
  NewFile output_;  // erased on every way out but a complete pass
  std::int64_t records_ = 0;  // whole records in the old file
  std::int64_t read_ = 0;
  std::int64_t written_ = 0;
  std::int64_t progressAt_ = 0;  // the count at which Progress next shows a change
  std::int64_t stopAt_ = -1;  // the record at which the pass stopped
  std::string stopText_;
  Cause stopCause_;
  bool result_ = false;
  bool open_ = false;  // the new file is being written
};

// A block of records, wiped when it goes: records can hold secrets.
class RecordBlock {
 public:
  RecordBlock(std::size_t records, int recordSize);
  ~RecordBlock();
  RecordBlock(const RecordBlock&) = delete;
  RecordBlock& operator=(const RecordBlock&) = delete;
  [[nodiscard]] Byte* Data() { return bytes_.data(); }
  [[nodiscard]] std::span<Byte> Record(std::size_t index) {
    return {bytes_.data() + index * size_, size_};
  }

 private:
  std::vector<Byte> bytes_;
  std::size_t size_;
};

// Warns on standard error when the open file `file` ends in bytes behind its
// last whole record of `recordSize`; `fate` says what becomes of them ("are
// not converted").
void WarnOfFragment(RecordFile& file, int recordSize, const char* fate = "are not converted");
// What the run does in place of a file that is missing. The run's warning
// ("PATH: missing; TEXT"), --check's heading of the same warning ("missing;
// TEXT") and --check's line for a missing file that stops the run ("PATH is
// missing; TEXT") take their words from this one table.
enum class Missing {
  NothingToConvert,  // a record file or a base list: its conversion has nothing to do
  UnreadBase,        // a last-read file
  GroupFile,         // a group file
  NoIndex,           // a file base's list
  NoUserLookup,      // users.dat, where a last-read pointer names a user
  BaseDefaults,      // a base's old scan file
  NoDirectory,       // a base's scan file whose directory does not exist
  StopsAtTheme,      // theme.dat: the run stops
  ScanInput,         // users.dat, mbases.dat or fbases.dat, which the scan conversion needs all of
};
[[nodiscard]] const char* MissingText(Missing instead);
// "missing; TEXT", as both name the warning; a file passed over because its
// directory does not exist is named by TEXT alone.
[[nodiscard]] std::string MissingWarning(Missing instead);
// Whether the run cannot go through without the file.
[[nodiscard]] bool MissingStops(Missing instead);
// Warns that the file `path` is missing and what the run does instead.
void WarnOfMissing(const std::string& path, Missing instead);

// The error texts of a failing read or write inside a conversion, naming the file.
[[nodiscard]] std::string ReadErrorText(const std::string& bareName);
[[nodiscard]] std::string WriteErrorText(const std::string& bareName);

}  // namespace korvel
