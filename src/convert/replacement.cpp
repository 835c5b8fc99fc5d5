#include "convert/replacement.h"

#include "support/console.h"
#include "support/file_ops.h"

namespace korvel {

bool StopBetweenFiles(const RunContext& run) { return Interrupted() || run.Journal().Broken(); }

bool ReplaceDataFile(RunContext& run, const std::string& newFile, const std::string& target,
                     bool evenWhenInterrupted) {
  // A data file that is a symbolic link is replaced at its target; the link stays.
  std::string actualTarget;
  const int resolved = ResolveLinksOrFail(target, actualTarget);
  const std::string actualNew = ReplacementNameAt(newFile, target, actualTarget);
  if (resolved != kFileOk) {
    // Where the link leads is not known: nothing is moved, so the link is
    // never replaced by the new file, which stays for a committed stage's
    // journal to find.
    run.Fail("UNABLE TO REPLACE " + target + " WITH " + newFile, FileCause(target, resolved));
    return false;
  }
  if (Interrupted() && !evenWhenInterrupted) {
    // The run stops between two files: the file in hand is abandoned.
    (void)EraseFile(actualNew);
    run.NoteFailure();
    return false;
  }
  bool unchanged = false;
  if (const int looked = CheckReplacedFile(actualTarget, unchanged); looked != kFileOk) {
    // Whether the old file changed is not known: nothing is moved, and the
    // new file stays for a committed stage's journal to find.
    run.Fail("UNABLE TO REPLACE " + actualTarget + " WITH " + actualNew, FileCause(actualTarget, looked));
    return false;
  }
  if (!unchanged) {
    // What another process wrote to the old file would be lost: the new file
    // goes, the old one stays, and the stage is run again.
    (void)EraseFile(actualNew);
    run.Fail(ChangedFileText(actualTarget));
    return false;
  }
  journal::Journal& journal = run.Journal();
  const int code = journal.Replace(actualNew, actualTarget);
  if (code == kFileOk) return true;
  if (journal.Broken()) {
    run.Fail("UNABLE TO WRITE " + journal.Path(), LastCause(journal.Path()));
  } else {
    run.Fail("UNABLE TO REPLACE " + actualTarget + " WITH " + actualNew, FileCause(actualTarget, code));
  }
  return false;
}

}  // namespace korvel
