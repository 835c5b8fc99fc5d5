// The files each stage of the chain may put in place, named exactly as its
// conversions and the driver name them (links resolved as the replacement
// resolves them). The journal of an interrupted run is checked against them.
#pragma once

#include <string>
#include <vector>

#include "support/journal.h"

namespace korvel {

// False when no stage runs on `revision` (or, when `next` is given, records
// another next stamp).
[[nodiscard]] bool StageFilesOf(const std::string& revision, const std::string& next,
                                std::vector<journal::StageFile>& files);

// Where the base records that name the per-base files are read from: by
// default DataPath's mbases.dat and fbases.dat, in the layout the stages
// before 1.12 A37 read (a restore reads the kept originals instead).
struct BaseRecordFiles {
  std::string msgBases;
  std::string fileBases;
};
[[nodiscard]] bool StageFilesFrom(const std::string& revision, const std::string& next,
                                  std::vector<journal::StageFile>& files, const BaseRecordFiles& from);

}  // namespace korvel
