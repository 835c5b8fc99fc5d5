#include "convert/base_names.h"

#include "support/strings.h"

namespace korvel {

bool IsSafeBaseFileName(std::string_view fileName) {
  return fileName.find('\0') == std::string_view::npos && fileName.find('/') == std::string_view::npos &&
         fileName != "." && fileName != "..";
}

// Slashes and ".." pass here, unlike in a file name.
bool IsSafeBasePath(std::string_view path) { return path.find('\0') == std::string_view::npos; }

std::string UnsafeBaseText(std::string_view basesName, std::int64_t recordNumber) {
  return "UNSAFE FILE NAME IN " + UpperCaseString(std::string(basesName)) + " RECORD " +
         std::to_string(recordNumber);
}

std::string UnplainNamesCause(std::int64_t recordNumber, const std::string& path, const std::string& fileName) {
  return "record " + std::to_string(recordNumber) + " names its files \"" + Printable(path) + "\" + \"" +
         Printable(fileName) + "\", which is no plain file name";
}

}  // namespace korvel
