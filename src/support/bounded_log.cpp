#include "support/bounded_log.h"

#include <sys/stat.h>

#include <cerrno>

#include "support/held_dirs.h"

namespace korvel {
namespace {

// Whether something other than a regular file has the name (looked at
// before any open, so no FIFO is ever opened); a missing name is none.
FileResult LookAt(const std::string& path, bool& exists) {
  struct stat st {};
  exists = false;
  if (LstatName(path, &st) != 0) return errno == ENOENT ? FileResult(kFileOk) : FileResult(MapErrno(errno));
  exists = true;
  return S_ISREG(st.st_mode) ? kFileOk : kFileNotRegular;
}

FileResult ReadAt(RecordFile& file, std::int64_t from, std::int64_t size, std::string& text) {
  text.assign(static_cast<std::size_t>(size - from), '\0');
  if (const FileResult code = file.SeekBytes(from); code != kFileOk) return code;
  std::size_t got = 0;
  const FileResult code = file.ReadBytes(text.data(), text.size(), got);
  text.resize(got);
  return code;
}

FileResult WriteAll(RecordFile& file, const std::string& text) {
  std::size_t put = 0;
  const FileResult code = file.WriteBytes(text.data(), text.size(), put);
  if (code != kFileOk) return code;
  return put == text.size() ? FileResult(kFileOk) : FileResult(kFileWriteFailed);
}

// Writes what stays of the log and the new entry at the temporary name,
// flushed, and renames it over the log.
FileResult Rewrite(const std::string& path, const std::string& temporary, const std::string& text) {
  RecordFile file(temporary);
  file.SetNoFollow(true);
  FileResult code = file.Create(1, 0600);
  if (code == kFileOk) code = WriteAll(file, text);
  if (code == kFileOk) code = file.Sync();
  if (file.IsOpen()) {
    const FileResult closed = file.Close();
    if (code == kFileOk) code = closed;
  }
  if (code == kFileOk) code = RenameFile(temporary, path);
  if (code != kFileOk) {
    (void)EraseFile(temporary);
    return code;
  }
  return SyncDirectoryOf(path);
}

}  // namespace

FileResult AppendToBoundedLog(const std::string& path, const std::string& temporary, const std::string& entry,
                              std::int64_t limit) {
  bool exists = false;
  if (const FileResult code = LookAt(path, exists); code != kFileOk) return code;
  RecordFile file(path);
  file.SetNoFollow(true);
  FileResult code = exists ? file.OpenExisting(1, kModeReadWrite) : file.Create(1, 0600);
  if (code != kFileOk) return code;
  std::int64_t size = 0;
  code = file.SizeBytes(size);
  if (code != kFileOk) return code;
  // Built in two steps: GCC 12 at -O3 takes "\n" + text for an overlapping
  // copy and warns (-Wrestrict), wrongly.
  std::string separated;
  if (size > 0) separated += '\n';
  separated += entry;
  const auto total = static_cast<std::int64_t>(separated.size());
  if (size + total <= limit) {
    code = file.SeekBytes(size);
    if (code == kFileOk) code = WriteAll(file, separated);
    if (code == kFileOk) code = file.Sync();
    if (code != kFileOk) {
      // What part of the entry reached the file is taken off again.
      (void)file.Truncate(size);
      file.Close();
      return code;
    }
    return file.Close();
  }
  // The oldest entries go: what stays starts after an empty line, where an
  // entry starts, and leaves room for the new one.
  std::string kept;
  const std::int64_t room = limit - static_cast<std::int64_t>(entry.size()) - 1;
  if (room > 0) {
    code = ReadAt(file, size > room ? size - room : 0, size, kept);
    if (code != kFileOk) return code;
    if (size > room) {
      const std::size_t cut = kept.find("\n\n");
      kept = cut == std::string::npos ? std::string() : kept.substr(cut + 2);
    }
  }
  file.Close();
  if (!kept.empty()) kept += '\n';
  kept += entry;
  return Rewrite(path, temporary, kept);
}

FileResult ReadLogTail(const std::string& path, std::int64_t limit, std::string& text) {
  text.clear();
  bool exists = false;
  if (const FileResult code = LookAt(path, exists); code != kFileOk) return code;
  if (!exists) return kFileNotFound;
  RecordFile file(path);
  file.SetNoFollow(true);
  FileResult code = file.OpenExisting(1, kModeRead);
  if (code != kFileOk) return code;
  std::int64_t size = 0;
  code = file.SizeBytes(size);
  if (code == kFileOk) code = ReadAt(file, size > limit ? size - limit : 0, size, text);
  file.Close();
  return code;
}

}  // namespace korvel
