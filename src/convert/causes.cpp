#include "convert/causes.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "convert/console.h"
#include "support/strings.h"
#include "support/sys.h"

namespace korvel {
namespace {

// A relative path as seen from the working directory, so that the line names
// the file wherever the reader stands.
std::string FullPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::string cwd(4096, '\0');
  if (Sys().getcwd(cwd.data(), cwd.size()) == nullptr) return path;
  cwd.resize(std::strlen(cwd.c_str()));
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return cwd + path;
}

std::string CodeMeaning(int code) {
  switch (code) {
    case kFileNotFound:
      return std::strerror(ENOENT);
    case kFileShortRead:
      return "the file ends before the record that was to be read";
    case kFileWriteFailed:
      return "fewer bytes were written than asked for (the disk may be full)";
    case kFileNotOpen:
      return "the file is not open";
    case kFileNotForWriting:
      return "the file is open for reading only";
    case kFileNotForReading:
      return "the file is open for writing only";
    case kFileNotRegular:
      return "not a regular file (a directory, FIFO, device or socket)";
    case kFileNotKept:
      return "the old file could not be kept in the backup directory first";
    default:
      return "file code " + std::to_string(code);
  }
}

}  // namespace

Cause FileCause(std::string path, const FileResult& result) {
  if (result.SystemError() != 0) return {std::move(path), std::strerror(result.SystemError())};
  return {std::move(path), CodeMeaning(result.Code())};
}

Cause SystemCause(std::string path, const FileResult& result) {
  if (result.SystemError() == 0 && result.Code() == kFileOk) return {std::move(path), "the reason is not known"};
  return FileCause(std::move(path), result);
}

Cause CauseInWords(std::string path, std::string reason) { return {std::move(path), std::move(reason)}; }

void ReportProblem(std::string_view text) { EndLine(text); }

void ReportProblem(std::string_view text, const Cause& cause) {
  ReportProblem(text);  // ends the line, so the cause follows it at once
  ReportCause(cause);
}

void ReportCause(const Cause& cause) {
  SayError(std::string("korvel-upgrade: ") + (cause.path.empty() ? "" : Printable(FullPath(cause.path)) + ": ") +
           cause.reason);
}

void ReportWarning(const std::string& path, std::string_view text) {
  SayError("korvel-upgrade: warning: " + Printable(FullPath(path)) + ": " + std::string(text));
}

}  // namespace korvel
