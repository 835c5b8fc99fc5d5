// Reading a stage journal that an interrupted run left: its records, checked
// against the stamp and the files of its stage. The take-up at start-up reads
// through Read and then completes what it found; --check's look ahead (Peek)
// reads its own copy and changes nothing. Neither shares any state with the
// journal of a run.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/journal_records.h"
#include "support/problem.h"

namespace korvel::journal {

// Where the journal lies, and the revision the last stage records (which no
// stage runs on: a committed stage is not completed on an installation
// stamped with it unless it is the stage's own next stamp).
struct Place {
  std::string path;
  std::string latestRevision;
};

// What a read found.
struct Found {
  enum class Kind {
    Missing,  // no journal
    Failed,   // `problem` says why nothing may be taken from it
    Discard,  // it never began its stage, or no longer fits the stamp
    Fits,     // its records belong to the stage of the stamp, or a committed one
  } kind = Kind::Missing;
  Records records;
  std::vector<StageFile> files;      // of the journal's stage
  std::int64_t trustedLength = -1;   // bytes of whole records
  Problem problem;  // its path empty: the journal
};

// Reads the journal and checks it against `currentStamp` (the stamp read from
// korvel.dat) and the files of its stage; nothing is written.
[[nodiscard]] Found Read(const Place& place, const std::string& currentStamp, const StageFiles& stageFiles);

// What the take-up would find, read without changing anything (for --check).
struct Preview {
  enum class Kind {
    None,       // no journal
    Failed,     // the run stops: `problem` says why
    Discarded,  // it never began its stage, or no longer fits the stamp: the run drops it
    Committed,  // the run completes the stage's replacements and writes its stamp
    Open,       // the run resumes the stage of the current stamp
  } kind = Kind::None;
  std::string revision;  // the stage the journal belongs to
  std::string next;      // its next stamp
  Problem problem;  // its path empty: the journal
  std::vector<std::string> done;  // files the stage already put in place
  // (new file, target): replacements the take-up completes; the new file is
  // empty when the rename had already happened.
  std::vector<std::pair<std::string, std::string>> due;
};
[[nodiscard]] Preview Peek(const Place& place, const std::string& currentStamp, const StageFiles& stageFiles);

// The backup directory the journal at `path` records; empty when there is no
// journal or it records none. Nothing else is read.
[[nodiscard]] std::string RecordedBackup(const std::string& path);

}  // namespace korvel::journal
