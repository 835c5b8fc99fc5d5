#include "convert/record_conversion.h"

#include <algorithm>
#include <vector>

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
  Say(c.progressText);
  const std::string inputPath = DataPath() + c.inputName;
  const std::string outputPath = DataPath() + c.outputName;

  RecordFile input(inputPath);
  const int openCode = input.OpenExisting(c.oldRecordSize, kModeShared);
  if (openCode == kFileNotFound) {
    SayLine(c.missingText);
    return true;
  }
  if (openCode != kFileOk) {
    SayLine(c.openFailedText);
    return false;
  }
  RecordFile output;
  if (CreateReplacement(output, outputPath, c.newRecordSize, inputPath) != kFileOk) {
    SayLine(c.createFailedText);
    return false;
  }

  const std::size_t batchSize = static_cast<std::size_t>(batch.records > 1 ? batch.records : 1);
  const auto oldSize = static_cast<std::size_t>(c.oldRecordSize);
  const auto newSize = static_cast<std::size_t>(c.newRecordSize);
  std::vector<Byte> oldRecords(batchSize * oldSize);
  std::vector<Byte> newRecords(batchSize * newSize);
  // Records can hold secrets (password texts and hashes); nothing stays behind.
  struct WipeOnExit {
    std::vector<Byte>& a;
    std::vector<Byte>& b;
    ~WipeOnExit() {
      WipeBytes(a.data(), a.size());
      WipeBytes(b.data(), b.size());
    }
  } wipe{oldRecords, newRecords};
  // The old file is only read, so its size in whole records is known up front;
  // a trailing fragment shorter than a record is never read.
  std::int64_t records = 0;
  if (input.Size(records) != kFileOk) {
    SayLine(ReadErrorText(c.inputName));
    return false;
  }
  for (std::int64_t done = 0; done < records;) {
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(records - done, static_cast<std::int64_t>(batchSize)));
    std::size_t converted = 0;
    bool stopped = false;
    std::string error;
    for (; converted < wanted; ++converted) {
      const std::span<Byte> oldRecord(oldRecords.data() + converted * oldSize, oldSize);
      const std::span<Byte> newRecord(newRecords.data() + converted * newSize, newSize);
      if (input.Read(oldRecord.data(), 1) != kFileOk) {
        error = ReadErrorText(c.inputName);
        stopped = true;
        break;
      }
      std::fill(newRecord.begin(), newRecord.end(), Byte{0});
      if (!convert(oldRecord, newRecord, error)) {
        stopped = true;
        break;
      }
    }
    std::size_t complete = converted;
    if (batch.finish && converted > 0) {
      std::string finishError;
      complete = std::min(batch.finish(converted, finishError), converted);
      if (complete < converted) {
        error = finishError;  // an earlier record than any read or conversion failure
        stopped = true;
      }
    }
    for (std::size_t k = 0; k < complete; ++k) {
      if (output.Write(newRecords.data() + k * newSize, 1) != kFileOk) {
        SayLine(WriteErrorText(c.outputName));
        return false;
      }
      Progress(done + static_cast<std::int64_t>(k) + 1, records);
    }
    if (stopped) {
      SayLine(error);
      return false;
    }
    done += static_cast<std::int64_t>(wanted);
  }
  input.Close();
  if (output.Sync() != kFileOk || output.Close() != kFileOk) {
    SayLine(WriteErrorText(c.outputName));
    return false;
  }
  SayLine("Success");
  return true;
}

}  // namespace korvel
