// TFileBuffer: a forward-only stream of fixed-size records over one memory
// buffer, so that a long run of small records costs one system call per buffer
// instead of one per record. It starts at a position chosen at Open and then
// only moves ahead, by reads and writes that may cross buffer boundaries.
//
// A read or write error of the file is remembered (Failed): a refill that fails
// counts as the end of the file, so a loop that reads until AtEof always ends,
// and the caller can still tell a failing device from a file that simply ended.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/bytes.h"
#include "support/record_file.h"

namespace korvel {

class Replacements;

// Open types.
inline constexpr std::uint8_t kBufferOpenExisting = 1;  // open an existing file; fail if that fails
inline constexpr std::uint8_t kBufferOpenOrCreate = 2;  // open, or create when no such name exists
inline constexpr std::uint8_t kBufferAppend = 3;        // as 2, then position at the end
inline constexpr std::uint8_t kBufferCreate = 4;        // create, truncating an existing file

class TFileBuffer {
 public:
  explicit TFileBuffer(std::int32_t bufferSize);
  virtual ~TFileBuffer();
  TFileBuffer(const TFileBuffer&) = delete;
  TFileBuffer& operator=(const TFileBuffer&) = delete;

  // Opens `name` (cut to 255 bytes) by openType (1-4) with the access of
  // openMode, positions it at startPosition (a byte offset; its low 32 bits
  // are used) and loads the buffer. An open object is closed first. False
  // leaves the object closed; Failure() (and LastFileError, its code) holds
  // what the open answered.
  [[nodiscard]] bool Open(const std::string& name, std::int32_t recordSize, std::uint8_t openType,
                          std::uint8_t openMode, std::int64_t startPosition);

  // Creates `name` as a new file that is to replace `replaces` (it gets the
  // permission bits of that file before anything is written), then works as
  // open type 4 at position 0 (see CreateReplacement, which notes it in
  // `files`). `model`, when given, lends its attributes in place of `replaces`.
  [[nodiscard]] bool OpenReplacement(Replacements& files, const std::string& name, std::int32_t recordSize,
                                     const std::string& replaces, const std::string& model = {});
  // The name of the file in hand (for a replacement, where it was created).
  [[nodiscard]] const std::string& Path() const { return file_.Path(); }

  // For a replacement: writes out what is still buffered, gives the file the
  // attributes of `target` (the file it is to replace; none when empty), then
  // flushes it to the disk, so that the one flush covers its owner, mode and
  // attributes too, and closes it. kFileOk, or the code of the first step that
  // failed (a read or write that failed since Open included); the file is
  // closed either way.
  [[nodiscard]] FileResult FinishReplacement(const std::string& target);

  // Writes out what is still buffered and closes the file. True when every read
  // and write since Open succeeded, the last flush and the close included.
  // Closing a closed object returns true and does nothing.
  [[nodiscard]] bool Close();

  // Delivers up to `count` bytes at the current position: all of them when they
  // exist, never more than the buffer size, fewer at the end of the file.
  void ReadBlock(void* destination, std::int32_t count, std::int32_t& got);
  // True when a whole record was delivered.
  [[nodiscard]] bool ReadRecord(void* destination);

  // Puts `count` bytes at the current position. Counts larger than the buffer
  // are taken in buffer-sized pieces. False once a write of the buffer to the
  // file has failed (the stream is then broken) or when the object is closed.
  bool WriteBlock(const void* source, std::int32_t count);
  bool WriteRecord(const void* source);

  // True when the position is past all data known to exist and the last refill
  // reached the end of the file (or failed). A closed object is at its end.
  [[nodiscard]] bool AtEof() const;

  // A read or write of the file failed since the last Open.
  [[nodiscard]] bool Failed() const { return failed_; }
  // What the failed call answered: after an Open that returned false, the
  // open's; once Failed(), that of the first read, write, seek or close that
  // failed. kFileOk when nothing failed.
  [[nodiscard]] const FileResult& Failure() const { return failure_; }
  [[nodiscard]] bool IsOpen() const { return isOpen_; }
  [[nodiscard]] bool WasCreated() const { return wasCreated_; }
  [[nodiscard]] std::int32_t RecordSize() const { return recordSize_; }
  [[nodiscard]] std::int32_t BufferSize() const { return bufferSize_; }
  // The current byte offset in the file.
  [[nodiscard]] std::int64_t Position() const { return bufferStart_ + bufferPos_; }

 private:
  [[nodiscard]] bool Start(std::int64_t startPosition);
  // Loads the buffer from the file's current position.
  void Refill();
  // Writes the buffered bytes back at their place.
  void Flush();
  // Moves the file's own position to `offset`, without a call when it is
  // known to be there already.
  [[nodiscard]] FileResult SeekTo(std::int64_t offset);
  // A read, write, seek or close that failed: the stream is failed, and the
  // first such failure is the one it names.
  void Fail(const FileResult& code);
  void WritePiece(const Byte* source, std::int32_t count);

  std::int32_t recordSize_ = 1;
  std::int32_t bufferSize_;
  std::unique_ptr<Byte[]> buffer_;
  std::int32_t bufferCount_ = 0;   // valid bytes in buffer_
  std::int64_t bufferStart_ = 0;   // file offset of buffer_[0]
  std::int64_t dataEnd_ = 0;       // file offset just past the data known to exist
  std::int32_t bufferPos_ = 0;     // current position, as an index into buffer_
  std::int64_t filePos_ = -1;      // the file's own position, when known (-1: ask the file)
  std::int64_t fileSize_ = 0;      // the file's size: looked up at Open, then grown by the writes
  RecordFile file_;                // always record size 1: positions are byte offsets
  bool endReached_ = false;        // the last refill reached the end of the file
  bool dirty_ = false;             // buffer_ holds bytes not yet in the file
  bool isOpen_ = false;
  bool wasCreated_ = false;
  bool failed_ = false;
  FileResult failure_;
};

}  // namespace korvel
