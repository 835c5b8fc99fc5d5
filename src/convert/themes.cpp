// Theme conversion: theme.dat rewritten in place through theme.new, which
// replaces it only once it is complete. This is the only conversion of its
// stage, so whenever theme.dat cannot be converted the run stops here: the
// stamp keeps "1.12 A3" and the next run starts again from the untouched file.
#include <array>
#include <cstdint>

#include "convert/causes.h"
#include "convert/console.h"
#include "convert/conversions.h"
#include "convert/file_names.h"
#include "convert/record_conversion.h"
#include "convert/records/theme_record.h"
#include "convert/replacement.h"
#include "convert/signals.h"
#include "support/record_file.h"

namespace korvel {

namespace {

// Ends a conversion that could not be completed: theme.dat stays as it was,
// the partial theme.new goes with its guard, and the run stops.
void Fail(RunContext& run, const std::string& problem, const Cause& cause) {
  ReportProblem(problem, cause);
  run.NoteFailure();
  run.RequestStop();
}

}  // namespace

void ConvertThemes(RunContext& run) {
  namespace old_layout = theme_record::old_layout;
  namespace new_layout = theme_record::new_layout;
  BeginPass("Updating Theme definitions: 1.10 -> 1.12 : ");
  const std::string themePath = DataFileName(run.DataPath(), "theme");
  if (run.Journal().IsDone(themePath)) {
    // An interrupted run of this stage already put the new theme.dat in place.
    Outcome("DONE");
    return;
  }

  RecordFile input(themePath);
  if (const FileResult code = input.OpenExisting(old_layout::kSize, kModeShared); code != kFileOk) {
    ReportProblem("Unable to open theme.dat", FileCause(themePath, code));
    run.RequestStop();
    return;
  }
  NewFile output;
  const std::string newPath = NewDataFileName(run.DataPath(), "theme");
  if (const FileResult code = output.Create(run, newPath, new_layout::kSize, themePath); code != kFileOk) {
    ReportProblem("UNABLE TO CREATE THEME.NEW", FileCause(output.Path().empty() ? newPath : output.Path(), code));
    run.RequestStop();
    return;
  }

  // theme.dat is only read, so its size in whole records is known up front;
  // a trailing fragment shorter than a record is never read.
  std::int64_t records = 0;
  if (const FileResult code = input.Size(records); code != kFileOk) {
    Fail(run, ReadErrorText(DataFileName("", "theme")), FileCause(themePath, code));
    return;
  }
  WarnOfFragment(input, old_layout::kSize);
  std::array<Byte, old_layout::kSize> oldRecord{};
  std::array<Byte, new_layout::kSize> newRecord{};
  for (std::int64_t i = 0; i < records; ++i) {
    if (Interrupted()) {
      // The file in hand is abandoned; the old one stays.
      Outcome(kInterruptedOutcome);
      return;
    }
    if (const FileResult code = input.Read(oldRecord.data(), 1); code != kFileOk) {
      Fail(run, ReadErrorText(DataFileName("", "theme")), FileCause(themePath, code));
      return;
    }
    newRecord.fill(0);
    theme_record::BuildNewRecord(oldRecord, newRecord);
    if (const FileResult code = output.File().Write(newRecord.data(), 1); code != kFileOk) {
      Fail(run, WriteErrorText(NewDataFileName("", "theme")), FileCause(newPath, code));
      return;
    }
  }
  input.Close();
  if (const FileResult code = output.Finish(); code != kFileOk) {
    Fail(run, WriteErrorText(NewDataFileName("", "theme")), FileCause(newPath, code));
    return;
  }
  (void)output.Commit(run);
  Outcome("DONE");
}

}  // namespace korvel
