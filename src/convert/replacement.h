// The point where a conversion (or the driver's swap) puts a new file in
// place of an old one, under the stage journal, and says so when it cannot.
// The file layer below only answers; the report and the failure it marks are
// made here.
#pragma once

#include <string>
#include <utility>

#include "support/file_buffer.h"
#include "support/record_file.h"

#include "convert/run_context.h"

namespace korvel {

// Moves newFile into the place of target under the run's journal. A failure
// is reported at once by an upper-case text naming both files that ends the
// console line, and is noted in the run; the caller goes on. Once the run
// is interrupted the new file is abandoned (erased) instead, unless
// `evenWhenInterrupted`: a replacement the journal already committed to is
// made whatever happens.
bool ReplaceDataFile(RunContext& run, const std::string& newFile, const std::string& target,
                     bool evenWhenInterrupted = false);

// A conversion that replaces many files one after another holds their
// renames while it lives: each new file is flushed and recorded as it is
// finished, and every so many files (and when the batch ends) the records
// reach the disk in one flush of the journal, then the renames follow in
// order. Failures are reported as ReplaceDataFile reports them. Outside a
// stage journal (a conversion called on its own) nothing is held.
class ReplacementBatch {
 public:
  explicit ReplacementBatch(RunContext& run);
  ~ReplacementBatch();
  ReplacementBatch(const ReplacementBatch&) = delete;
  ReplacementBatch& operator=(const ReplacementBatch&) = delete;
  // Places what is held now (before the conversion's outcome is said).
  void Place();

 private:
  RunContext& run_;
};

// Places the renames a batch holds, reporting each failure; false when one failed.
bool PlaceHeldReplacements(RunContext& run);

// True when a conversion must not start on another file: the run was
// interrupted, or the journal could not be written (what it holds on disk is
// then unknown, and a new file could take the name of one it recorded).
[[nodiscard]] bool StopBetweenFiles(const RunContext& run);

// A new file that is to take the place of a data file. Create makes it beside
// its target with the target's attributes (see CreateReplacement); the
// conversion writes through File(); Finish writes it out and closes it; then
// either Commit puts it in place through ReplaceDataFile, or Keep leaves it
// where it is for the driver's swap of the stage. On every other way out (an
// early return, a failure, an interrupt) the destructor closes and erases it,
// so a file that is not complete never stays behind to hold the disk space a
// later run needs. The guard reports nothing itself: the conversion keeps its
// own texts and causes, and ReplaceDataFile its own.
//
// Handle is RecordFile, or TFileBuffer for a file written a record at a time
// through a buffer (its constructor's arguments are passed on).
template <typename Handle>
class BasicNewFile {
 public:
  template <typename... Args>
  explicit BasicNewFile(Args&&... args) : file_(std::forward<Args>(args)...) {}
  ~BasicNewFile() { Abandon(); }
  BasicNewFile(const BasicNewFile&) = delete;
  BasicNewFile& operator=(const BasicNewFile&) = delete;

  // Creates `path` (beside the file `target` leads to) in records of
  // `recordSize` bytes, for `target`, as a new file of the run; `model`, when
  // given, lends its attributes in place of target's. Returns the file
  // layer's code. After a failure Path() names where the file was to be
  // (empty when the name was never worked out), and a file the attempt left
  // there is erased with the guard. A guard holds one file: a second Create
  // gives kFileInvalid.
  [[nodiscard]] FileResult Create(RunContext& run, const std::string& path, int recordSize,
                                  const std::string& target, const std::string& model = {});

  [[nodiscard]] Handle& File() { return file_; }
  // Where the file was created.
  [[nodiscard]] const std::string& Path() const { return file_.Path(); }

  // Writes out what is buffered, flushes a RecordFile to the disk, and closes
  // the file. kFileOk, or the code of the first step that failed (the file
  // is then still erased with the guard). Once it succeeded it does nothing.
  [[nodiscard]] FileResult Finish();
  // Finishes the file and puts it in place of its target through
  // ReplaceDataFile under the run's journal, which reports and notes a
  // failure in the run itself (and erases the
  // file, or leaves it for the journal to find). Whatever the outcome the
  // guard lets go of the file. A file that cannot be finished is not moved:
  // false, and the file goes with the guard; a conversion that reports its
  // own write errors calls Finish first.
  bool Commit(RunContext& run, bool evenWhenInterrupted = false);
  // Finishes the file and moves it over its target at once, outside the stage
  // journal (for korvel.dat, whose rewrite is itself a step the stage
  // records): a target that is a symbolic link is replaced at the file it
  // leads to. Reports nothing: the code of the finish or of the move; after a
  // failure the file goes with the guard.
  [[nodiscard]] FileResult CommitOutsideJournal();
  // Finishes the file and leaves it where it is (a stage's swap moves it
  // later). The code of Finish; after a failure the file goes with the guard.
  [[nodiscard]] FileResult Keep();
  // Closes and erases the file now, unless it was committed or kept.
  void Abandon();

 private:
  Handle file_;
  Replacements* files_ = nullptr;  // the run's, from Create on
  std::string target_;
  bool used_ = false;      // Create was called
  bool owned_ = false;     // a file at Path() is this guard's to erase
  bool finished_ = false;  // Finish succeeded
};

using NewFile = BasicNewFile<RecordFile>;
using NewBufferedFile = BasicNewFile<TFileBuffer>;

extern template class BasicNewFile<RecordFile>;
extern template class BasicNewFile<TFileBuffer>;

}  // namespace korvel
