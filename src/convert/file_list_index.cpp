// File list indexes, new in 1.12 A3: beside each file base's list DataPath +
// FileName + ".dir" an index ".dfx" of one 8-byte entry per list entry, the
// CRC-64 of the entry's upper-cased file name. Each index is written to
// ".dfx.new" and put in place only when it was written completely; a failed
// pass leaves any old index as it was.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "convert/base_list.h"
#include "convert/base_names.h"
#include "convert/causes.h"
#include "convert/console.h"
#include "convert/conversions.h"
#include "convert/file_names.h"
#include "convert/record_conversion.h"
#include "convert/records/file_list_record.h"
#include "convert/replacement.h"
#include "convert/signals.h"
#include "hash/crc64.h"
#include "support/file_buffer.h"
#include "support/file_ops.h"
#include "support/strings.h"

namespace korvel {
namespace {

namespace fl = file_list_record;

// Writes the index of one base. A base without a list gets no index, and an
// index this stage already put in place is kept; a list that cannot be opened
// or read, or an index that cannot be created or written, is reported and
// leaves any old index as it was.
void CreateIndex(RunContext& run, const std::string& fileName) {
  const std::string listPath = FileListName(run.DataPath() + fileName);
  const std::string indexPath = IndexName(run.DataPath() + fileName);
  const std::string newPath = NewIndexName(run.DataPath() + fileName);
  // An interrupted run of this stage already put this index in place.
  if (run.Journal().IsDone(indexPath)) return;
  TFileBuffer list(fl::kListBufferSize);
  NewBufferedFile index(fl::kIndexBufferSize);
  if (!list.Open(listPath, fl::kEntrySize, kBufferOpenExisting, kModeRead, 0)) {
    // A base without a list has no index; a list that is there but cannot be
    // opened is a failing file.
    if (list.Failure() != kFileNotFound) {
      run.Fail("UNABLE TO OPEN " + UpperCaseString(FileListName(fileName)), FileCause(listPath, list.Failure()));
    } else {
      WarnOfMissing(listPath, Missing::NoIndex);
    }
    return;
  }
  // The index is readable by no more people than the old index, or the list.
  if (const FileResult code = index.Create(run, newPath, fl::kIndexEntrySize, indexPath,
                                    DataFileExists(indexPath) ? indexPath : listPath);
      code != kFileOk) {
    run.Fail("UNABLE TO CREATE " + UpperCaseString(NewIndexName(fileName)), FileCause(newPath, code));
    return;
  }

  std::string problem;
  Cause cause;
  std::array<Byte, fl::kEntrySize> entry{};
  std::array<Byte, fl::kIndexEntrySize> key{};
  bool interrupted = false;
  while (!list.AtEof()) {
    if (Interrupted()) {
      interrupted = true;  // the index in hand is abandoned
      break;
    }
    // A trailing fragment gives one more entry, read as if its missing bytes were zero.
    entry.fill(0);
    std::int32_t got = 0;
    list.ReadBlock(entry.data(), fl::kEntrySize, got);
    if (list.Failed() || got == 0) break;
    // The name is upper-cased in place (the entry is read afresh each time).
    Put64(key.data() + fl::kNameCrc, fl::IndexKeyOf(entry.data()));
    if (!index.File().WriteRecord(key.data())) {
      problem = WriteErrorText(NewIndexName(fileName));
      cause = SystemCause(newPath, index.File().Failure());
      break;
    }
  }
  if (problem.empty() && list.Failed()) {
    problem = ReadErrorText(FileListName(fileName));
    cause = SystemCause(listPath, list.Failure());
  }
  if (problem.empty() && !interrupted) {
    if (const FileResult finished = index.Finish(); finished != kFileOk) {
      problem = WriteErrorText(NewIndexName(fileName));
      cause = SystemCause(newPath, finished);
    }
  }
  (void)list.Close();
  // An index that is not complete goes with its guard.
  if (!problem.empty()) run.Fail(problem, cause);
  if (!problem.empty() || interrupted) return;
  (void)index.Commit(run);
}

}  // namespace

void CreateFileListIndexes(RunContext& run) {
  BeginPass("Creating filebase list indexes           : ");
  const std::string basesPath = run.DataPath() + "fbases.dat";
  std::optional<BaseList> own;
  const BaseList& bases = BaseListFor(run.Bases(), false, run.DataPath(), kModeRead, own);
  if (const FileResult code = bases.OpenIn(kModeRead); code != kFileOk) {
    if (code == kFileNotFound) {
      Outcome("DONE");  // no file bases: nothing to index
      WarnOfMissing(basesPath, Missing::NothingToConvert);
    } else {
      run.Fail("UNABLE TO OPEN FBASES.DAT", FileCause(basesPath, code));
    }
    return;
  }
  // A trailing fragment shorter than a record is no file base; a list that
  // could not be read to its end fails behind the bases before the failure.
  bool stopped = false;
  ReplacementBatch batch(run);
  for (const BaseRecord& base : bases.records) {
    if (StopBetweenFiles(run)) {
      stopped = true;
      break;
    }
    if (!IsSafeBaseFileName(base.fileName)) {
      run.Fail(UnsafeBaseText("fbases.dat", base.number));
      continue;
    }
    CreateIndex(run, base.fileName);
  }
  batch.Place();
  if (!stopped && bases.failure != kFileOk) {
    run.Fail(ReadErrorText("fbases.dat"), FileCause(basesPath, bases.failure));
  }
  Outcome("DONE");
}

}  // namespace korvel
