#include "convert/record_conversion.h"

#include <algorithm>
#include <vector>

#include "convert/file_names.h"
#include "driver/config.h"
#include "support/console.h"
#include "support/file_ops.h"
#include "support/record_file.h"
#include "support/strings.h"

namespace korvel {
namespace {

// Clears a buffer in a way the compiler keeps.
void WipeBytes(Byte* p, std::size_t n) {
  volatile Byte* b = p;
  for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

}  // namespace

void WarnOfFragment(RecordFile& file, int recordSize, const char* fate) {
  std::int64_t bytes = 0;
  if (recordSize <= 1 || file.SizeBytes(bytes) != kFileOk || bytes % recordSize == 0) return;
  ReportWarning(file.Path(), std::to_string(bytes % recordSize) + " byte" + (bytes % recordSize == 1 ? "" : "s") +
                                 " behind the last whole record of " + std::to_string(recordSize) + " bytes " + fate);
}

void WarnOfMissing(const std::string& path, const char* instead) {
  ReportWarning(path, std::string("missing; ") + instead);
}

std::string ReadErrorText(const std::string& bareName) {
  return "ERROR READING " + UpperCaseString(bareName);
}

std::string WriteErrorText(const std::string& bareName) {
  return "ERROR WRITING " + UpperCaseString(bareName);
}

bool RunRecordConversion(const RecordConversion& conversion, const RecordConverter& convert) {
  return RunRecordConversion(conversion, convert, RecordBatch{});
}

bool RunRecordConversion(const RecordConversion& c, const RecordConverter& convert,
                         const RecordBatch& batch) {
  BeginPass(c.progressText);
  const std::string inputName = DataFileName("", c.base);
  const std::string outputName = NewDataFileName("", c.base);
  const std::string inputPath = DataPath() + inputName;
  const std::string outputPath = DataPath() + outputName;

  RecordFile input(inputPath);
  const int openCode = input.OpenExisting(c.oldRecordSize, kModeShared);
  if (openCode == kFileNotFound) {
    Outcome(c.missingText);
    WarnOfMissing(inputPath, "nothing to convert");
    return true;
  }
  if (openCode != kFileOk) {
    ReportProblem(c.openFailedText, FileCause(inputPath, openCode));
    return false;
  }
  RecordFile output;
  if (const int code = CreateReplacement(output, outputPath, c.newRecordSize, inputPath); code != kFileOk) {
    ReportProblem(c.createFailedText, FileCause(output.Path().empty() ? outputPath : output.Path(), code));
    return false;
  }

  // A new file the conversion cannot complete is not left behind: it would
  // hold the disk space a retry needs.
  auto abandon = [&output](const std::string& text, const Cause& cause) {
    const std::string written = output.Path();
    output.Close();  // nothing to do when a failed close already closed it
    (void)EraseFile(written);
    ReportProblem(text, cause);
    return false;
  };
  // An interrupt abandons the file in hand the same way, without an error.
  auto interrupted = [&output] {
    const std::string written = output.Path();
    output.Close();
    (void)EraseFile(written);
    Outcome(kInterruptedOutcome);
    return false;
  };
  // The old file is only read, so its size in whole records is known up front;
  // a trailing fragment shorter than a record is never read.
  std::int64_t records = 0;
  if (const int code = input.Size(records); code != kFileOk) {
    return abandon(ReadErrorText(inputName), FileCause(inputPath, code));
  }
  WarnOfFragment(input, c.oldRecordSize);

  // One batch of records, from reading to writing. With `start`, two are in
  // flight: the next is read and converted while the work on the last goes on.
  struct Slot {
    std::vector<Byte> oldRecords, newRecords;
    std::size_t converted = 0;
    std::int64_t first = 0;  // the index of its first record in the file
    bool started = false;  // handed to `start` and not yet to `finish`
    bool stopped = false;  // a failure ends the run after this batch's records before it
    std::string error;
    Cause cause;
    // Records can hold secrets (password texts and hashes); nothing stays behind.
    ~Slot() {
      WipeBytes(oldRecords.data(), oldRecords.size());
      WipeBytes(newRecords.data(), newRecords.size());
    }
  };
  const std::size_t batchSize = static_cast<std::size_t>(batch.records > 1 ? batch.records : 1);
  const auto oldSize = static_cast<std::size_t>(c.oldRecordSize);
  const auto newSize = static_cast<std::size_t>(c.newRecordSize);
  Slot slots[2];
  const int slotCount = batch.start ? 2 : 1;
  for (int i = 0; i < slotCount; ++i) {
    slots[i].oldRecords.resize(batchSize * oldSize);
    slots[i].newRecords.resize(batchSize * newSize);
  }

  std::int64_t read = 0;
  std::int64_t written = 0;
  bool inputDone = records == 0;
  // Reads and converts the next batch into `s` and hands it to `start`.
  auto fill = [&](Slot& s) {
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(records - read, static_cast<std::int64_t>(batchSize)));
    s.converted = 0;
    s.first = read;
    s.stopped = false;
    s.error.clear();
    for (; s.converted < wanted && !Interrupted(); ++s.converted) {
      const std::span<Byte> oldRecord(s.oldRecords.data() + s.converted * oldSize, oldSize);
      const std::span<Byte> newRecord(s.newRecords.data() + s.converted * newSize, newSize);
      if (const int code = input.Read(oldRecord.data(), 1); code != kFileOk) {
        s.error = ReadErrorText(inputName);
        s.cause = FileCause(inputPath, code);
        s.stopped = true;
        break;
      }
      std::fill(newRecord.begin(), newRecord.end(), Byte{0});
      if (!convert(oldRecord, newRecord, s.error)) {
        s.cause = CauseInWords(inputPath, "record " + std::to_string(s.first + static_cast<std::int64_t>(s.converted) + 1));
        s.stopped = true;
        break;
      }
    }
    read += static_cast<std::int64_t>(s.converted);
    if (s.stopped || read == records) inputDone = true;
    if (batch.start && s.converted > 0) {
      batch.start(s.converted);
      s.started = true;
    }
  };
  // Completes the batch in `s` and writes its records; false when the run ends.
  auto complete = [&](Slot& s) {
    std::size_t done = s.converted;
    if (batch.finish && s.converted > 0) {
      std::string finishError;
      done = std::min(batch.finish(s.converted, finishError), s.converted);
      if (Interrupted()) {
        s.started = false;
        return interrupted();
      }
      if (done < s.converted) {
        s.error = finishError;  // an earlier record than any read or conversion failure
        s.cause = CauseInWords(inputPath, "record " + std::to_string(s.first + static_cast<std::int64_t>(done) + 1));
        s.stopped = true;
      }
    }
    s.started = false;
    for (std::size_t k = 0; k < done; ++k) {
      if (const int code = output.Write(s.newRecords.data() + k * newSize, 1); code != kFileOk) {
        return abandon(WriteErrorText(outputName), FileCause(outputPath, code));
      }
      Progress(++written, records);
    }
    if (s.stopped) return abandon(s.error, s.cause);
    return true;
  };
  // Before an early return: work still going on for a batch is waited for, as
  // it writes into that batch's records.
  auto drain = [&] {
    std::string ignored;
    for (Slot& s : slots) {
      if (s.started) (void)batch.finish(s.converted, ignored);
      s.started = false;
    }
  };

  int pending = -1;  // the slot whose batch waits to be completed
  for (int next = 0; !inputDone || pending >= 0; next = (next + 1) % slotCount) {
    // Between two batches: an interrupt ends the conversion here, the new file
    // unfinished and erased.
    if (Interrupted()) {
      drain();
      return interrupted();
    }
    int filled = -1;
    if (!inputDone) {
      fill(slots[next]);
      filled = next;
    }
    if (pending >= 0 && !complete(slots[pending])) {
      drain();
      return false;
    }
    pending = -1;
    if (filled >= 0) {
      if (batch.start) {
        pending = filled;  // completed after the next batch has been read
      } else if (!complete(slots[filled])) {
        return false;
      }
    }
  }
  input.Close();
  if (Interrupted()) return interrupted();
  if (const int code = output.Sync(); code != kFileOk) {
    return abandon(WriteErrorText(outputName), FileCause(outputPath, code));
  }
  if (const int code = output.Close(); code != kFileOk) {
    return abandon(WriteErrorText(outputName), FileCause(outputPath, code));
  }
  Outcome("Success");
  return true;
}

}  // namespace korvel
