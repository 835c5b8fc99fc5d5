#include "support/journal_records.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace korvel::journal {

const Records::Positions* Records::Of(const std::string& target) const {
  const auto found = byTarget_.find(target);
  return found == byTarget_.end() ? nullptr : &found->second;
}

void Records::NoteLast() {
  const std::size_t at = records_.size() - 1;
  Positions& p = byTarget_[records_[at].target];
  p.last = at;
  if (records_[at].kind == Record::Kind::Done) {
    p.lastDone = at;
    doneIdentities_.emplace(records_[at].identity.inode, records_[at].identity);
  } else {
    p.replacements.push_back(at);
  }
}

void Records::Add(Record record) {
  records_.push_back(std::move(record));
  NoteLast();
}

void Records::Assign(std::vector<Record> records) {
  records_.assign(std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  Reindex();
}

void Records::Reindex() {
  byTarget_.clear();
  doneIdentities_.clear();
  std::deque<Record> records;
  records.swap(records_);
  for (Record& r : records) Add(std::move(r));
}

void Records::DropLast() {
  records_.pop_back();
  Reindex();
}

void Records::Void(const std::string& target) {
  const Positions* p = Of(target);
  if (p == nullptr) return;
  std::vector<std::size_t> gone{p->last};
  if (records_[p->last].kind == Record::Kind::Done && !p->replacements.empty()) gone.push_back(p->replacements.back());
  for (const std::size_t at : gone) records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(at));
  Reindex();
}

void Records::Clear() {
  revision.clear();
  next.clear();
  committed = false;
  records_.clear();
  byTarget_.clear();
  doneIdentities_.clear();
}

const Record* Records::Pending(const std::string& newFile, const std::string& target) const {
  const Positions* p = Of(target);
  if (p == nullptr) return nullptr;
  for (auto at = p->replacements.rbegin(); at != p->replacements.rend(); ++at) {
    if (p->lastDone != SIZE_MAX && *at < p->lastDone) return nullptr;
    if (records_[*at].newFile == newFile) return &records_[*at];
  }
  return nullptr;
}

bool Records::IsDone(const std::string& resolved, const FileIdentity& now) const {
  const Positions* p = Of(resolved);
  if (p != nullptr && p->lastDone != SIZE_MAX) return true;
  if (!now.exists) return false;
  const auto [from, to] = doneIdentities_.equal_range(now.inode);
  return std::any_of(from, to, [&now](const auto& done) { return SameFile(done.second, now); });
}

std::vector<Record> Records::Due() const {
  std::vector<bool> due(records_.size());
  std::set<std::string> doneLater;
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = records_.size(); i-- > 0;) {
    const Record& r = records_[i];
    if (r.kind == Record::Kind::Done) {
      doneLater.insert(r.target);
      continue;
    }
    if (doneLater.count(r.target) || !seen.emplace(r.newFile, r.target).second) continue;
    // The driver's swaps of a stage that did not reach its commit are not due:
    // the stage runs again and writes its new files anew.
    due[i] = r.kind != Record::Kind::Swap || committed;
  }
  std::vector<Record> list;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (due[i]) list.push_back(records_[i]);
  }
  return list;
}

// A file recorded as converted must still be the file the conversion left.
// A "done" record can reach the disk before the rename it follows (it is
// flushed with a later record, the directories at the stage's end): then the
// new file either still stands under its own name, and the rename is made
// again, or a power cut took its name too and the old file is back as it was,
// and the replacement counts as never made.
// A file that cannot be looked at is judged not at all (Unreadable, its name
// in `unread`): the run stops, and the next one looks again.
DoneState Records::StateOfDone(std::size_t index, const Record*& made, Problem& unread) const {
  made = nullptr;
  const Record& r = records_[index];
  const Positions& positions = byTarget_.at(r.target);
  if (positions.last > index) return DoneState::InPlace;  // a later record speaks for it
  FileIdentity target;
  if (const FileResult code = LookUpIdentity(r.target, target); code != kFileOk) {
    unread = Problem::FailedAt("UNABLE TO READ " + r.target, r.target, code);
    return DoneState::Unreadable;
  }
  if (SameFile(target, r.identity)) return DoneState::InPlace;
  // Every replacement of the target lies before its last record.
  for (auto at = positions.replacements.rbegin(); at != positions.replacements.rend() && made == nullptr; ++at) {
    if (SameFile(records_[*at].identity, r.identity)) made = &records_[*at];
  }
  if (made == nullptr) return DoneState::Mismatch;
  FileIdentity newFile;
  if (const FileResult code = LookUpIdentity(made->newFile, newFile); code != kFileOk) {
    unread = Problem::FailedAt("UNABLE TO READ " + made->newFile, made->newFile, code);
    return DoneState::Unreadable;
  }
  if (SameFile(newFile, r.identity)) return DoneState::RenameLost;
  if (made->kind == Record::Kind::Replace && made->haveOld && SameFile(target, made->old)) return DoneState::NeverMade;
  return DoneState::Mismatch;
}

