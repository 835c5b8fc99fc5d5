#include "driver/plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <set>
#include <utility>

#include "convert/file_names.h"
#include "driver/config.h"
#include "support/file_ops.h"
#include "support/sys.h"

namespace korvel {
namespace {

// The stages from the one that runs on `stamp` to the end of the chain; none
// for a stamp of no stage.
std::vector<const Stage*> StagesFrom(const Chain& chain, const std::string& stamp) {
  std::vector<const Stage*> stages;
  bool reached = false;
  for (const Stage& stage : chain) {
    reached = reached || stage.revision == stamp;
    if (reached) stages.push_back(&stage);
  }
  return stages;
}

// One new file beside its target: one look along the links serves both
// names, so the new file always lies beside the target as named (a failed
// look leaves both at the link).
void Add(std::vector<journal::StageFile>& files, journal::StageNames& named, const std::string& newFile,
         const std::string& target, const std::string& source = {}) {
  std::string resolved;
  named.Note(ResolveLinksOrFail(target, resolved), target);
  files.push_back({ReplacementNameAt(newFile, target, resolved), resolved, source.empty() ? target : source});
}

// Whether two chains are the same stages (a copy of the one the plan was made from).
bool SameStages(const Chain& a, const Chain& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].revision != b[i].revision || a[i].nextRevision != b[i].nextRevision ||
        a[i].steps.size() != b[i].steps.size()) {
      return false;
    }
    for (std::size_t k = 0; k < a[i].steps.size(); ++k) {
      if (a[i].steps[k].name != b[i].steps[k].name) return false;
    }
  }
  return true;
}

const RunPlan*& Installed() {
  static const RunPlan* plan = nullptr;
  return plan;
}

}  // namespace

RunPlan::RunPlan(Chain chain, const ConfigPrefix& prefix, BaseRecordFiles from)
    : chain_(std::move(chain)), prefix_(&prefix), from_(std::move(from)) {}

const BaseList& RunPlan::MessageBases() const { return Read(msgBases_, true); }
const BaseList& RunPlan::FileBases() const { return Read(fileBases_, false); }

const BaseList* RunPlan::ListOf(Walk walk) const {
  if (walk == Walk::MessageBases) return &MessageBases();
  if (walk == Walk::FileBases) return &FileBases();
  return nullptr;
}

const BaseList& RunPlan::Read(std::optional<BaseList>& list, bool messageBases) const {
  if (list) return *list;
  const std::string name = messageBases ? "mbases.dat" : "fbases.dat";
  const std::string& given = messageBases ? from_.msgBases : from_.fileBases;
  // The conversions still to run that walk the bases take their names from
  // this reading, so the list is opened as the widest of them opens it (for
  // reading and writing, when one does); the lists a backup kept are only read.
  std::uint8_t mode = kModeRead;
  if (given.empty()) {
    for (const Stage* stage : StagesFrom(chain_, prefix_->DataVersion())) {
      for (const ConversionStep& step : stage->steps) {
        for (const FileStep& read : step.files) {
          if (read.Replaces() || read.walk != Walk::DataFiles) continue;
          for (const std::string& base : read.bases) {
            if (read.target(base) == name && (read.mode & 3) != kModeRead) mode = read.mode;
          }
        }
      }
    }
  }
  list = ReadBaseList(given.empty() ? prefix_->DataPath() + name : given, messageBases, false, prefix_->DataPath(), mode);
  return *list;
}

std::vector<std::string> RunPlan::StemsOf(const FileStep& r, journal::StageNames& named) const {
  std::vector<std::string> stems;
  if (r.walk == Walk::DataFiles) {
    for (const std::string& base : r.bases) stems.push_back(prefix_->DataPath() + base);
  } else if (const BaseList* list = ListOf(r.walk)) {
    named.Note(list->failure, list->path);
    for (const BaseRecord& base : list->records) {
      if (base.plain) stems.push_back(base.path + base.fileName);
    }
  }
  return stems;  // korvel.dat is rewritten outside the journal
}

journal::StageNames RunPlan::StageFiles(const std::string& revision, const std::string& next,
                                        std::vector<journal::StageFile>& files) const {
  files.clear();
  journal::StageNames named;
  const Stage* stage = nullptr;
  for (const Stage& s : chain_) {
    if (s.revision == revision && (next.empty() || s.nextRevision == next)) stage = &s;
  }
  if (stage == nullptr) return named;
  named.known = true;
  for (const ConversionStep& step : stage->steps) {
    for (const FileStep& r : step.files) {
      if (!r.Replaces() || r.swapped) continue;  // only read, or among the swaps below
      for (const std::string& stem : StemsOf(r, named)) {
        Add(files, named, r.newFile(stem), r.target(stem), r.source == nullptr ? std::string() : r.source(stem));
      }
    }
  }
  const std::string data = prefix_->DataPath();
  for (const std::string& base : stage->swapped) {
    Add(files, named, NewDataFileName(data, base), DataFileName(data, base));
  }
  return named;
}

journal::StageFiles RunPlan::StageFilesForJournal() const {
  return [this](const std::string& revision, const std::string& next, std::vector<journal::StageFile>& files) {
    return StageFiles(revision, next, files);
  };
}

