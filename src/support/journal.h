// The stage journal: a small file in the data directory through which each
// stage commits, so that a run interrupted at any point (a full disk, a failing
// device, a killed process, a power cut) can be completed or resumed by the
// next run and no file is ever converted twice.
//
// While a stage runs, every file it puts in place of an old one is flushed to
// disk, with its directory, and recorded with its identity (device, inode,
// size, modification time) before the rename ("replace") and after it
// ("done"). A "replace" is on disk before its rename: flushed on its own, or,
// for a conversion that replaces a file per base, with the other records of
// its batch in one flush before the batch's renames. A stage that succeeded records its
// remaining replacements and a "commit"; then the files are swapped, the stamp
// is written and the journal is erased. At start-up a journal left behind is
// taken up again: pending replacements whose new file is still the one
// recorded are completed, a committed stage gets its stamp, and an
// uncommitted one is resumed, skipping the files it already converted.
//
// The journal lies in a directory the BBS account can write, so it is input
// like any data file: it is trusted only where it matches. Every path it names
// must be one its stage would touch, every file it recorded must still be the
// file recorded, and a committed stage must have converted every file it had
// to; otherwise nothing is changed and the run stops.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/file_ops.h"
#include "support/journal_reader.h"
#include "support/journal_records.h"
#include "support/problem.h"
#include "support/record_file.h"

namespace korvel::journal {

struct Recovery {
  enum class Kind { None, Completed, Resumable, Discarded, Failed } kind = Kind::None;
  std::string revision;   // the stage the journal belongs to
  std::string next;       // its next stamp
  int replaced = 0;       // replacements completed now
  int done = 0;           // files the stage had already put in place
  Problem problem;        // for Failed: what went wrong (its path empty: the journal)
};

// The journal of one run. The driver makes it for the run and hands it down;
// a journal made without a place is one a run never begins (a conversion
// called on its own): its replacements are plain moves and no file counts as
// done.
class Journal {
 public:
  Journal() = default;
  // `place`: the journal's path (in the data directory) and the revision the
  // last stage records, which no stage runs on.
  explicit Journal(Place place) : place_(std::move(place)) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  [[nodiscard]] const std::string& Path() const { return place_.path; }
  [[nodiscard]] const Place& Where() const { return place_; }

  // What the run knows of the files it replaces (see Replacements): every
  // new file of the run is created, checked and put in place through it,
  // and the journal fences it while what the journal holds on disk is
  // unknown.
  [[nodiscard]] Replacements& Files() { return files_; }

  // The directory a run with --backup keeps the old files in (absolute;
  // empty for none). Every stage journal begun from then on records it, so
  // that a run that takes the journal up keeps into the same directory.
  void SetBackup(const std::string& directory) { backup_ = directory; }

  // Takes up a journal left by an interrupted run. `currentStamp` is the
  // stamp read from korvel.dat. A committed stage has its replacements
  // completed, but its stamp is left to the caller (Completed); an
  // uncommitted stage of the current stamp stays open to be resumed
  // (Resumable); one that no longer fits the stamp is erased (Discarded). A
  // journal that does not match the installation, or is larger than its
  // stage could ever write, changes nothing (Failed).
  [[nodiscard]] Recovery Recover(const std::string& currentStamp, const StageFiles& stageFiles);

  // Starts (or, when the journal taken up at start-up belongs to the same
  // stage, continues) the journal of the stage that runs on `revision` and
  // records `next`. A failure when the journal cannot be written (what the
  // failed operation answered); the stage must not run. When the data directory does not exist, the stage runs without a
  // journal (no data file can be written then) and Active() stays false.
  [[nodiscard]] StepResult Begin(const std::string& revision, const std::string& next);

  // True while a stage journal is open.
  [[nodiscard]] bool Active() const { return active_; }

  // True once a journal record could not be written: what the journal says on
  // disk is no longer known, so the stage must stop at once.
  [[nodiscard]] bool Broken() const { return broken_; }
  // What the write or flush that broke it answered.
  [[nodiscard]] const FileResult& Breakage() const { return breakage_; }

  // True when `target` was already put in place during this stage (by this
  // run or by an interrupted one), so a resumed stage must not convert it
  // again. A file reached by another spelling of its name (or through a link)
  // counts as the same file.
  [[nodiscard]] bool IsDone(const std::string& target) const;

