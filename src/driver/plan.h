// The plan of a run: the files each stage of the chain touches, worked out
// once from the stage rows and one reading of the base lists. The refusals at
// the start, the held directories, the root run's walk, the backup's names,
// the journal's list of a stage's files, the conversions that walk the bases
// (through the run context) and --check all read it, so that the base lists
// (mbases.dat and fbases.dat, old layout) are read for names in this one
// place and judged by the one name rule.
#pragma once

#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "convert/base_list.h"
#include "convert/config_prefix.h"
#include "driver/chain.h"
#include "support/journal_records.h"
#include "support/record_file.h"

namespace korvel {

// Where the base records that name the per-base files are read from: by
// default DataPath's mbases.dat and fbases.dat (a restore reads the originals
// a backup kept).
struct BaseRecordFiles {
  std::string msgBases;
  std::string fileBases;
};

// The files of one base that the stages still to run read, write or replace.
struct BaseFiles {
  std::string table;  // "mbases.dat" or "fbases.dat"
  std::int64_t number = 0;
  std::string fileName;
  std::string directory;  // where they lie, with its trailing '/'; empty for the working directory
  std::vector<std::string> files;
};

// A message base whose directory (where its last-read and scan files lie)
// does not exist: its record number in mbases.dat, its FileName, the
// directory, and the reason the directory was not found.
struct MissingBaseDirectory {
  std::int64_t record = 0;
  std::string name;
  std::string directory;
  std::string reason;
};

class RunPlan final : public BaseLists {
 public:
  // `prefix` is the run's, read as the plan is asked (its stamp advances
  // with the run); it must outlive the plan.
  RunPlan(Chain chain, const ConfigPrefix& prefix, BaseRecordFiles from = {});

  [[nodiscard]] const Chain& Stages() const { return chain_; }

  // The base lists, read on first need and then kept: each opened once, in
  // the widest mode the conversions still to run open it (see
  // ReadBaseList).
  [[nodiscard]] const BaseList& MessageBases() const override;
  [[nodiscard]] const BaseList& FileBases() const override;
  // The list a walk over bases reads; null for a walk over data files.
  [[nodiscard]] const BaseList* ListOf(Walk walk) const;

  // The stems of the files a replacement walks, in the order the conversion
  // walks them (bases whose names are no plain names left out).
  [[nodiscard]] std::vector<std::string> StemsOf(const FileStep& r, journal::StageNames& named) const;

  // The files the stage that runs on `revision` (recording `next`, when
  // given) may put in place, with the first look or read that failed on the
  // way; known is false when no stage runs on `revision`.
  [[nodiscard]] journal::StageNames StageFiles(const std::string& revision, const std::string& next,
                                               std::vector<journal::StageFile>& files) const;
  // The same in the form the journal asks for.
  [[nodiscard]] journal::StageFiles StageFilesForJournal() const;

  // The new files of every stage (and korvel.dat.new) that lie on disk.
  [[nodiscard]] std::vector<std::string> LeftoverNewFiles() const;

  // See DataFilesFrom and BaseFilesFrom in stage_files.h.
  [[nodiscard]] std::vector<std::string> DataFilesFrom(const std::string& stamp) const;
  [[nodiscard]] std::vector<BaseFiles> BaseFilesFrom(const std::string& stamp) const;
  // The same bases one at a time, none of them held beside the others: false
  // from `each` stops; false when it stopped.
  bool EachBaseFiles(const std::string& stamp, const std::function<bool(BaseFiles&)>& each) const;

  // Every message base of mbases.dat whose directory does not exist, in file
  // order; none when mbases.dat cannot be opened. A base whose names are not
  // plain names is left to its conversion, which refuses it.
  [[nodiscard]] std::vector<MissingBaseDirectory> MissingBaseDirectories() const;

 private:
  const BaseList& Read(std::optional<BaseList>& list, bool messageBases) const;

  Chain chain_;
  const ConfigPrefix* prefix_;
  BaseRecordFiles from_;
  mutable std::optional<BaseList> msgBases_;
  mutable std::optional<BaseList> fileBases_;
};

// The plan of the run in hand: the one `ScopedRunPlan` made for the run,
// --check, --backup or --restore; outside one (a conversion tested on its
// own), a plan made anew from `chain` at each call.
[[nodiscard]] const RunPlan& PlanOf(const Chain& chain);

// Makes the plan of the run in hand for its lifetime.
class ScopedRunPlan {
 public:
  ScopedRunPlan(const Chain& chain, const ConfigPrefix& prefix);
  ~ScopedRunPlan();
  ScopedRunPlan(const ScopedRunPlan&) = delete;
  ScopedRunPlan& operator=(const ScopedRunPlan&) = delete;
  [[nodiscard]] const RunPlan& Plan() const { return plan_; }

 private:
  RunPlan plan_;
  const RunPlan* outer_;
};

}  // namespace korvel
