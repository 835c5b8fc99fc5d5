// The files each stage of the chain may put in place, named exactly as its
// conversions and the driver name them (links resolved as the replacement
// resolves them), read from the stage's row. The journal of an interrupted run
// is checked against them. Each asks the plan of the run in hand (PlanOf),
// which reads the base lists once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/chain.h"
#include "driver/plan.h"
#include "support/journal_records.h"
#include "support/record_file.h"

namespace korvel {

// False when no stage of `chain` runs on `revision` (or, when `next` is given,
// records another next stamp).
[[nodiscard]] bool StageFilesOf(const Chain& chain, const std::string& revision, const std::string& next,
                                std::vector<journal::StageFile>& files);

// The new files of every stage of `chain` (and korvel.dat.new) that lie on
// disk: left by an earlier run that did not put them in place. In the order
// of the stages, each once.
[[nodiscard]] std::vector<std::string> LeftoverNewFiles(const Chain& chain);

// StageFilesOf over a copy of `chain`, in the form the journal asks for: with
// the first look or read that failed on the way.
[[nodiscard]] journal::StageFiles StageFilesIn(const Chain& chain);

// The bases of `table` ("mbases.dat" or "fbases.dat" in DataPath) in the
// layout from 1.12 A39 on, with plain names (the others left out), in file
// order; `failure` notes the first look or read that failed (a table that does
// not exist is no bases, not a failure).
// The table is the one in `prefix`'s data directory.
[[nodiscard]] std::vector<BaseRecord> CurrentBaseRecords(const ConfigPrefix& prefix, const std::string& table,
                                                         journal::StageNames& failure);

// The names outside any base that the stages of `chain` from the one that
// runs on `stamp` to its end read, write or replace, read from their rows:
// korvel.dat and the journal first (on the latest revision: those of PASSWORD
// mode), then each stage's files in the order its conversions take them, then
// its swaps. The new and temporary files the run makes lie beside them.
[[nodiscard]] std::vector<std::string> DataFilesFrom(const Chain& chain, const std::string& stamp);

// Read from mbases.dat and fbases.dat (bases whose names are no plain names
// left out, as the run leaves them); none when no stage of `chain` still to
// run works on the bases' own files. Each base's files come in chain order,
// a file a conversion reads before the one it puts in place.
[[nodiscard]] std::vector<BaseFiles> BaseFilesFrom(const Chain& chain, const std::string& stamp);
// The same bases one at a time, none of them held beside the others (for
// thousands of bases, the names of one): false from `each` stops; false when
// it stopped.
bool EachBaseFiles(const Chain& chain, const std::string& stamp, const std::function<bool(BaseFiles&)>& each);

}  // namespace korvel
