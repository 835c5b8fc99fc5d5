#include "driver/check_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "convert/causes.h"
#include "convert/console.h"
#include "driver/product.h"
#include "driver/run_log.h"
#include "support/file_ops.h"
#include "support/held_dirs.h"
#include "support/strings.h"

namespace korvel::check {

Node Look(const std::string& path) {
  struct stat st {};
  if (StatName(path.empty() ? "." : path, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {Kind::Missing, errno};
    return {Kind::Unknown, errno};
  }
  if (S_ISREG(st.st_mode)) return {Kind::Regular, 0};
  if (S_ISDIR(st.st_mode)) return {Kind::Directory, 0};
  return {Kind::Special, 0};
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Plural(std::int64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

void FileProbe::Block(const std::string& line, const Cause& cause) {
  if (std::find(blockers_.begin(), blockers_.end(), line) == blockers_.end()) blockers_.push_back(line);
  SayLine("  " + line);
  ReportCause(cause);
}

// A warning names each file once, however many conversions meet it.
void FileProbe::Warn(const std::string& kind, const std::string& path) {
  std::vector<std::string>& paths = warnings_[kind];
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
}

// The file the run finds at `path` once the interrupted run's replacements
// are completed.
std::string FileProbe::At(const std::string& path) const {
  const auto it = view_.find(path);
  return it == view_.end() ? path : it->second;
}

// Whether the interrupted stage already put this file in place, however the
// base names it (another spelling, a link): the file is the same.
bool FileProbe::Done(const std::string& target) const {
  const FileIdentity id = IdentityOf(At(target));
  return id.exists && done_.count({id.device, id.inode}) != 0;
}

void FileProbe::MarkDone(const std::string& file) {
  const FileIdentity id = IdentityOf(file);
  if (id.exists) done_.insert({id.device, id.inode});
}

// Opens an input as the run does (or takes what an open of it found). A
// missing file is no problem here; the caller says what it means.
Input FileProbe::Open(const std::string& name, std::uint8_t mode, int recordSize, Tally& tally,
                      const Opened* opened) {
  Input in;
  in.path = At(name);
  const Node node = Look(in.path);
  if (node.kind == Kind::Missing) {
    ++tally.missing;
    return in;
  }
  in.exists = true;
  ++tally.files;
  if (node.kind == Kind::Unknown) {
    ++tally.problems;
    Block(name + " cannot be looked at", CauseInWords(in.path, std::strerror(node.err)));
    return in;
  }
  if (node.kind != Kind::Regular) {
    ++tally.problems;
    Block(name + (node.kind == Kind::Directory ? " is a directory" : " is not a regular file") +
              "; the run cannot read it as a data file",
          CauseInWords(in.path, "not a regular file"));
    return in;
  }
  RecordFile file(in.path);
  const FileResult code = opened != nullptr ? opened->code : file.OpenExisting(1, mode);
  if (code != kFileOk) {
    ++tally.problems;
    Block(name + " CANNOT BE OPENED" + (mode == kModeRead ? "" : " for reading and writing, as the run opens it"),
          FileCause(in.path, code));
    return in;
  }
  FileResult sizeCode = kFileOk;
  if (opened != nullptr) {
    sizeCode = opened->sized;
    in.bytes = opened->bytes;
  } else {
    sizeCode = file.SizeBytes(in.bytes);
  }
  if (sizeCode != kFileOk) {
    ++tally.problems;
    Block(name + " cannot be read", FileCause(in.path, sizeCode));
    return in;
  }
  in.opened = true;
  tally.records += in.bytes / recordSize;
  if (in.bytes % recordSize != 0) Warn("bytes behind the last whole record", name);
  return in;
}

// The run creates a new file at `path` to replace `target` (in the
// directory of the file a link at `target` leads to). Whatever has the name
// is removed first; a directory cannot be, and then the create fails.
namespace {

// Whether this process is in group `gid`: its effective group or one of its
// supplementary groups.
bool InGroup(gid_t gid) {
  if (gid == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int n = ::getgroups(count, groups.data());
  return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

}  // namespace

void FileProbe::Creates(const std::string& path, Tally& tally, const std::string& target) {
  const std::string actual = target.empty() ? path : ReplacementName(path, target);
  if (actual.size() > kMaxPathLength) {
    ++tally.problems;
    Block("THE NAME OF THE NEW FILE " + Printable(actual.substr(0, 60)) + "... IS LONGER THAN THE SYSTEM TAKES",
          CauseInWords(actual, std::strerror(ENAMETOOLONG)));
    return;
  }
  struct stat st {};
  if (LstatName(actual, &st) == 0 && S_ISDIR(st.st_mode)) {
    ++tally.problems;
    Block("a directory stands at " + actual + ", where the run writes a new file",
          CauseInWords(actual, "is a directory"));
    return;
  }
  Writable(DirectoryOf(actual), W_OK | X_OK, tally);
  // A run that is not root's gives the new file the group of the file it
  // replaces, which only a member of that group may.
  struct stat model {};
  if (!target.empty() && ::geteuid() != 0 && StatName(target, &model) == 0 && !InGroup(model.st_gid)) {
    ++tally.problems;
    Block("THE NEW FILE OF " + Printable(target) + " CANNOT KEEP ITS GROUP " + std::to_string(model.st_gid) +
              ": THIS ACCOUNT IS NOT IN IT",
          CauseInWords(target, "group " + std::to_string(model.st_gid) + ", which this account is not in"));
  }
}

// The run renames a new file over `target` (over the file a link there
// leads to) and flushes the directory.
void FileProbe::Renames(const std::string& linkedTarget, Tally& tally) {
  const std::string target = ResolveLinks(linkedTarget);
  if (Look(target).kind == Kind::Directory) {
    ++tally.problems;
    Block("a directory stands at " + target + ", which the run replaces by a file",
          CauseInWords(target, "is a directory"));
    return;
  }
  // In a sticky directory only the owner of a file, or of the directory,
  // may rename over it; write permission is not enough.
  struct stat dir {}, file {};
  const uid_t me = ::geteuid();
  if (me != 0 && StatName(DirectoryOf(target), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0 &&
      dir.st_uid != me && LstatName(target, &file) == 0 && file.st_uid != me) {
    ++tally.problems;
    Block(target + " BELONGS TO ANOTHER ACCOUNT IN A STICKY DIRECTORY; THE RUN CANNOT REPLACE IT",
          CauseInWords(target, "owned by user " + std::to_string(file.st_uid) + " in the sticky directory " +
                                   DirectoryOf(target) + ", which lets only a file's owner rename over it"));
    return;
  }
  Writable(DirectoryOf(target), R_OK | W_OK | X_OK, tally);
}

void FileProbe::Writable(const std::string& dir, int how, Tally& tally) {
  const std::string key = std::to_string(how) + dir;
  if (checkedDirs_.count(key) == 0) {
    const bool ok = AccessName(dir, how) == 0;
    const int err = errno;
    checkedDirs_[key] = ok;
    // One line for a directory, however many files the run puts there;
    // it counts as one problem, of the conversion it is shown under.
    if (!ok && blockedDirs_.insert(dir).second) {
      Block("FILES IN " + (dir == "." ? std::string("THE WORKING DIRECTORY") : "THE DIRECTORY " + dir) +
                " CANNOT BE REPLACED: IT DOES NOT LET THIS ACCOUNT CREATE AND RENAME FILES",
            CauseInWords(dir, std::strerror(err)));
      ++tally.problems;
    }
  }
}

void FileProbe::Warnings() {
  if (warnings_.empty()) return;
  SayLine("");
  SayLine("Warnings (the run goes on past these):");
  for (const auto& [kind, paths] : warnings_) {
    std::string line = "  " + kind + ": " + Plural(static_cast<std::int64_t>(paths.size()), "file") + ": ";
    const std::size_t shown = verbose_ || paths.size() <= 3 ? paths.size() : 3;
    for (std::size_t i = 0; i < shown; ++i) line += (i == 0 ? "" : ", ") + Printable(paths[i]);
    if (paths.size() > shown) {
      line += " and " + std::to_string(paths.size() - shown) + " more (korvel-upgrade --check --verbose lists them)";
    }
    SayLine(line);
  }
}

int FileProbe::Verdict(const ConfigPrefix& prefix) {
  Warnings();
  SayLine("");
  // What the last run said, as the run log keeps it.
  if (const std::string last = run_log::LastEnded(prefix); !last.empty()) SayLine("Last entry of the run log: " + last);
  if (blockers_.empty()) {
    SayLine(kGoesThroughVerdict);
    return kExitOk;
  }
  std::string why;
  const std::size_t shown = blockers_.size() > 3 ? 3 : blockers_.size();
  for (std::size_t i = 0; i < shown; ++i) why += (i == 0 ? "" : "; ") + blockers_[i];
  if (blockers_.size() > shown) why += "; and " + std::to_string(blockers_.size() - shown) + " more";
  SayLine(kNotThroughVerdict + why + ".");
  return kExitFailed;
}

}  // namespace korvel::check
