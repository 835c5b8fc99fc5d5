#include "support/journal_reader.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

#include "support/file_ops.h"
#include "support/journal_format.h"
#include "support/record_file.h"

namespace korvel::journal {
namespace {

// The longest line a record can take: two names of up to 255 bytes in
// hexadecimal and an identity.
constexpr std::int64_t kLongestRecord = 16 + 4 * 255 + 2 * 96;
// How many records one file of a stage can leave over several interrupted
// runs (each run a replacement and its cancel or done).
constexpr std::int64_t kRecordsPerFile = 32;
// No stage has more files than this could hold; larger is not read at all.
constexpr std::int64_t kLargestJournal = 64LL << 20;

// The records after the first line of `text`, up to the first line that is
// no record of this journal; a "cancel" voids what it names. `olderForm`: the
// line that ended them is a record of the journal's older form. Returns where
// the trusted records end.
std::size_t DecodeRecords(const std::string& text, Records& records, bool& olderForm) {
  // A "cancel" voids records as Records::Void does, here by marking them, so
  // that voiding stays cheap however many records there are; the records
  // voided are dropped once all are read. Each target's records, as positions
  // in `list`: all of them (voided ones among them passed over), and its
  // replacements that are not voided.
  std::vector<Record> list;
  std::vector<bool> voided;
  std::unordered_map<std::string, std::vector<std::size_t>> ofTarget, replacementsOf;
  auto cancel = [&](const std::string& target) {
    std::vector<std::size_t>& all = ofTarget[target];
    while (!all.empty() && voided[all.back()]) all.pop_back();
    if (all.empty()) return;
    const std::size_t last = all.back();
    all.pop_back();
    voided[last] = true;
    std::vector<std::size_t>& replacements = replacementsOf[target];
    if (list[last].kind == Record::Kind::Done && !replacements.empty()) voided[replacements.back()] = true;
    if (!replacements.empty()) replacements.pop_back();  // `last` itself when it is no "done"
  };
  olderForm = false;
  const std::size_t second = text.find('\n') + 1;
  std::size_t at = second;
  while (true) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a torn last line is not a record
    const std::string_view line = std::string_view(text).substr(at, end - at);
    const std::size_t lineStart = at;
    at = end + 1;
    Record r;
    bool ok = Decode(line, r);
    if (ok) {
      switch (r.kind) {
        case Record::Kind::Commit:
          records.committed = true;
          break;
        case Record::Kind::Backup:
          // The run's backup directory, right after "begin"; RecordedBackup reads it.
          ok = lineStart == second;
          break;
        case Record::Kind::Replace:
        case Record::Kind::Swap:
        case Record::Kind::Done:
          ofTarget[r.target].push_back(list.size());
          if (r.kind != Record::Kind::Done) replacementsOf[r.target].push_back(list.size());
          voided.push_back(false);
          list.push_back(std::move(r));
          break;
        case Record::Kind::Cancel:
          cancel(r.target);
          break;
        case Record::Kind::Begin:
          ok = false;  // only the first line begins
          break;
      }
    }
    if (!ok) {
      // A record of the journal's older form (names without identities) is
      // not torn: the files it speaks of cannot be checked, so nothing is
      // taken on trust from it.
      olderForm = IsOlderForm(line);
      at = lineStart;
      break;  // anything else ends what can be trusted
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (voided[i]) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
  records.Assign(std::move(list));
  return at;
}

}  // namespace

Found Read(const Place& place, const std::string& currentStamp, const StageFiles& stageFiles) {
  Found found;
  const std::string& path = place.path;
  auto fail = [&found](Problem why) {
    found.kind = Found::Kind::Failed;
    found.problem = std::move(why);
    return std::move(found);
  };
  // A call on the journal that failed, with what it answered.
  const auto unable = [&path](FileResult code) { return Problem::FailedAt("UNABLE TO READ " + path, {}, code); };
  RecordFile file(path);
  file.SetNoFollow(true);
  const FileResult openCode = file.OpenExisting(1, kModeRead);
  if (openCode == kFileNotFound) return found;
  std::int64_t size = 0;
  if (openCode == kFileNotRegular) return fail(Problem::MismatchOf("THE JOURNAL " + path + " IS NOT A REGULAR FILE"));
  if (openCode != kFileOk) return fail(unable(openCode));
  if (const FileResult code = file.SizeBytes(size); code != kFileOk) return fail(unable(code));
  if (size > kLargestJournal) return fail(Problem::MismatchOf("THE JOURNAL " + path + " IS LARGER THAN ANY RUN WRITES"));

  // The first record names the stage, and the stage bounds the rest.
  std::string text(static_cast<std::size_t>(std::min<std::int64_t>(size, kLongestRecord)), '\0');
  std::size_t got = 0;
  if (FileResult code = file.ReadBytes(text.data(), text.size(), got); code != kFileOk || got != text.size()) {
    return fail(unable(code != kFileOk ? code : FileResult(kFileShortRead)));
  }
  Records& records = found.records;
  {
    const std::size_t end = text.find('\n');
    Record begin;
    if (end == std::string::npos || !Decode(std::string_view(text).substr(0, end), begin) ||
        begin.kind != Record::Kind::Begin) {
      // The run was interrupted while it started the journal, before any file
      // of the stage was touched.
      found.kind = Found::Kind::Discard;
      return found;
    }
    const StageNames named = stageFiles(begin.revision, begin.next, found.files);
    if (!named.known) return fail(Problem::MismatchOf(Mismatch(path, "IT NAMES NO STAGE OF THIS UPDATER")));
    if (named.lookup != kFileOk) {
      // The names are short of the stage's: the journal cannot be checked
      // against them, and is not to be taken for one that does not match.
      return fail(Problem::FailedAt("UNABLE TO LOOK AT " + named.lookupPath, named.lookupPath, named.lookup));
    }
    records.revision = begin.revision;
    records.next = begin.next;
  }
  const std::int64_t limit =
      2 * kLongestRecord + static_cast<std::int64_t>(found.files.size()) * kRecordsPerFile * kLongestRecord;
  if (size > limit) {
    return fail(Problem::MismatchOf("THE JOURNAL " + path + " IS LARGER THAN ITS STAGE COULD HAVE WRITTEN"));
  }
  text.resize(static_cast<std::size_t>(size));
  std::size_t more = 0;
  if (size > static_cast<std::int64_t>(got)) {
    const FileResult code = file.ReadBytes(text.data() + got, text.size() - got, more);
    if (code != kFileOk || got + more != text.size()) {
      return fail(unable(code != kFileOk ? code : FileResult(kFileShortRead)));
    }
  }
  file.Close();

  bool olderForm = false;
  const std::size_t trusted = DecodeRecords(text, records, olderForm);
  if (olderForm) {
    return fail(Problem::MismatchOf(
        Mismatch(path, "IT WAS WRITTEN BY AN OLDER UPDATER, WHOSE RECORDS CANNOT BE CHECKED; RESTORE YOUR "
                       "BACKUP OR FINISH THE RUN WITH THAT UPDATER")));
  }
  found.trustedLength = static_cast<std::int64_t>(trusted);
  // A committed stage is completed whatever the stamp says, unless the stamp
  // names another known revision: then korvel.dat was put back from elsewhere
  // and the journal is not this installation's present.
  std::vector<StageFile> ignored;
  const bool knownOther = currentStamp != records.revision && currentStamp != records.next &&
                          stageFiles(currentStamp, {}, ignored).known;
  const bool latestOther =
      !place.latestRevision.empty() && currentStamp == place.latestRevision && currentStamp != records.next;
  const bool fits = currentStamp == records.revision || (records.committed && !knownOther && !latestOther);
  if (!fits) {
    if (records.committed) {
      return fail(Problem::MismatchOf("THE JOURNAL " + path + " BELONGS TO THE CONVERSION OF v" +
                                      records.revision + ", BUT KORVEL.DAT SAYS v" + currentStamp));
    }
    found.kind = Found::Kind::Discard;
    return found;
  }
  if (!Validate(records, found.files, path, found.problem)) {
    found.kind = Found::Kind::Failed;
    return found;
  }
  found.kind = Found::Kind::Fits;
  return found;
}

Preview Peek(const Place& place, const std::string& currentStamp, const StageFiles& stageFiles) {
  Preview preview;
  const Found found = Read(place, currentStamp, stageFiles);
  const Records& records = found.records;
  preview.revision = records.revision;
  preview.next = records.next;
  preview.problem = found.problem;
  switch (found.kind) {
    case Found::Kind::Missing:
      break;
    case Found::Kind::Failed:
      preview.kind = Preview::Kind::Failed;
      break;
    case Found::Kind::Discard:
      preview.kind = Preview::Kind::Discarded;
      break;
    case Found::Kind::Fits:
      preview.kind = records.committed ? Preview::Kind::Committed : Preview::Kind::Open;
      for (std::size_t i = 0; i < records.All().size(); ++i) {
        if (records.All()[i].kind != Record::Kind::Done) continue;
        const Record* made = nullptr;
        Problem unread;
        const DoneState state = records.StateOfDone(i, made, unread);
        if (state == DoneState::Mismatch) {
          preview.kind = Preview::Kind::Failed;
          preview.problem = Problem::MismatchOf(
              Mismatch(place.path, records.All()[i].target + " IS NOT THE FILE IT RECORDED AS CONVERTED"));
        }
        if (state == DoneState::Unreadable) {
          preview.kind = Preview::Kind::Failed;
          preview.problem = std::move(unread);
        }
        if (state != DoneState::NeverMade) preview.done.push_back(records.All()[i].target);
      }
      if (preview.kind == Preview::Kind::Failed) break;
      // What the take-up would find of each replacement it completes, as it
      // judges it.
      for (const Record& r : records.Due()) {
        const DueState state = StateOfDue(r, place.path, preview.problem);
        if (state == DueState::Mismatch) {
          preview.kind = Preview::Kind::Failed;
          break;
        }
        // Never made: the stage converts that file again, so it is not due.
        if (state == DueState::Made) preview.due.emplace_back(std::string(), r.target);
        if (state == DueState::Movable) preview.due.emplace_back(r.newFile, r.target);
      }
      if (preview.kind == Preview::Kind::Committed) {
        std::set<std::string> dueTargets;
        for (const auto& [newFile, target] : preview.due) dueTargets.insert(target);
        if (!CheckComplete(records, found.files, place.path, preview.problem, dueTargets)) {
          preview.kind = Preview::Kind::Failed;
        }
      }
      break;
  }
  return preview;
}

std::string RecordedBackup(const std::string& path) {
  RecordFile file(path);
  file.SetNoFollow(true);
  if (file.OpenExisting(1, kModeRead) != kFileOk) return {};
  std::string text(static_cast<std::size_t>(2 * kLongestRecord), '\0');
  std::size_t got = 0;
  if (file.ReadBytes(text.data(), text.size(), got) != kFileOk) return {};
  text.resize(got);
  // "begin ...", then "backup <directory>" when the run kept its old files.
  const std::size_t first = text.find('\n');
  if (first == std::string::npos || !text.starts_with("begin ")) return {};
  const std::size_t second = text.find('\n', first + 1);
  if (second == std::string::npos) return {};
  const std::string_view line = std::string_view(text).substr(first + 1, second - first - 1);
  Record backup;
  if (!Decode(line, backup) || backup.kind != Record::Kind::Backup) return {};
  return backup.directory;
}

}  // namespace korvel::journal
