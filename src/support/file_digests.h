// The SHA-512 of the files a run replaces, before and after, taken from the
// bytes as they pass through the file layer: a RecordFile that reads a file
// from its start to its end, or writes a new one from its start, hands each
// block to a thread that hashes it, so no file is read a second time for its
// digest and the run does not wait for the hashing. The run log asks for the
// digests of each replacement once the run is done.
//
// Nothing is taken until Start (a run or a restore that keeps a log); --check
// and --verify never start it. The thread touches no file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

struct FileIdentity;

namespace digests {

// Starts taking digests of the new files a handle creates and of the
// existing files for which `readFor` is true (the files a run reads without
// ever replacing them need none); Stop waits for the threads and forgets
// everything. An existing file is hashed once: a second whole read of the
// same file unchanged (the same inode, size and modification time) is not.
void Start(bool (*readFor)(const std::string& path));
void Stop();
[[nodiscard]] bool On();

// What one handle reads or writes of one file, in order from its start. A
// seek elsewhere, a write over what was read, or anything that leaves a gap
// ends the stream without a digest; a read stream is whole when it reached
// the size the file had as it was opened, a write stream when nothing broke
// its order.
class Tap {
 public:
  Tap() = default;
  ~Tap() { Closed(); }
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // A file just opened (or created, `created`), with what its fstat gave.
  void Opened(const std::string& path, const struct stat& st, bool created);
  void Read(const void* data, std::size_t count);
  void Wrote(const void* data, std::size_t count);
  void MovedTo(std::int64_t offset);
  void CutTo(std::int64_t size);
  // The bytes a read stream still lacks to be whole (a trailing fragment
  // shorter than a record that a record loop never reads), else 0.
  [[nodiscard]] std::int64_t Missing() const;
  void Closed();

 private:
  void Hand(bool end);
  void Feed(const void* data, std::size_t count, bool& thisWay, bool otherWay);
  std::uint64_t stream_ = 0;
  std::int64_t fed_ = 0;   // bytes hashed, from the start
  std::int64_t at_ = 0;    // the handle's position
  std::int64_t size_ = 0;  // the size at the open
  bool read_ = false;
  bool written_ = false;
  bool broken_ = false;
  std::vector<unsigned char> block_;
};

// A new file at `path` is finished as `id` (flushed, with its attributes): a
// later whole read of it unchanged takes the digest it was written with.
void NoteFinished(const std::string& path, const FileIdentity& id);

// A replacement the run made: `newFile` now stands at `target`, where the
// file `before` stood (none: the replacement created it). The digests are
// those of the streams that read the old file and wrote the new one.
void NoteReplacement(const std::string& target, const FileIdentity& before, const std::string& newFile);
// The same for a target whose old file is known by the name it was read as
// (korvel.dat, rewritten outside the stage journal).
void NoteReplacementReadAs(const std::string& target, const std::string& readAs, const std::string& newFile);

// A replacement noted before its rename (a held batch's) whose rename then
// failed: it was not made after all.
void DropReplacement(const std::string& target, const std::string& newFile);

struct Side {
  bool known = false;      // a whole stream gave it
  std::int64_t size = 0;
  std::string sha512;      // hexadecimal
};
struct Replacement {
  std::string target;
  bool created = false;    // no file stood at the target before
  Side before;
  Side after;
};
// Every replacement noted since Start, in order, with its digests (waits for
// the thread to hash what it was handed).
[[nodiscard]] std::vector<Replacement> Replacements();

}  // namespace digests
}  // namespace korvel
