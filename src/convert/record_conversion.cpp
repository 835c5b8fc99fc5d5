/*
 * Converts a file of fixed-size records into a new file, block by block, and supplies the wording
 * for missing files and failed reads or writes. RunRecordConversion opens a RecordPass, repeats
 * Read, ConvertRecords and Write while records remain, then calls End; ConvertRecordsInMemory uses
 * the same ConvertRecords on a buffer. A failed read or a refused record is only noted as a
 * stopping index, which Write uses to trim its output and End reports. A failed write is reported
 * at once and closes the pass, so later calls to Write and End just return false.
 */
#include "convert/record_conversion.h"

#include <algorithm>
#include <vector>

#include "convert/causes.h"
#include "convert/console.h"
#include "convert/file_names.h"
#include "convert/signals.h"
#include "hash/wipe.h"
#include "support/record_file.h"
#include "support/strings.h"

namespace korvel {

void WarnOfFragment(RecordFile& file, int recordSize, const char* fate) {
  std::int64_t bytes = 0;
  // A record size of 1 leaves no remainder and 0 would divide by zero, so both are left out; when
  // the size cannot be read there is no warning. With 1050 bytes and records of 500, the warning
  // speaks of 50 bytes.
  if (recordSize <= 1 || file.SizeBytes(bytes) != kFileOk || bytes % recordSize == 0) return;
  ReportWarning(file.Path(), std::to_string(bytes % recordSize) + " byte" + (bytes % recordSize == 1 ? "" : "s") +
                                 " behind the last whole record of " + std::to_string(recordSize) + " bytes " + fate);
}

const char* MissingText(Missing instead) {
  switch (instead) {
    case Missing::NothingToConvert: return "nothing to convert";
    case Missing::UnreadBase: return "passed over (a base nobody has read yet)";
    case Missing::GroupFile: return "passed over";
    case Missing::NoIndex: return "its base gets no index";
    case Missing::NoUserLookup: return "every last-read pointer that names a user becomes -1";
    case Missing::BaseDefaults: return "every user gets the base's defaults";
    case Missing::NoDirectory: return "passed over, their directory does not exist";
    case Missing::StopsAtTheme: return "the run stops at the theme conversion";
    case Missing::ScanInput: return "the scan conversion needs it";
  }
  // Reached only by a value outside the enumerators, since each of them returns from the switch.
  return "passed over";
}

std::string MissingWarning(Missing instead) {
  if (instead == Missing::NoDirectory) return MissingText(instead);
  return std::string("missing; ") + MissingText(instead);
}

bool MissingStops(Missing instead) { return instead == Missing::StopsAtTheme || instead == Missing::ScanInput; }

void WarnOfMissing(const std::string& path, Missing instead) { ReportWarning(path, MissingWarning(instead)); }

std::string ReadErrorText(const std::string& bareName) {
  return "ERROR READING " + UpperCaseString(bareName);
}

std::string WriteErrorText(const std::string& bareName) {
  return "ERROR WRITING " + UpperCaseString(bareName);
}

RecordBlock::RecordBlock(std::size_t records, int recordSize)
    : bytes_(records * static_cast<std::size_t>(recordSize)), size_(static_cast<std::size_t>(recordSize)) {}

// The vector keeps the size it got in the constructor, so this one call covers all the records it
// held.
RecordBlock::~RecordBlock() { Wipe(bytes_.data(), bytes_.size()); }

// The pass keeps references to `run` and `conversion`, so both must outlive it. The paths are
// built from the names, which relies on the names being declared first in the class.
RecordPass::RecordPass(RunContext& run, const RecordConversion& conversion)
    : run_(run),
      c_(conversion),
      inputName_(DataFileName("", conversion.base)),
      outputName_(NewDataFileName("", conversion.base)),
      inputPath_(run.DataPath() + inputName_),
      outputPath_(run.DataPath() + outputName_) {}

RecordPass::~RecordPass() = default;

bool RecordPass::Open() {
  BeginPass(c_.progressText);
  input_.SetPath(inputPath_);
  const FileResult openCode = input_.OpenExisting(c_.oldRecordSize, kModeShared);
  if (openCode == kFileNotFound) {
    Outcome(c_.missingText);
    WarnOfMissing(inputPath_, Missing::NothingToConvert);
    result_ = true;
    return false;
  }
  if (openCode != kFileOk) {
    ReportProblem(c_.openFailedText, FileCause(inputPath_, openCode));
    return false;
  }
  if (const FileResult code = output_.Create(run_, outputPath_, c_.newRecordSize, inputPath_); code != kFileOk) {
    ReportProblem(c_.createFailedText, FileCause(output_.Path().empty() ? outputPath_ : output_.Path(), code));
    return false;
  }
  // From here on a new file exists, so failures go through Abandon, which removes it.
  open_ = true;
  // The old file is only read, so its size in whole records is known up front;
  // a trailing fragment shorter than a record is never read.
  if (const FileResult code = input_.Size(records_); code != kFileOk) {
    records_ = 0;
    const Cause cause = FileCause(inputPath_, code);
    return Abandon(ReadErrorText(inputName_), &cause);
  }
  WarnOfFragment(input_, c_.oldRecordSize);
  return true;
}

std::size_t RecordPass::Read(Byte* buffer, std::size_t count) {
  if (!More()) return 0;
  // The last block is usually smaller: with 1000 records, 900 of them read and a `count` of 512,
  // 100 are wanted. The result is narrowed to int, so `count` must stay within that range.
  const auto wanted = static_cast<int>(std::min<std::int64_t>(records_ - read_, static_cast<std::int64_t>(count)));
  int got = 0;
  FileResult code = input_.Read(buffer, wanted, got);
  // A file that shrank since its size was taken ends early: that is a short read.
  if (code == kFileOk && got < wanted) code = kFileShortRead;
  const std::int64_t first = read_;
  read_ += got;
  // Records that did arrive still count: if a block starts at 512 and 100 arrive, the stop is at
  // 612, and 512 to 611 can still be converted.
  if (code != kFileOk) StopWith(first + got, ReadErrorText(inputName_), FileCause(inputPath_, code));
  return static_cast<std::size_t>(got);
}

void RecordPass::Stop(std::int64_t record, std::string text) {
  // The index counts from 0, the record number in the message from 1.
  StopWith(record, std::move(text), CauseInWords(inputPath_, "record " + std::to_string(record + 1)));
}

void RecordPass::StopWith(std::int64_t record, std::string text, Cause cause) {
  // A read may stop the pass at 612 before the converter refuses record 530 of the same block; the
  // earlier index then replaces the later one, with its text and cause. A stop at or behind the
  // one held is ignored.
  if (Stopped() && stopAt_ <= record) return;
  stopAt_ = record;
  stopText_ = std::move(text);
  stopCause_ = std::move(cause);
}

bool RecordPass::Write(const Byte* buffer, std::size_t count) {
  if (!open_) return false;
  std::int64_t n = static_cast<std::int64_t>(count);
  // With 512 records written and a stop at 530, a block of 100 is cut to 18; any further block is
  // cut to 0, which counts as success here because End reports the stop.
  if (Stopped()) n = std::clamp<std::int64_t>(stopAt_ - written_, 0, n);
  if (n == 0) return true;
  if (const FileResult code = output_.File().Write(buffer, static_cast<int>(n)); code != kFileOk) {
    const Cause cause = FileCause(outputPath_, code);
    return Abandon(WriteErrorText(outputName_), &cause);
  }
  written_ += n;
  if (written_ >= progressAt_) {
    Progress(written_, records_);
    progressAt_ = NextProgressAt(written_, records_);
  }
  return true;
}

bool RecordPass::End() {
  if (!open_) return false;
  input_.Close();
  // A noted stop is tested before the interrupt, so its cause is what gets reported when both
  // happened.
  if (Stopped()) return Abandon(stopText_, &stopCause_);
  if (Interrupted()) return Abandon({}, nullptr);
  // Complete: flushed, closed and left for the stage's swap.
  if (const FileResult code = output_.Keep(); code != kFileOk) {
    const Cause cause = FileCause(outputPath_, code);
    return Abandon(WriteErrorText(outputName_), &cause);
  }
  open_ = false;
  Outcome("Success");
  result_ = true;
  return true;
}

// A new file the conversion cannot complete is not left behind: it would hold
// the disk space a retry needs. Without a cause the pass was interrupted, and
// the line says so.
bool RecordPass::Abandon(std::string_view text, const Cause* cause) {
  open_ = false;
  output_.Abandon();
  if (cause != nullptr) {
    ReportProblem(text, *cause);
  } else {
    Outcome(kInterruptedOutcome);
  }
  result_ = false;
  return false;
}

std::size_t ConvertRecords(const RecordConversion& c, const RecordConverter& convert, const Byte* oldRecords,
                           Byte* newRecords, std::size_t count, std::string& error) {
  const auto oldSize = static_cast<std::size_t>(c.oldRecordSize);
  const auto newSize = static_cast<std::size_t>(c.newRecordSize);
  for (std::size_t k = 0; k < count; ++k) {
    const std::span<Byte> newRecord(newRecords + k * newSize, newSize);
    // Callers reuse the block buffer, so without this a field the converter leaves alone would
    // keep bytes of an earlier record.
    std::fill(newRecord.begin(), newRecord.end(), Byte{0});
    if (!convert(std::span<const Byte>(oldRecords + k * oldSize, oldSize), newRecord, error)) return k;
  }
  return count;
}

bool ConvertRecordsInMemory(const RecordConversion& c, const RecordConverter& convert, std::span<const Byte> oldFile,
                            std::vector<Byte>& newFile, std::string& error) {
  const std::size_t records = oldFile.size() / static_cast<std::size_t>(c.oldRecordSize);
  newFile.assign(records * static_cast<std::size_t>(c.newRecordSize), Byte{0});
  const std::size_t done = ConvertRecords(c, convert, oldFile.data(), newFile.data(), records, error);
  // Drops the refused record, which may be half built, and those behind it: a refusal at index 3
  // of 5 leaves three records.
  newFile.resize(done * static_cast<std::size_t>(c.newRecordSize));
  return done == records;
}

bool RunRecordConversion(RunContext& run, const RecordConversion& c, const RecordConverter& convert) {
  RecordPass pass(run, c);
  if (!pass.Open()) return pass.Result();
  // About 64 KiB of old records a read, or the whole file when it is smaller.
  const std::size_t blockRecords = static_cast<std::size_t>(std::clamp<std::int64_t>(
      pass.Records(), 1, std::max(1, 65536 / c.oldRecordSize)));
  // For old records of 1000 bytes a full block holds 65; the lower bound of 1 covers an empty file
  // and records above 64 KiB.
  RecordBlock oldBlock(blockRecords, c.oldRecordSize);
  RecordBlock newBlock(blockRecords, c.newRecordSize);
  std::string error;
  // An interrupt ends the conversion between two blocks, the new file
  // unfinished and erased.
  while (pass.More() && !Interrupted()) {
    // Taken before Read, which moves the index on. If the block starts at 130 and 7 records
    // convert, the refused one is 137.
    const std::int64_t first = pass.NextRecord();
    const std::size_t got = pass.Read(oldBlock.Data(), blockRecords);
    const std::size_t converted = ConvertRecords(c, convert, oldBlock.Data(), newBlock.Data(), got, error);
    if (converted < got) pass.Stop(first + static_cast<std::int64_t>(converted), error);
    // Gets the full `got` even after a refusal, since Write itself cuts the block at the stop.
    if (!pass.Write(newBlock.Data(), got)) return false;
  }
  return pass.End();
}

}  // namespace korvel
