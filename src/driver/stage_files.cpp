#include "driver/stage_files.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "convert/base_names.h"
#include "convert/file_names.h"
#include "convert/records/file_base_record.h"
#include "convert/records/group_record.h"
#include "convert/records/msg_base_record.h"
#include "driver/config.h"
#include "support/file_ops.h"
#include "support/record_file.h"

namespace korvel {
namespace {

// The first look or read that failed while StageFilesOf worked (see Named).
journal::StageNames& LookupFailure() {
  static journal::StageNames failure;
  return failure;
}

void NoteFailure(FileResult result, const std::string& path) { LookupFailure().Note(result, path); }

// StageFilesOf, with the first look or read that failed on the way.
journal::StageNames Named(const Chain& chain, const std::string& revision, const std::string& next,
                          std::vector<journal::StageFile>& files) {
  LookupFailure() = {};
  const bool known = StageFilesOf(chain, revision, next, files);
  journal::StageNames named = LookupFailure();
  LookupFailure() = {};
  named.known = known;
  return named;
}

void Add(std::vector<journal::StageFile>& files, const std::string& newFile, const std::string& target,
         const std::string& source = {}) {
  // One look along the links serves both names, so the new file always lies
  // beside the target as named (a failed look leaves both at the link).
  std::string resolved;
  NoteFailure(ResolveLinksOrFail(target, resolved), target);
  files.push_back({ReplacementNameAt(newFile, target, resolved), resolved, source.empty() ? target : source});
}

// Where StageFilesFrom reads the base records from, while it works.
BaseRecordFiles& BaseSources() {
  static BaseRecordFiles sources;
  return sources;
}

std::string BaseRecordsFile(const std::string& name) {
  const BaseRecordFiles& from = BaseSources();
  if (name == "mbases.dat" && !from.msgBases.empty()) return from.msgBases;
  if (name == "fbases.dat" && !from.fileBases.empty()) return from.fileBases;
  return DataPath() + name;
}

// Every base record with safe names, in file order.
std::vector<BaseRecord> Bases(const std::string& name, int recordSize, int nameOffset, int nameCapacity,
                              int pathOffset, int pathCapacity) {
  std::vector<BaseRecord> bases;
  const std::string from = BaseRecordsFile(name);
  RecordFile file(from);
  // No records file is no bases; a file that cannot be read is noted.
  const FileResult opened = file.OpenExisting(recordSize, kModeRead);
  if (opened != kFileOk) {
    if (opened != kFileNotFound) NoteFailure(opened, from);
    return bases;
  }
  std::int64_t count = 0;
  const FileResult sized = file.Size(count);
  if (sized != kFileOk) {
    NoteFailure(sized, from);
    return bases;
  }
  std::vector<Byte> record(static_cast<std::size_t>(recordSize));
  for (std::int64_t i = 0; i < count; ++i) {
    const FileResult read = file.Read(record.data(), 1);
    if (read != kFileOk) {
      NoteFailure(read, from);
      break;
    }
    const std::string fileName = GetText(record.data() + nameOffset, nameCapacity);
    const std::string path = pathOffset < 0 ? DataPath() : GetText(record.data() + pathOffset, pathCapacity);
    if (IsSafeBaseFileName(fileName) && IsSafeBasePath(path)) bases.push_back({i + 1, fileName, path});
  }
  return bases;
}

std::vector<BaseRecord> MsgBases() {
  namespace m = msg_base_record::old_layout;
  return Bases("mbases.dat", m::kSize, m::kFileName, m::kFileNameCapacity, m::kPath, m::kPathCapacity);
}

std::vector<BaseRecord> FileBases() {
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
      for (const BaseRecord& base : MsgBases()) stems.push_back(base.path + base.fileName);
      break;
    case Walk::FileBases:
      for (const BaseRecord& base : FileBases()) stems.push_back(base.path + base.fileName);
      break;
    case Walk::Config:
      break;  // rewritten outside the journal
  }
  return stems;
}

// The stages from the one that runs on `stamp` to the end of the chain; none
// for a stamp of no stage.
std::vector<Stage> StagesFrom(const Chain& chain, const std::string& stamp) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].revision == stamp) return {chain.begin() + static_cast<std::ptrdiff_t>(i), chain.end()};
  }
  return {};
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

