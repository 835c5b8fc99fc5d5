// The take-up of a journal an interrupted run left: what it recorded is read
// and checked against the files, the replacements it recorded but did not
// complete are completed, and the stage is left to be stamped or resumed.
#include "support/file_ops.h"
#include "support/journal.h"
#include "support/journal_format.h"

namespace korvel::journal {

// Records that the last replacement of target was not made after all, and
// forgets it.
bool Journal::Cancel(const std::string& target, Problem& problem) {
  if (const StepResult appended = Append(Encode({.kind = Record::Kind::Cancel, .target = target})); !appended) {
    problem = Problem::FailedAt("UNABLE TO WRITE " + Path(), {}, appended.Failure());
    return false;
  }
  records_.Void(target);
  return true;
}

// Completes every replacement recorded but not yet done (see StateOfDone and
// StateOfDue). Where a call on a file other than the journal fails, the
// problem names that file.
bool Journal::RollForward(int& replaced, Problem& problem) {
  for (std::size_t i = 0; i < records_.All().size(); ++i) {
    if (records_.All()[i].kind != Record::Kind::Done) continue;
    const Record* made = nullptr;
    const std::string target = records_.All()[i].target;
    Problem unread;
    switch (records_.StateOfDone(i, made, unread)) {
      case DoneState::Unreadable:
        problem = std::move(unread);
        return false;
      case DoneState::InPlace:
        break;
      case DoneState::RenameLost:
        if (const FileResult moved = MoveDataFile(files_, made->newFile, target); moved != kFileOk) {
          problem = Problem::FailedAt("UNABLE TO REPLACE " + target + " WITH " + made->newFile, target, moved);
          return false;
        }
        ++replaced;
        break;
      case DoneState::NeverMade:
        if (!Cancel(target, problem)) return false;
        i = static_cast<std::size_t>(-1);  // the records moved: look again from the start
        break;
      case DoneState::Mismatch:
        problem = Problem::MismatchOf(Mismatch(Path(), target + " IS NOT THE FILE IT RECORDED AS CONVERTED"));
        return false;
    }
  }
  for (const Record& r : records_.Due()) {
    switch (StateOfDue(r, Path(), problem)) {
      case DueState::Made:
        break;  // only the record of the rename was lost
      case DueState::Movable:
        if (const FileResult moved = MoveDataFile(files_, r.newFile, r.target); moved != kFileOk) {
          problem = Problem::FailedAt("UNABLE TO REPLACE " + r.target + " WITH " + r.newFile, r.target, moved);
          return false;
        }
        ++replaced;
        break;
      case DueState::NeverMade:
        if (!Cancel(r.target, problem)) return false;
        continue;
      case DueState::Mismatch:
        return false;
    }
    if (const FileResult code = MarkDone(r.target); code != kFileOk) {
      if (code == kFileWriteFailed) {
        problem = Problem::FailedAt("UNABLE TO WRITE " + Path(), {}, code);
      } else {
        problem = Problem::FailedAt("UNABLE TO READ " + r.target, r.target, code);
      }
      return false;
    }
  }
  return true;
}

Recovery Journal::Recover(const std::string& currentStamp, const StageFiles& stageFiles) {
  Reset();
  Found found = Read(place_, currentStamp, stageFiles);
  Recovery result;
  result.revision = found.records.revision;
  result.next = found.records.next;
  switch (found.kind) {
    case Found::Kind::Missing:
      return result;
    case Found::Kind::Failed:
      result.kind = Recovery::Kind::Failed;
      result.problem = found.problem;
      return result;
    case Found::Kind::Discard:
      (void)EraseFile(Path());
      result.kind = Recovery::Kind::Discarded;
      return result;
    case Found::Kind::Fits:
      break;
  }
  records_ = std::move(found.records);
  trustedLength_ = found.trustedLength;
  if (const StepResult opened = OpenForAppend(); !opened) {
    result.kind = Recovery::Kind::Failed;
    result.problem = Problem::FailedAt("UNABLE TO WRITE " + Path(), {}, opened.Failure());
    return result;
  }
  active_ = true;
  if (!RollForward(result.replaced, result.problem) ||
      (records_.committed && !CheckComplete(records_, found.files, Path(), result.problem))) {
    active_ = false;
    file_.Close();
    result.kind = Recovery::Kind::Failed;
    return result;
  }
  for (const Record& r : records_.All()) {
    if (r.kind == Record::Kind::Done) ++result.done;
  }
  result.done -= result.replaced;
  if (records_.committed) {
    result.kind = Recovery::Kind::Completed;
  } else {
    active_ = false;
    loaded_ = true;
    result.kind = Recovery::Kind::Resumable;
  }
  return result;
}

}  // namespace korvel::journal
