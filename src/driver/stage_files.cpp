#include "driver/stage_files.h"

#include "driver/plan.h"

namespace korvel {

bool StageFilesOf(const Chain& chain, const std::string& revision, const std::string& next,
                  std::vector<journal::StageFile>& files) {
  return PlanOf(chain).StageFiles(revision, next, files).known;
}

std::vector<std::string> LeftoverNewFiles(const Chain& chain) { return PlanOf(chain).LeftoverNewFiles(); }

journal::StageFiles StageFilesIn(const Chain& chain) {
  return [chain](const std::string& revision, const std::string& next, std::vector<journal::StageFile>& files) {
    return PlanOf(chain).StageFiles(revision, next, files);
  };
}

journal::StageNames StageFilesFrom(const Chain& chain, const std::string& revision, const std::string& next,
                                   std::vector<journal::StageFile>& files, const BaseRecordFiles& from) {
  return RunPlan(chain, from).StageFiles(revision, next, files);
}

std::vector<std::string> DataFilesFrom(const Chain& chain, const std::string& stamp) {
  return PlanOf(chain).DataFilesFrom(stamp);
}

std::vector<BaseFiles> BaseFilesFrom(const Chain& chain, const std::string& stamp) {
  return PlanOf(chain).BaseFilesFrom(stamp);
}

}  // namespace korvel