  // Puts newFile in place of target under the journal. The code of the move
  // (0 when the file now has the new name); a journal that cannot be written
  // gives a non-zero code and nothing more is moved (Broken()). `targetNow`,
  // when given, is target's identity as the caller just looked it up (and
  // checked it against the one noted at the create), which the record holds
  // as the old file's.
  //
  // While renames are held (HoldRenames), a replacement recorded here has its
  // record written but not yet flushed, and its rename waits for PlaceHeld:
  // the records of a batch of new files then reach the disk in one flush,
  // before any of their renames.
  [[nodiscard]] int Replace(const std::string& newFile, const std::string& target,
                            const FileIdentity* targetNow = nullptr);

  // Holds the renames of the replacements recorded from now on until
  // PlaceHeld (a conversion that replaces many files, one after another).
  void HoldRenames(bool hold) { holding_ = hold; }
  [[nodiscard]] bool Holding() const { return holding_ && active_; }
  // Enough renames are held that the batch should be placed now: a batch
  // holds no more new files beside their old ones than this.
  [[nodiscard]] bool HeldFull() const { return held_.size() >= kHeldLimit; }

  // What became of one held replacement.
  struct Placed {
    std::string newFile;
    std::string target;
    FileResult code;     // kFileOk when the file now has the target's name
    bool tried = true;   // false: not renamed, as the journal's flush or a keep failed first
  };
  // Flushes the journal once, so that every held replacement's record is on
  // disk, then makes their renames in the order they were recorded. A flush
  // that fails breaks the journal and renames nothing (the new files stay, as
  // after a cut before their renames); once a keep fails, the renames left
  // are not tried.
  [[nodiscard]] std::vector<Placed> PlaceHeld();

  // Records the stage's remaining replacements and its commit, flushed to
  // disk. Each new file is flushed first.
  [[nodiscard]] StepResult Commit(const std::vector<std::pair<std::string, std::string>>& replacements);

  // Before its stage is stamped: every replacement and swap the stage
  // recorded (in this run, or in an interrupted one it completes or resumes)
  // was made, and its target is still the file recorded as put in its place.
  // False names the first one that is not: its target and new file; with
  // `lookup` other than kFileOk, what the look at its target answered.
  [[nodiscard]] bool AllPlaced(std::string& target, std::string& newFile, FileResult& lookup) const {
    return records_.AllPlaced(target, newFile, lookup);
  }

  // Whether the stage recorded anything that a later run would have to take up.
  [[nodiscard]] bool HasRecords() const { return !records_.Empty() || records_.committed; }

  // Erases the journal: the stage is complete and its stamp is written.
  [[nodiscard]] StepResult Finish();

  // Closes the journal without erasing it: the stage is left for the next run.
  void Leave();

 private:
  void Reset();
  [[nodiscard]] StepResult Append(const std::string& line, bool flush = true);
  [[nodiscard]] StepResult OpenForAppend();
  [[nodiscard]] FileResult MarkDone(const std::string& target);
  [[nodiscard]] StepResult FlushDirectories();
  [[nodiscard]] bool Cancel(const std::string& target, Problem& problem);
  [[nodiscard]] FileResult Rename(const std::string& newFile, const std::string& target, bool recordedHere,
                                  const FileIdentity& recorded);
  [[nodiscard]] bool RollForward(int& replaced, Problem& problem);

  Place place_;
  Replacements files_;
  std::string backup_;   // the run's backup directory, recorded after "begin"
  bool active_ = false;
  bool loaded_ = false;  // taken up at start-up and not yet continued
  bool broken_ = false;
  FileResult breakage_;
  Records records_;
  std::int64_t trustedLength_ = -1;  // bytes of whole records, when taken up at start-up
  std::set<std::string> unflushed_;  // directories whose new names are not yet flushed
  struct Held {
    std::string newFile;
    std::string target;
    FileIdentity identity;  // the new file's, as its record holds it
    FileIdentity old;       // the target's, as the record holds it
  };
  static constexpr std::size_t kHeldLimit = 64;
  bool holding_ = false;
  std::vector<Held> held_;  // recorded replacements whose renames wait for PlaceHeld
  RecordFile file_;
};

}  // namespace korvel::journal
