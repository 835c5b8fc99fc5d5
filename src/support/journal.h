// The stage journal: a small file in the data directory through which each
// stage commits, so that a run interrupted at any point (a full disk, a failing
// device, a killed process, a power cut) can be completed or resumed by the
// next run and no file is ever converted twice.
//
// While a stage runs, every file it puts in place of an old one is recorded
// before the rename ("replace") and after it ("done"), each record flushed to
// disk. A stage that succeeded records its remaining replacements and a
// "commit"; then the files are swapped, the stamp is written and the journal
// is erased. At start-up a journal left behind is taken up again: pending
// replacements whose new file still exists are completed, a committed stage
// gets its stamp, and an uncommitted one is resumed, skipping the files it
// already converted.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvel::journal {

inline constexpr const char* kJournalName = "korvel-upgrade.journal";

// The journal's path: DataPath followed by its name.
[[nodiscard]] std::string JournalPath();

// Starts (or, when the journal taken up at start-up belongs to the same stage,
// continues) the journal of the stage that runs on `revision` and records
// `next`. False when the journal cannot be written; the stage must not run.
// When the data directory does not exist, the stage runs without a journal
// (no data file can be written then) and Active() stays false.
[[nodiscard]] bool Begin(const std::string& revision, const std::string& next);

// True while a stage journal is open.
[[nodiscard]] bool Active();

// True when `target` was already put in place during this stage (by this run
// or by an interrupted one), so a resumed stage must not convert it again.
[[nodiscard]] bool IsDone(const std::string& target);

// Puts newFile in place of target under the journal. The code of the move (0
// when the file now has the new name); a journal that cannot be written gives
// a non-zero code and nothing is moved.
[[nodiscard]] int Replace(const std::string& newFile, const std::string& target);

// Records the stage's remaining replacements and its commit, flushed to disk.
[[nodiscard]] bool Commit(const std::vector<std::pair<std::string, std::string>>& replacements);

// Whether the stage recorded anything that a later run would have to take up.
[[nodiscard]] bool HasRecords();

// Erases the journal: the stage is complete and its stamp is written.
[[nodiscard]] bool Finish();

// Closes the journal without erasing it: the stage is left for the next run.
void Leave();

struct Recovery {
  enum class Kind { None, Completed, Resumable, Discarded, Failed } kind = Kind::None;
  std::string revision;   // the stage the journal belongs to
  std::string next;       // its next stamp
  int replaced = 0;       // replacements completed now
  int done = 0;           // files the stage had already put in place
  std::string problem;    // for Failed: what went wrong, in upper case
};

// Takes up a journal left by an interrupted run. `currentStamp` is the stamp
// read from korvel.dat. A committed stage has its replacements completed, but
// its stamp is left to the caller (Completed); an uncommitted stage of the
// current stamp stays open to be resumed (Resumable); one that no longer fits
// the stamp is erased (Discarded).
[[nodiscard]] Recovery Recover(const std::string& currentStamp);

// What a run would find in a journal left behind, read without changing
// anything (for --check).
struct Preview {
  enum class Kind {
    None,        // no journal
    Unreadable,  // it cannot be read: the run stops
    Discarded,   // it no longer fits the stamp (or never began): the run drops it
    Mismatch,    // a committed stage of another revision: the run stops
    Committed,   // the run completes the stage's replacements and writes its stamp
    Open,        // the run resumes the stage of the current stamp
  } kind = Kind::None;
  std::string revision;  // the stage the journal belongs to
  std::string next;      // its next stamp
  bool committed = false;
  std::vector<std::string> done;  // files the stage already put in place
  // (new file, target): replacements recorded but not done, which the run
  // completes when the new file still exists.
  std::vector<std::pair<std::string, std::string>> due;
};
[[nodiscard]] Preview Peek(const std::string& currentStamp);

}  // namespace korvel::journal
