// The records of one stage journal, as read from disk or written by the run,
// with where each target's records lie, and what the files on disk say of
// them. The journal's writer and its readers (the take-up at start-up and
// --check's look ahead) each hold their own set; nothing here is shared
// between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/file_ops.h"
#include "support/journal_format.h"
#include "support/problem.h"

namespace korvel::journal {

// A file a stage may put in place: its new file, the file it replaces, and
// the file whose existence obliges the stage to convert it (the list an index
// is made from, the directory a scan file is made in, else the target itself).
struct StageFile {
  std::string newFile;
  std::string target;
  std::string source;
};
// What naming a stage's files came to: `known` is false when no stage of this
// updater has the revision; `lookup` is a look along a name's links that
// failed on the way (kFileOk when none did), at `lookupPath`, which leaves the
// names short of the ones the stage writes.
struct StageNames {
  bool known = false;
  FileResult lookup = kFileOk;
  std::string lookupPath;

  // Keeps `result` at `path` when it failed and is the first failure.
  void Note(FileResult result, const std::string& path) {
    if (result == kFileOk || lookup != kFileOk) return;
    lookup = result;
    lookupPath = path;
  }
};
// The files of the stage that runs on `revision` and records `next`, as the
// stage names them.
using StageFiles =
    std::function<StageNames(const std::string& revision, const std::string& next, std::vector<StageFile>& files)>;

// What a take-up finds of a "done" record (see Records::StateOfDone).
enum class DoneState { InPlace, RenameLost, NeverMade, Mismatch, Unreadable };
// What a take-up finds of a replacement recorded but not yet done (see StateOfDue).
enum class DueState { Made, Movable, NeverMade, Mismatch };

class Records {
 public:
  // Where a target's records lie, so that a take-up looks each one up instead
  // of searching all records for it.
  struct Positions {
    std::size_t last = 0;                   // its last record
    std::size_t lastDone = SIZE_MAX;        // its last "done", SIZE_MAX for none
    std::vector<std::size_t> replacements;  // its replacements and swaps, in order
  };

  std::string revision;  // the stage the journal belongs to
  std::string next;      // its next stamp
  bool committed = false;

  [[nodiscard]] const std::deque<Record>& All() const { return records_; }
  [[nodiscard]] bool Empty() const { return records_.empty(); }
  [[nodiscard]] const Record& Back() const { return records_.back(); }
  [[nodiscard]] const Positions* Of(const std::string& target) const;

  void Add(Record record);
  // Replaces every record by `records` (a "cancel" already applied).
  void Assign(std::vector<Record> records);
  void DropLast();
  // Voids the last replacement recorded for target, and its "done" record
  // when it has one, as a "cancel" record does.
  void Void(const std::string& target);
  void Clear();

  // The last replacement recorded of newFile for target, unless a "done" of
  // target followed it.
  [[nodiscard]] const Record* Pending(const std::string& newFile, const std::string& target) const;
  // Whether the target (its name with links resolved, and the file there now)
  // has a "done" record.
  [[nodiscard]] bool IsDone(const std::string& resolved, const FileIdentity& now) const;
  // The replacements recorded but not yet done that a take-up completes: of
  // each target's records after its last "done", the last of each new file.
  [[nodiscard]] std::vector<Record> Due() const;
  // What the files say of the "done" record at `index`; `made` is the
  // replacement it completes; `unread` the failure to look at a file (Unreadable).
  [[nodiscard]] DoneState StateOfDone(std::size_t index, const Record*& made, Problem& unread) const;
  // Every replacement and swap recorded was made, and its target is still the
  // file recorded as put in its place. False names the first that is not, or
  // whose target could not be looked at (`lookup`, kFileOk when it could).
  [[nodiscard]] bool AllPlaced(std::string& target, std::string& newFile, FileResult& lookup) const;

 private:
  void NoteLast();
  void Reindex();

  // A deque: a stage of many files grows it without ever holding two copies
  // of its records at once, and a record stays where it was put.
  std::deque<Record> records_;
  std::unordered_map<std::string, Positions> byTarget_;
  // The identities of the "done" records, by inode: a file is one of them
  // when it is the same file (SameFile), which the device number alone does
  // not tell after a boot that numbered the disk otherwise.
  std::multimap<std::uint64_t, FileIdentity> doneIdentities_;
};

// The problem text of a journal that does not match the files.
[[nodiscard]] std::string Mismatch(const std::string& journalPath, const std::string& what);

// What the files say of a replacement recorded but not yet done. Its new file
// was flushed before the record was written, so when it is still the file
// recorded it is the whole converted file (Movable); when the target is that
// file, the rename had happened (Made); when the new file is gone and the
// target is still the old file it recorded, the replacement was never made (a
// power cut took the new file's name) and the stage converts that file again.
// Anything else is not the state the journal describes (`problem` says why:
// a failed look at one is a failure at that file).
[[nodiscard]] DueState StateOfDue(const Record& r, const std::string& journalPath, Problem& problem);

// Every record names a file of its stage, and a file is recorded as converted
// only after its replacement was recorded.
[[nodiscard]] bool Validate(const Records& records, const std::vector<StageFile>& files,
                            const std::string& journalPath, Problem& problem);

// A committed stage converted every file it had to. `due` names the targets a
// take-up is still to replace (a look ahead that changes nothing counts them
// as converted). A failed look at one is a failure at that file.
[[nodiscard]] bool CheckComplete(const Records& records, const std::vector<StageFile>& files,
                                 const std::string& journalPath, Problem& problem,
                                 const std::set<std::string>& due = {});

}  // namespace korvel::journal
