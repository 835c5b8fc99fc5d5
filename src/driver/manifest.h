// The manifest of a backup: what a run with --backup DIR kept in DIR, and
// what it put in place of each file, so that --restore DIR can put every file
// back exactly and can tell when a file changed after the run put it there.
//
// It is a text file, DIR/manifest, one record per line, paths in hexadecimal
// (any byte of a name survives), in one of two forms:
//  - whole ("backup 1"), ending in a line that holds the SHA-512 of
//    everything before it, written anew, flushed and renamed over the old
//    one: a backup's final state (complete, restored), and the form every
//    manifest had before the log;
//  - a log ("backup 2"), while a run keeps its files: a head, then one
//    record appended and flushed before each replacement it covers, each
//    followed by a checkpoint line with the SHA-512 of every byte before it.
//    A record after the last checkpoint is one whose append did not finish,
//    and the rename it covers was not made: it is left out.
// The head may go on with the run's time: "began SECONDS" (the run's start)
// and, once the run completed, "ended SECONDS", in seconds since 1970 (UTC);
// a manifest written before the run's time was recorded has neither.
// A file's identity is four words, "device:fileSystem inode size mtime"
// (see FileIdentity); a manifest written before the file system's identifier
// was recorded has the bare device number, is read so and written back so.
// Like the journal it is input: it is read whole, checked, and trusted only
// where it matches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hash/hash_types.h"
#include "support/file_ops.h"
#include "support/keep_files.h"

namespace korvel {

inline constexpr const char* kManifestName = "manifest";
inline constexpr const char* kManifestNewName = "manifest.new";
// Largest manifest --restore reads.
inline constexpr std::int64_t kLargestManifest = 64LL << 20;

struct ManifestEntry {
  std::string path;      // the file as the run replaced it (links followed)
  bool created = false;  // nothing stood there before the run
  // The file that stood there (not for a created file).
  FileIdentity original;
  unsigned mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string sha512;    // hexadecimal
  Xattrs xattrs;
  std::string kept;      // its name in DIR
  bool copied = false;   // kept as a copy (DIR on another file system), not as a link
  // The files the run put there, in order; the last one is there unless a run
  // was interrupted between recording it and its rename.
  std::vector<FileIdentity> placed;
};

struct Manifest {
  enum class State { Open, Complete, Restored };
  std::string root;          // the installation's root directory (absolute)
  std::string dataPath;      // DataPath as korvel.dat gave it
  std::string fromRevision;  // the stamp before the run
  State state = State::Open;
  // The run's start and end, in seconds since 1970 (UTC); kNoTime where the
  // manifest does not record it (one written before the time was recorded,
  // or the end of a run that has not completed).
  static constexpr std::int64_t kNoTime = -1;
  std::int64_t began = kNoTime;
  std::int64_t ended = kNoTime;
  std::vector<ManifestEntry> entries;
  // Temporary names the run may leave behind, and whether something stood at
  // the name before the run (then it is not removed by a restore).
  std::vector<std::pair<std::string, bool>> temporaries;
};

// Whether `e` keeps a file that stood at one of the run's temporary names
// before the run (left by an older run that stopped): it has no file put in
// its place, whatever stands at the name now is the run's, and a restore puts
// the kept file back over it.
[[nodiscard]] bool KeepsStaleTemporary(const Manifest& m, const ManifestEntry& e);

[[nodiscard]] std::string EncodeManifest(const Manifest& manifest);
// False, with the reason in upper case, for a manifest that is torn, damaged
// or not one this updater wrote.
[[nodiscard]] bool DecodeManifest(std::string_view text, Manifest& manifest, std::string& problem);

// The name of a kept file in DIR: "k" and a number.
[[nodiscard]] std::string KeptName(std::size_t index);

// The entry of a file at `path` kept by copy, with every other field as wide
// as it can be written: what a manifest grows by at most for that file, for
// sizing it ahead.
[[nodiscard]] ManifestEntry WidestEntry(const std::string& path);
[[nodiscard]] bool IsKeptName(const std::string& name);

// Puts `text` in dir/name crash-safely: name + ".new" is created exclusively
// (never through a link), written, flushed and renamed over the name, and the
// directory is flushed.
[[nodiscard]] FileResult WriteFileAnew(const std::string& dir, const std::string& name, const std::string& text);

// Writes the manifest into `dir` in the whole form, crash-safely:
// manifest.new is created exclusively (never through a link), written,
// flushed and renamed over the manifest, and the directory is flushed.
[[nodiscard]] FileResult WriteManifest(const std::string& dir, const Manifest& manifest);

// The manifest of a run that keeps its files, as a log that grows by one
// record per replacement, so that each costs the same whatever came before.
class ManifestLog {
 public:
  // Writes `m` (which must be open) anew as a log in `dir`, crash-safely as
  // WriteManifest does.
  [[nodiscard]] FileResult Start(const std::string& dir, const Manifest& m);
  // Appends, and flushes before it returns, the record of a new entry, or of
  // another file put at the path of an entry already in the log. After a
  // failure nothing more is appended.
  [[nodiscard]] FileResult AddEntry(const ManifestEntry& entry);
  [[nodiscard]] FileResult AddPlaced(const std::string& path, const FileIdentity& placed);
  // False before Start and after a failed append: the log's end is then not
  // known for sure (the record may be in it or not), so nothing the log may
  // name is to be changed in this run.
  [[nodiscard]] bool Usable() const { return !broken_; }

 private:
  [[nodiscard]] FileResult Append(const std::string& record);
  std::string dir_;
  HashContext running_{};  // has taken in every byte of the log
  std::int64_t size_ = 0;
  bool broken_ = true;
};
// Reads and decodes DIR/manifest (never through a link). `problem` says why
// not; `failure`, when given, receives what the open or read that failed
// answered (kFileOk for a manifest read whole that cannot be used).
[[nodiscard]] bool ReadManifest(const std::string& dir, Manifest& manifest, std::string& problem,
                                FileResult* failure = nullptr);

}  // namespace korvel
