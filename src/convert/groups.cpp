// Group conversion: groups_g.dat and groups_f.dat rewritten in place, each
// through newgroups.temp, which replaces the group file only once it is
// complete. A group file that does not exist is passed over, and so is one
// that an interrupted run of this stage already put in place. One that exists
// but cannot be opened, or whose temporary file cannot be created, is reported
// and leaves the stage to be run again, so no group file stays unconverted.
#include <array>
#include <cstdint>

#include "convert/causes.h"
#include "convert/console.h"
#include "convert/conversions.h"
#include "convert/file_names.h"
#include "convert/record_conversion.h"
#include "convert/records/group_record.h"
#include "convert/replacement.h"
#include "convert/signals.h"
#include "support/record_file.h"
#include "support/strings.h"

namespace korvel {

namespace {

// Ends a pass that could not be completed: the group file stays as it was and
// the partial temporary file goes with its guard.
void FailPass(RunContext& run, const std::string& problem, const Cause& cause) {
  ReportProblem(problem, cause);
  run.NoteFailure();
}

}  // namespace

void ConvertGroups(RunContext& run) {
  BeginPass("Updating group data       : 1.10 -> 1.12 : ");
  for (const char* name : group_record::kGroupFiles) {
    if (!StopBetweenFiles(run)) ConvertGroupFile(run, name);
  }
  Outcome("DONE");
}

void ConvertGroupFile(RunContext& run, const std::string& fileName) {
  namespace old_layout = group_record::old_layout;
  namespace new_layout = group_record::new_layout;
  const std::string groupPath = run.DataPath() + fileName;
  if (run.Journal().IsDone(groupPath)) return;

  RecordFile input(groupPath);
  const FileResult openCode = input.OpenExisting(old_layout::kSize, kModeShared);
  if (openCode == kFileNotFound) {
    WarnOfMissing(groupPath, Missing::GroupFile);
    return;
  }
  if (openCode != kFileOk) {
    ReportProblem("UNABLE TO OPEN " + UpperCaseString(fileName), FileCause(groupPath, openCode));
    run.NoteFailure();
    return;
  }
  NewFile temporary;
  const std::string temporaryPath = NewGroupsName(run.DataPath());
  const FileResult createCode = temporary.Create(run, temporaryPath, new_layout::kSize, groupPath);
  if (createCode != kFileOk) {
    ReportProblem("UNABLE TO CREATE " + UpperCaseString(NewGroupsName("")),
                  FileCause(temporary.Path().empty() ? temporaryPath : temporary.Path(), createCode));
    run.NoteFailure();
    return;
  }

  // The group file is only read, so its size in whole records is known up
  // front; a trailing fragment shorter than a record is never read.
  std::int64_t records = 0;
  if (const FileResult code = input.Size(records); code != kFileOk) {
    FailPass(run, ReadErrorText(fileName), FileCause(groupPath, code));
    return;
  }
  WarnOfFragment(input, old_layout::kSize);
  std::array<Byte, old_layout::kSize> oldRecord{};
  std::array<Byte, new_layout::kSize> newRecord{};
  for (std::int64_t i = 0; i < records; ++i) {
    // An interrupt abandons the file in hand; the old one stays.
    if (Interrupted()) return;
    if (const FileResult code = input.Read(oldRecord.data(), 1); code != kFileOk) {
      FailPass(run, ReadErrorText(fileName), FileCause(groupPath, code));
      return;
    }
    newRecord.fill(0);
    group_record::BuildNewRecord(oldRecord, newRecord, static_cast<std::int32_t>(i + 1));
    if (const FileResult code = temporary.File().Write(newRecord.data(), 1); code != kFileOk) {
      FailPass(run, WriteErrorText(NewGroupsName("")), FileCause(temporaryPath, code));
      return;
    }
  }
  input.Close();
  if (const FileResult code = temporary.Finish(); code != kFileOk) {
    FailPass(run, WriteErrorText(NewGroupsName("")), FileCause(temporaryPath, code));
    return;
  }
  (void)temporary.Commit(run);
}

}  // namespace korvel
