// How --check looks at a file as the run would meet it, and what it makes
// of what it found: the problems that would stop a run, the warnings it
// passes over, and the verdict that ends the check.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "convert/causes.h"
#include "convert/config_prefix.h"
#include "support/bytes.h"
#include "support/record_file.h"

namespace korvel::check {

// The three verdicts, one of which is always the last line.
inline constexpr const char* kGoesThroughVerdict = "A run would go through.";
inline constexpr const char* kNotThroughVerdict = "A run would NOT go through: ";  // the reasons follow
inline constexpr const char* kRefusedVerdict = "A run would be refused at the start.";

enum class Kind { Missing, Regular, Directory, Special, Unknown };

struct Node {
  Kind kind = Kind::Missing;
  int err = 0;  // of the stat that failed, for Unknown
};

// What stands at `path`.
[[nodiscard]] Node Look(const std::string& path);

// The directory part of a path, "." for a bare name.
[[nodiscard]] std::string DirectoryOf(const std::string& path);
// "1 file", "2 files".
[[nodiscard]] std::string Plural(std::int64_t n, const char* word);

// The facts of an input file, opened as the run opens it.
struct Input {
  bool exists = false;
  bool opened = false;
  std::int64_t bytes = 0;
  std::string path;  // the file that will be there when the run opens it
};

// What an open of an input found, for one that was already opened as the
// run opens it: the open's result, the size it found and the result of
// taking that size.
struct Opened {
  FileResult code = kFileOk;
  std::int64_t bytes = 0;
  FileResult sized = kFileOk;
};

// What a conversion did with its files, for its one line.
struct Tally {
  int files = 0;
  std::int64_t records = 0;
  int missing = 0;
  int converted = 0;
  int problems = 0;

  std::string Text() const {
    std::string t = Plural(files, "file") + ", " + Plural(records, "record");
    if (missing > 0) t += ", " + std::to_string(missing) + " missing";
    if (converted > 0) t += ", " + std::to_string(converted) + " already converted";
    if (problems > 0) t += ", " + Plural(problems, "PROBLEM");
    return t;
  }
};

// Records are read for the check through a buffer of this size.
inline constexpr std::size_t kRecordBufferBytes = 64 * 1024;

class FileProbe {
 protected:
  explicit FileProbe(bool verbose) : verbose_(verbose) {}

  // A problem that would stop the run: its line, now, and its cause on
  // standard error; the verdict names it once.
  void Block(const std::string& line, const Cause& cause);

  // A warning names each file once, however many conversions meet it.
  void Warn(const std::string& kind, const std::string& path);

  // The file the run finds at `path` once the interrupted run's replacements
  // are completed.
  [[nodiscard]] std::string At(const std::string& path) const;

  // Whether the interrupted stage already put this file in place, however the
  // base names it (another spelling, a link): the file is the same.
  [[nodiscard]] bool Done(const std::string& target) const;

  // The file counts as already converted.
  void MarkDone(const std::string& file);

  // Opens an input as the run does. A missing file is no problem here; the
  // caller says what it means. With `opened`, the file is not opened again:
  // that is what an open of it in `mode` gave.
  [[nodiscard]] Input Open(const std::string& name, std::uint8_t mode, int recordSize, Tally& tally,
                           const Opened* opened = nullptr);

  // The run creates a new file at `path` to replace `target` (in the
  // directory of the file a link at `target` leads to). Whatever has the name
  // is removed first; a directory cannot be, and then the create fails.
  void Creates(const std::string& path, Tally& tally, const std::string& target = {});

  // The run renames a new file over `target` (over the file a link there
  // leads to) and flushes the directory.
  void Renames(const std::string& linkedTarget, Tally& tally);

  // The run creates or renames files in `dir` (access `how`); one line for a
  // directory that does not let it, however many files the run puts there.
  void Writable(const std::string& dir, int how, Tally& tally);

  // Calls `each` with every whole record of a file, read from the file the
  // run will read, a bufferful at a time: memory stays the same however large
  // the file is.
  template <typename Each>
  void ForEachRecord(const Input& in, int recordSize, Each each) {
    if (!in.opened) return;
    RecordFile file(in.path);
    if (file.OpenExisting(recordSize, kModeRead) != kFileOk) return;
    std::int64_t count = 0;
    if (file.Size(count) != kFileOk) return;
    const auto size = static_cast<std::size_t>(recordSize);
    const int perBuffer = std::max(1, static_cast<int>(kRecordBufferBytes / size));
    std::vector<Byte> buffer(static_cast<std::size_t>(perBuffer) * size);
    for (std::int64_t done = 0; done < count;) {
      const int n = static_cast<int>(std::min<std::int64_t>(count - done, perBuffer));
      const int code = file.Read(buffer.data(), n);
      if (code != kFileOk) {
        Block(in.path + " cannot be read", FileCause(in.path, code));
        return;
      }
      for (int k = 0; k < n; ++k) {
        if (!each(std::span<const Byte>(buffer.data() + static_cast<std::size_t>(k) * size, size))) return;
      }
      done += n;
    }
  }

  // The warnings, each kind with its first files (all with --verbose).
  void Warnings();
  // The warnings, then the verdict; the exit status the run would end with.
  [[nodiscard]] int Verdict(const ConfigPrefix& prefix);

  const bool verbose_;
  std::vector<std::string> blockers_;
  std::map<std::string, std::vector<std::string>> warnings_;
  // What the interrupted run's take-up puts in place: a target and the new
  // file that will be there.
  std::map<std::string, std::string> view_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> done_;  // device and inode
  std::map<std::string, bool> checkedDirs_;
  std::set<std::string> blockedDirs_;
};

}  // namespace korvel::check
