#include "convert/file_names.h"
#include "driver/stage_files.h"

#include <vector>

#include "convert/base_names.h"
#include "convert/records/file_base_record.h"
#include "convert/records/group_record.h"
#include "convert/records/msg_base_record.h"
#include "convert/records/scan_record.h"
#include "convert/records/theme_record.h"
#include "driver/chain.h"
#include "driver/config.h"
#include "support/file_ops.h"
#include "support/record_file.h"

namespace korvel {
namespace {

void Add(std::vector<journal::StageFile>& files, const std::string& newFile, const std::string& target,
         const std::string& source = {}) {
  files.push_back({ReplacementName(newFile, target), ResolveLinks(target), source.empty() ? target : source});
}

// The (FileName, Path) of every base record with safe names, in file order.
std::vector<std::pair<std::string, std::string>> Bases(const std::string& name, int recordSize, int nameOffset,
                                                       int nameCapacity, int pathOffset, int pathCapacity) {
  std::vector<std::pair<std::string, std::string>> bases;
  RecordFile file(DataPath() + name);
  if (file.OpenExisting(recordSize, kModeRead) != kFileOk) return bases;
  std::int64_t count = 0;
  if (file.Size(count) != kFileOk) return bases;
  std::vector<Byte> record(static_cast<std::size_t>(recordSize));
  for (std::int64_t i = 0; i < count; ++i) {
    if (file.Read(record.data(), 1) != kFileOk) break;
    const std::string fileName = GetText(record.data() + nameOffset, nameCapacity);
    const std::string path = pathOffset < 0 ? DataPath() : GetText(record.data() + pathOffset, pathCapacity);
    if (IsSafeBaseFileName(fileName) && IsSafeBasePath(path)) bases.emplace_back(fileName, path);
  }
  return bases;
}

std::vector<std::pair<std::string, std::string>> MsgBases() {
  namespace m = msg_base_record::old_layout;
  return Bases("mbases.dat", m::kSize, m::kFileName, m::kFileNameCapacity, m::kPath, m::kPathCapacity);
}

std::vector<std::pair<std::string, std::string>> FileBases() {
  namespace f = file_base_record::old_layout;
  return Bases("fbases.dat", f::kSize, f::kFileName, f::kFileNameCapacity, -1, 0);
}

}  // namespace

bool StageFilesOf(const std::string& revision, const std::string& next, std::vector<journal::StageFile>& files) {
  files.clear();
  const Chain chain = DefaultChain();
  const Stage* stage = nullptr;
  for (const Stage& s : chain) {
    if (s.revision == revision && (next.empty() || s.nextRevision == next)) stage = &s;
  }
  if (stage == nullptr) return false;
  const std::string data = DataPath();
  if (revision == "1.10 A11") {
    for (const auto& [name, path] : MsgBases()) {
      Add(files, NewLastReadName(path + name), LastReadName(path + name));
    }
    for (const char* group : group_record::kGroupFiles) {
      Add(files, NewGroupsName(data), data + group);
    }
    for (const auto& [name, path] : FileBases()) {
      Add(files, NewIndexName(data + name), IndexName(data + name), FileListName(data + name));
    }
  } else if (revision == "1.12 A3") {
    Add(files, NewDataFileName(data, "theme"), DataFileName(data, "theme"));
  } else if (revision == "1.12 A19") {
    std::vector<std::pair<std::string, std::string>> bases = MsgBases();
    for (const auto& base : FileBases()) bases.push_back(base);
    for (const auto& [name, path] : bases) {
      const std::string stem = path + name;
      const std::string directory = DirectoryPart(stem);
      Add(files, NewScanName(stem), ScanName(stem),
          directory.empty() ? "." : directory);
    }
  }
  for (const std::string& base : stage->swapped) Add(files, NewDataFileName(data, base), DataFileName(data, base));
  return true;
}

}  // namespace korvel