bool Records::AllPlaced(std::string& target, std::string& newFile, FileResult& lookup) const {
  lookup = kFileOk;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const Record& r = records_[i];
    if (r.kind == Record::Kind::Done) continue;
    // Each target is judged once, at its first replacement.
    const Positions& positions = byTarget_.at(r.target);
    if (positions.replacements.front() != i) continue;
    // The record that speaks last for this target: the "done" of its last
    // replacement, or that replacement itself when it was never made.
    // (This is its first replacement, so both follow it or are it.)
    const Record* last = &records_[positions.last];
    const Record* made = &records_[positions.replacements.back()];
    FileIdentity now;
    lookup = LookUpIdentity(r.target, now);
    const bool placed = lookup == kFileOk && last->kind == Record::Kind::Done && now.exists && SameFile(now, last->identity);
    if (!placed) {
      target = r.target;
      newFile = made->newFile;
      return false;
    }
  }
  return true;
}

std::string Mismatch(const std::string& journalPath, const std::string& what) {
  return "THE JOURNAL " + journalPath + " DOES NOT MATCH THE FILES: " + what;
}

DueState StateOfDue(const Record& r, const std::string& journalPath, Problem& problem) {
  FileIdentity target, now;
  for (const auto& [path, id] : {std::pair{&r.target, &target}, std::pair{&r.newFile, &now}}) {
    if (const FileResult code = LookUpIdentity(*path, *id); code != kFileOk) {
      problem = Problem::FailedAt("UNABLE TO READ " + *path, *path, code);
      return DueState::Mismatch;
    }
  }
  if (target.exists && SameFile(target, r.identity)) return DueState::Made;
  if (now.exists && SameFile(now, r.identity)) return DueState::Movable;
  if (r.kind == Record::Kind::Replace && r.haveOld && SameFile(target, r.old)) return DueState::NeverMade;
  problem = Problem::MismatchOf(Mismatch(journalPath, now.exists ? r.newFile + " IS NOT THE FILE IT RECORDED"
                                                                 : r.newFile + " IS GONE AND " + r.target +
                                                                       " IS NOT THE FILE IT RECORDED"));
  return DueState::Mismatch;
}

bool Validate(const Records& records, const std::vector<StageFile>& files, const std::string& journalPath,
              Problem& problem) {
  std::set<std::pair<std::string, std::string>> pairs;
  std::set<std::string> targets;
  for (const StageFile& f : files) {
    pairs.emplace(f.newFile, f.target);
    targets.insert(f.target);
  }
  for (const Record& r : records.All()) {
    const bool known = r.kind == Record::Kind::Done ? targets.count(r.target) != 0
                                                    : pairs.count({r.newFile, r.target}) != 0;
    if (!known) {
      problem = Problem::MismatchOf(Mismatch(
          journalPath,
          "IT NAMES " + (r.kind == Record::Kind::Done ? r.target : r.newFile) + ", WHICH ITS STAGE DOES NOT WRITE"));
      return false;
    }
  }
  std::set<std::string> replaced;
  for (const Record& r : records.All()) {
    if (r.kind != Record::Kind::Done) {
      replaced.insert(r.target);
    } else if (!replaced.count(r.target)) {
      problem = Problem::MismatchOf(
          Mismatch(journalPath, "IT RECORDS " + r.target + " AS CONVERTED, BUT NEVER ITS REPLACEMENT"));
      return false;
    }
  }
  return true;
}

bool CheckComplete(const Records& records, const std::vector<StageFile>& files, const std::string& journalPath,
                   Problem& problem, const std::set<std::string>& due) {
  // The files recorded as converted, by inode; a file counts as one of them
  // when it is the same file (SameNode), whatever it holds now.
  std::multimap<std::uint64_t, FileIdentity> converted;
  for (const Record& r : records.All()) {
    if (r.kind == Record::Kind::Done) converted.emplace(r.identity.inode, r.identity);
  }
  for (const StageFile& f : files) {
    FileIdentity source, now;
    FileResult code = LookUpIdentity(f.source, source);
    if (code == kFileOk) code = LookUpIdentity(f.target, now);
    if (code != kFileOk) {
      const std::string& at = source.exists || f.source == f.target ? f.target : f.source;
      problem = Problem::FailedAt("UNABLE TO READ " + at, at, code);
      return false;
    }
    if (!source.exists || due.count(f.target)) continue;
    const auto [from, to] = converted.equal_range(now.inode);
    if (!std::any_of(from, to, [&now](const auto& done) { return SameNode(done.second, now); })) {
      problem = Problem::MismatchOf(
          Mismatch(journalPath, "IT RECORDS A COMPLETED STAGE, BUT " + f.target + " WAS NOT CONVERTED"));
      return false;
    }
  }
  return true;
}

}  // namespace korvel::journal