std::vector<std::string> RunPlan::LeftoverNewFiles() const {
  std::vector<std::string> found;
  auto note = [&found](const std::string& path) {
    if (DataFileExists(path) && std::find(found.begin(), found.end(), path) == found.end()) found.push_back(path);
  };
  std::vector<journal::StageFile> files;
  for (const Stage& stage : chain_) {
    if (!StageFiles(stage.revision, stage.nextRevision, files).known) continue;
    for (const journal::StageFile& f : files) note(f.newFile);
  }
  note(ReplacementName(kNewConfigName, kConfigName));
  return found;
}

std::vector<std::string> RunPlan::DataFilesFrom(const std::string& stamp) const {
  const std::string data = prefix_->DataPath();
  std::vector<std::string> files = {kConfigName, JournalName(data), RunLogName(data), NewRunLogName(data)};
  const auto add = [&](const std::string& name) {
    if (std::find(files.begin(), files.end(), name) == files.end()) files.push_back(name);
  };
  // PASSWORD mode, on a current installation.
  if (stamp == LatestRevision) add(DataFileName(data, "users"));
  for (const Stage* stage : StagesFrom(chain_, stamp)) {
    for (const ConversionStep& step : stage->steps) {
      // What each conversion reads, then what it replaces.
      for (const FileStep& read : step.files) {
        if (read.Replaces() || read.walk != Walk::DataFiles) continue;
        for (const std::string& base : read.bases) add(read.target(data + base));
      }
      for (const FileStep& r : step.files) {
        // korvel.dat leads the list; the bases' files are their own.
        if (!r.Replaces() || r.walk != Walk::DataFiles) continue;
        for (const std::string& base : r.bases) add(r.target(data + base));
      }
    }
    for (const std::string& base : stage->swapped) add(DataFileName(data, base));
  }
  return files;
}

std::vector<BaseFiles> RunPlan::BaseFilesFrom(const std::string& stamp) const {
  std::vector<BaseFiles> bases;
  (void)EachBaseFiles(stamp, [&bases](BaseFiles& base) {
    bases.push_back(std::move(base));
    return true;
  });
  return bases;
}

bool RunPlan::EachBaseFiles(const std::string& stamp, const std::function<bool(BaseFiles&)>& each) const {
  // The replacements still to run that walk the bases, in chain order.
  std::vector<const FileStep*> walks;
  for (const Stage* stage : StagesFrom(chain_, stamp)) {
    for (const ConversionStep& step : stage->steps) {
      for (const FileStep& r : step.files) {
        if (r.Replaces() && (r.walk == Walk::MessageBases || r.walk == Walk::FileBases)) walks.push_back(&r);
      }
    }
  }
  if (walks.empty()) return true;
  // One base's files: what each walk of its kind reads (a source that is a
  // file) and what it puts in place.
  const auto filesOf = [&walks](Walk walk, const std::string& stem) {
    std::vector<std::string> files;
    for (const FileStep* r : walks) {
      if (r->walk != walk) continue;
      if (r->source != nullptr && !r->sourceIsDirectory) files.push_back(r->source(stem));
      files.push_back(r->target(stem));
    }
    return files;
  };
  for (const Walk walk : {Walk::MessageBases, Walk::FileBases}) {
    const BaseList& list = *ListOf(walk);
    for (const BaseRecord& base : list.records) {
      if (!base.plain) continue;
      const std::string stem = base.path + base.fileName;
      BaseFiles files{list.name, base.number, base.fileName, DirectoryPart(stem), filesOf(walk, stem)};
      if (!each(files)) return false;
    }
  }
  return true;
}

std::vector<MissingBaseDirectory> RunPlan::MissingBaseDirectories() const {
  std::vector<MissingBaseDirectory> missing;
  const BaseList& list = MessageBases();
  if (list.failure != kFileOk && !list.readFailed) return missing;
  std::set<std::string> present;  // directories found, looked at once each
  for (const BaseRecord& base : list.records) {
    if (!base.plain) continue;
    const std::string part = DirectoryPart(base.path + base.fileName);
    const std::string directory = part.empty() ? "." : part;
    if (present.count(directory) != 0) continue;
    struct stat st {};
    std::string reason;
    if (Sys().stat(directory.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) reason = std::strerror(errno);
    } else if (!S_ISDIR(st.st_mode)) {
      reason = "not a directory";
    }
    if (reason.empty()) {
      present.insert(directory);  // there (or only not to be looked at: its conversion says why)
    } else {
      missing.push_back({base.number, base.fileName, directory, reason});
    }
  }
  return missing;
}

const RunPlan& PlanOf(const Chain& chain) {
  if (const RunPlan* plan = Installed(); plan != nullptr && SameStages(plan->Stages(), chain)) return *plan;
  static std::optional<RunPlan> anew;
  anew.emplace(chain, Config());
  return *anew;
}

ScopedRunPlan::ScopedRunPlan(const Chain& chain, const ConfigPrefix& prefix)
    : plan_(chain, prefix), outer_(Installed()) {
  Installed() = &plan_;
}

ScopedRunPlan::~ScopedRunPlan() { Installed() = outer_; }

}  // namespace korvel
