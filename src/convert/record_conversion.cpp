#include "convert/record_conversion.h"

#include <vector>

#include "driver/config.h"
#include "support/console.h"
#include "support/file_ops.h"
#include "support/record_file.h"
#include "support/strings.h"

namespace korvel {

std::string ReadErrorText(const std::string& bareName) {
  return "ERROR READING " + UpperCaseString(bareName);
}

std::string WriteErrorText(const std::string& bareName) {
  return "ERROR WRITING " + UpperCaseString(bareName);
}

bool RunRecordConversion(const RecordConversion& c, const RecordConverter& convert) {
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

  // A new file the conversion cannot complete is not left behind: it would
  // hold the disk space a retry needs.
  auto abandon = [&output](const std::string& text) {
    const std::string written = output.Path();
    output.Close();
    (void)EraseFile(written);
    SayLine(text);
    return false;
  };
  std::vector<Byte> oldRecord(static_cast<std::size_t>(c.oldRecordSize));
  std::vector<Byte> newRecord(static_cast<std::size_t>(c.newRecordSize));
  // The old file is only read, so its size in whole records is known up front;
  // a trailing fragment shorter than a record is never read.
  std::int64_t records = 0;
  if (input.Size(records) != kFileOk) return abandon(ReadErrorText(c.inputName));
  for (std::int64_t i = 0; i < records; ++i) {
    if (input.Read(oldRecord.data(), 1) != kFileOk) return abandon(ReadErrorText(c.inputName));
    std::fill(newRecord.begin(), newRecord.end(), Byte{0});
    std::string error;
    if (!convert(oldRecord, newRecord, error)) return abandon(error);
    if (output.Write(newRecord.data(), 1) != kFileOk) return abandon(WriteErrorText(c.outputName));
    Progress(i + 1, records);
  }
  input.Close();
  if (output.Sync() != kFileOk) return abandon(WriteErrorText(c.outputName));
  if (output.Close() != kFileOk) {
    (void)EraseFile(ReplacementName(outputPath, inputPath));
    SayLine(WriteErrorText(c.outputName));
    return false;
  }
  SayLine("Success");
  return true;
}

}  // namespace korvel