std::vector<std::string> LeftoverNewFiles(const Chain& chain) {
  std::vector<std::string> found;
  auto note = [&found](const std::string& path) {
    if (DataFileExists(path) && std::find(found.begin(), found.end(), path) == found.end()) found.push_back(path);
  };
  std::vector<journal::StageFile> files;
  for (const Stage& stage : chain) {
    if (!StageFilesOf(chain, stage.revision, stage.nextRevision, files)) continue;
    for (const journal::StageFile& f : files) note(f.newFile);
  }
  note(ReplacementName(kNewConfigName, kConfigName));
  return found;
}

journal::StageFiles StageFilesIn(const Chain& chain) {
  return [chain](const std::string& revision, const std::string& next, std::vector<journal::StageFile>& files) {
    return Named(chain, revision, next, files);
  };
}

journal::StageNames StageFilesFrom(const Chain& chain, const std::string& revision, const std::string& next,
                                   std::vector<journal::StageFile>& files, const BaseRecordFiles& from) {
  BaseSources() = from;
  const journal::StageNames named = Named(chain, revision, next, files);
  BaseSources() = {};
  return named;
}

}  // namespace korvel

namespace korvel {

std::vector<std::string> DataFilesFrom(const Chain& chain, const std::string& stamp) {
  const std::string data = DataPath();
  std::vector<std::string> files = {kConfigName, JournalName(data)};
  const auto add = [&](const std::string& name) {
    if (std::find(files.begin(), files.end(), name) == files.end()) files.push_back(name);
  };
  // PASSWORD mode, on a current installation.
  if (stamp == LatestRevision) add(DataFileName(data, "users"));
  for (const Stage& stage : StagesFrom(chain, stamp)) {
    for (const ConversionStep& step : stage.steps) {
      for (const Read& read : step.reads) add(data + read.name);
      for (const Replaced& r : step.replaces) {
        if (r.walk != Walk::DataFiles) continue;  // korvel.dat leads the list; the bases' files are their own
        for (const std::string& base : r.bases) add(r.target(data + base));
      }
    }
    for (const std::string& base : stage.swapped) add(DataFileName(data, base));
  }
  return files;
}

std::vector<BaseFiles> BaseFilesFrom(const Chain& chain, const std::string& stamp) {
  // The replacements still to run that walk the bases, in chain order.
  const std::vector<Stage> stages = StagesFrom(chain, stamp);
  std::vector<const Replaced*> walks;
  for (const Stage& stage : stages) {
    for (const ConversionStep& step : stage.steps) {
      for (const Replaced& r : step.replaces) {
        if (r.walk == Walk::MessageBases || r.walk == Walk::FileBases) walks.push_back(&r);
      }
    }
  }
  std::vector<BaseFiles> bases;
  if (walks.empty()) return bases;
  // One base's files: what each walk of its kind reads (a source that is a
  // file) and what it puts in place.
  const auto filesOf = [&walks](Walk walk, const std::string& stem) {
    std::vector<std::string> files;
    for (const Replaced* r : walks) {
      if (r->walk != walk) continue;
      if (r->source != nullptr && !r->sourceIsDirectory) files.push_back(r->source(stem));
      files.push_back(r->target(stem));
    }
    return files;
  };
  for (const BaseRecord& base : MsgBases()) {
    const std::string stem = base.path + base.fileName;
    bases.push_back({"mbases.dat", base.number, base.fileName, DirectoryPart(stem), filesOf(Walk::MessageBases, stem)});
  }
  for (const BaseRecord& base : FileBases()) {
    const std::string stem = DataPath() + base.fileName;
    bases.push_back({"fbases.dat", base.number, base.fileName, DirectoryPart(stem), filesOf(Walk::FileBases, stem)});
  }
  return bases;
}

}  // namespace korvel

namespace korvel {

std::vector<BaseRecord> CurrentBaseRecords(const std::string& table, journal::StageNames& failure) {
  namespace m = msg_base_record::new_layout;
  namespace f = file_base_record::new_layout;
  LookupFailure() = {};
  BaseSources() = {};
  std::vector<BaseRecord> bases =
      table == "mbases.dat"
          ? Bases(table, m::kSize, m::kFileName, msg_base_record::old_layout::kFileNameCapacity, m::kPath,
                  msg_base_record::old_layout::kPathCapacity)
          : Bases(table, f::kSize, f::kFileName, file_base_record::old_layout::kFileNameCapacity, -1, 0);
  failure = LookupFailure();
  LookupFailure() = {};
  return bases;
}

}  // namespace korvel
