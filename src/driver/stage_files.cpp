/*
 * Answers which files a chain's stages touch by handing each question to the plan PlanOf gives for
 * that chain; only CurrentBaseRecords reads a base table itself.
 */
#include "driver/stage_files.h"

#include "driver/config.h"
#include "driver/plan.h"

namespace korvel {

bool StageFilesOf(const Chain& chain, const std::string& revision, const std::string& next,
                  std::vector<journal::StageFile>& files) {
  // Keeps only whether the stage is known; a caller that also needs the failed look or read uses
  // StageFilesIn.
  return PlanOf(chain).StageFiles(revision, next, files).known;
}

std::vector<std::string> LeftoverNewFiles(const Chain& chain) { return PlanOf(chain).LeftoverNewFiles(); }

journal::StageFiles StageFilesIn(const Chain& chain) {
  // Captures the chain by value, so the function may outlive the caller's chain; the plan is
  // looked up at each call.
  return [chain](const std::string& revision, const std::string& next, std::vector<journal::StageFile>& files) {
    return PlanOf(chain).StageFiles(revision, next, files);
  };
}

std::vector<std::string> DataFilesFrom(const Chain& chain, const std::string& stamp) {
  return PlanOf(chain).DataFilesFrom(stamp);
}

std::vector<BaseFiles> BaseFilesFrom(const Chain& chain, const std::string& stamp) {
  return PlanOf(chain).BaseFilesFrom(stamp);
}

bool EachBaseFiles(const Chain& chain, const std::string& stamp, const std::function<bool(BaseFiles&)>& each) {
  return PlanOf(chain).EachBaseFiles(stamp, each);
}

std::vector<BaseRecord> CurrentBaseRecords(const ConfigPrefix& prefix, const std::string& table,
                                           journal::StageNames& failure) {
  const BaseList list = ReadBaseList(prefix.DataPath() + table, table == "mbases.dat", true, prefix.DataPath());
  // Clears what an earlier call left in the caller's variable. Records are returned even after a
  // failure, so check it before trusting a short or empty list.
  failure = {};
  failure.Note(list.failure, list.path);
  std::vector<BaseRecord> plain;
  for (const BaseRecord& base : list.records) {
    if (base.plain) plain.push_back(base);
  }
  return plain;
}

}  // namespace korvel
