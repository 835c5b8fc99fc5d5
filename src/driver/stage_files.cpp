#include "driver/stage_files.h"

#include <vector>

#include "convert/base_names.h"
#include "convert/file_names.h"
#include "convert/records/file_base_record.h"
#include "convert/records/msg_base_record.h"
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

// The stems of the files a replacement walks, in the order the conversion
// walks them.
std::vector<std::string> StemsOf(const Replaced& r) {
  std::vector<std::string> stems;
  switch (r.walk) {
    case Walk::DataFiles:
      for (const std::string& base : r.bases) stems.push_back(DataPath() + base);
      break;
    case Walk::MessageBases:
      for (const auto& [name, path] : MsgBases()) stems.push_back(path + name);
      break;
    case Walk::FileBases:
      for (const auto& [name, path] : FileBases()) stems.push_back(path + name);
      break;
    case Walk::Config:
      break;  // rewritten outside the journal
  }
  return stems;
}

}  // namespace

bool StageFilesOf(const Chain& chain, const std::string& revision, const std::string& next,
                  std::vector<journal::StageFile>& files) {
  files.clear();
  const Stage* stage = nullptr;
  for (const Stage& s : chain) {
    if (s.revision == revision && (next.empty() || s.nextRevision == next)) stage = &s;
  }
  if (stage == nullptr) return false;
  for (const ConversionStep& step : stage->steps) {
    for (const Replaced& r : step.replaces) {
      if (r.swapped) continue;  // among the swaps below
      for (const std::string& stem : StemsOf(r)) {
        Add(files, r.newFile(stem), r.target(stem), r.source == nullptr ? std::string() : r.source(stem));
      }
    }
  }
  const std::string data = DataPath();
  for (const std::string& base : stage->swapped) Add(files, NewDataFileName(data, base), DataFileName(data, base));
  return true;
}

journal::StageFiles StageFilesIn(const Chain& chain) {
  return [chain](const std::string& revision, const std::string& next, std::vector<journal::StageFile>& files) {
    return StageFilesOf(chain, revision, next, files);
  };
}

}  // namespace korvel
