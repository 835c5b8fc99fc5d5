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
  BeginPass(c.progressText);
  const std::string inputPath = DataPath() + c.inputName;
  const std::string outputPath = DataPath() + c.outputName;

  RecordFile input(inputPath);
  const int openCode = input.OpenExisting(c.oldRecordSize, kModeShared);
  if (openCode == kFileNotFound) {
    Outcome(c.missingText);
    return true;
  }
  if (openCode != kFileOk) {
    ReportProblem(c.openFailedText, FileCause(inputPath, openCode));
    return false;
  }
  RecordFile output;
  if (const int code = CreateReplacement(output, outputPath, c.newRecordSize, inputPath); code != kFileOk) {
    ReportProblem(c.createFailedText, FileCause(outputPath, code));
    return false;
  }

  // A new file the conversion cannot complete is not left behind: it would
  // hold the disk space a retry needs.
  auto abandon = [&output](const std::string& text, const Cause& cause) {
    const std::string written = output.Path();
    output.Close();
    (void)EraseFile(written);
    ReportProblem(text, cause);
    return false;
  };
  std::vector<Byte> oldRecord(static_cast<std::size_t>(c.oldRecordSize));
  std::vector<Byte> newRecord(static_cast<std::size_t>(c.newRecordSize));
  // The old file is only read, so its size in whole records is known up front;
  // a trailing fragment shorter than a record is never read.
  std::int64_t records = 0;
  if (const int code = input.Size(records); code != kFileOk) {
    return abandon(ReadErrorText(c.inputName), FileCause(inputPath, code));
  }
  for (std::int64_t i = 0; i < records; ++i) {
    if (const int code = input.Read(oldRecord.data(), 1); code != kFileOk) {
      return abandon(ReadErrorText(c.inputName), FileCause(inputPath, code));
    }
    std::fill(newRecord.begin(), newRecord.end(), Byte{0});
    std::string error;
    if (!convert(oldRecord, newRecord, error)) return abandon(error, CauseInWords(inputPath, "record " + std::to_string(i + 1)));
    if (const int code = output.Write(newRecord.data(), 1); code != kFileOk) {
      return abandon(WriteErrorText(c.outputName), FileCause(outputPath, code));
    }
    Progress(i + 1, records);
  }
  input.Close();
  if (const int code = output.Sync(); code != kFileOk) {
    return abandon(WriteErrorText(c.outputName), FileCause(outputPath, code));
  }
  if (const int code = output.Close(); code != kFileOk) {
    const Cause cause = FileCause(outputPath, code);
    (void)EraseFile(ReplacementName(outputPath, inputPath));
    ReportProblem(WriteErrorText(c.outputName), cause);
    return false;
  }
  Outcome("Success");
  return true;
}

}  // namespace korvel
