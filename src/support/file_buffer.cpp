#include "support/file_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "support/file_ops.h"

namespace korvel {
namespace {

// The buffers of the last streams closed on this thread, kept for the next
// ones of the same size: a stage that moves thousands of files through a
// buffer or two each takes a few for them all, instead of new ones a file,
// which the heap would leave scattered between the small things made in
// between.
struct Spare {
  std::unique_ptr<Byte[]> bytes;
  std::int32_t size = 0;
};
thread_local Spare spares[4];

std::unique_ptr<Byte[]> TakeBuffer(std::int32_t size) {
  for (Spare& spare : spares) {
    if (spare.bytes && spare.size == size) return std::move(spare.bytes);
  }
  return std::unique_ptr<Byte[]>(new (std::nothrow) Byte[static_cast<std::size_t>(size)]);
}

void GiveBack(std::unique_ptr<Byte[]>& buffer, std::int32_t size) {
  if (!buffer) return;
  Spare* into = &spares[0];
  for (Spare& spare : spares) {
    if (!spare.bytes) {
      into = &spare;
      break;
    }
  }
  into->bytes = std::move(buffer);
  into->size = size;
}

}  // namespace

TFileBuffer::TFileBuffer(std::int32_t bufferSize) : bufferSize_(bufferSize) {}

TFileBuffer::~TFileBuffer() {
  // The result is lost here, so a caller that must know of a failed last flush calls Close itself.
  if (isOpen_) (void)Close();
}

bool TFileBuffer::Open(const std::string& name, std::int32_t recordSize, std::uint8_t openType,
                       std::uint8_t openMode, std::int64_t startPosition) {
  if (isOpen_) (void)Close();
  recordSize_ = recordSize;
  wasCreated_ = false;
  failed_ = false;
  failure_ = {};
  if (recordSize < 1 || bufferSize_ < 1 || openType < kBufferOpenExisting || openType > kBufferCreate) {
    LastFileError = kFileInvalid;
    failure_ = kFileInvalid;
    return false;
  }
  file_.SetPath(name);
  switch (openType) {
    case kBufferOpenExisting:
      if (!OpenExistingRetry(file_, 1, openMode, &failure_)) return false;
      break;
    case kBufferOpenOrCreate:
    case kBufferAppend:
      if (!OpenExistingRetry(file_, 1, openMode, &failure_)) {
        // A name that exists but cannot be opened is never replaced by a new file.
        if (DataFileExists(file_.Path())) return false;
        if (!CreateFileRetry(file_, 1, openMode, &failure_)) return false;
        wasCreated_ = true;
      }
      break;
    default:
      if (!CreateFileRetry(file_, 1, openMode, &failure_)) return false;
      wasCreated_ = true;
      break;
  }
  filePos_ = 0;  // a file just opened or created stands at its start
  if (openType == kBufferAppend) {
    const std::int64_t size = file_.SizeAtOpen();
    filePos_ = -1;
    if (SeekRetry(file_, static_cast<std::int32_t>(size))) {
      filePos_ = static_cast<std::int32_t>(size);
    }
  }
  return Start(startPosition);
}

bool TFileBuffer::OpenReplacement(Replacements& files, const std::string& name, std::int32_t recordSize,
                                  const std::string& replaces, const std::string& model) {
  if (isOpen_) (void)Close();
  recordSize_ = recordSize;
  wasCreated_ = false;
  failed_ = false;
  failure_ = {};
  if (recordSize < 1 || bufferSize_ < 1) {
    LastFileError = kFileInvalid;
    failure_ = kFileInvalid;
    return false;
  }
  failure_ = CreateReplacement(files, file_, name, 1, replaces, model);
  LastFileError = failure_;
  if (failure_ != kFileOk) return false;
  wasCreated_ = true;
  filePos_ = 0;
  return Start(0);
}

bool TFileBuffer::Start(std::int64_t startPosition) {
  if (startPosition != 0) {
    const std::int32_t at = static_cast<std::int32_t>(static_cast<std::uint32_t>(startPosition));
    if (!SeekRetry(file_, at, &failure_)) {
      file_.Close();
      return false;
    }
    filePos_ = at;
  }
  // The size is the one the open found; from here on only this stream
  // changes it.
  fileSize_ = file_.SizeAtOpen();
  if (!buffer_) buffer_ = TakeBuffer(bufferSize_);
  if (!buffer_) {
    file_.Close();
    LastFileError = kFileNoMemory;
    failure_ = kFileNoMemory;
    return false;
  }
  if (wasCreated_ && fileSize_ == 0) {
    // A file this stream just created holds nothing to load.
    bufferCount_ = 0;
    bufferStart_ = filePos_;
    dataEnd_ = filePos_;
    bufferPos_ = 0;
    endReached_ = true;
  } else {
    Refill();
  }
  dirty_ = false;
  isOpen_ = true;
  return true;
}

FileResult TFileBuffer::SeekTo(std::int64_t offset) {
  if (filePos_ == offset) return kFileOk;
  filePos_ = -1;
  if (const FileResult code = file_.SeekBytes(offset); code != kFileOk) return code;
  filePos_ = offset;
  return kFileOk;
}

void TFileBuffer::Fail(const FileResult& code) {
  if (!failed_) failure_ = code;
  failed_ = true;
}

void TFileBuffer::Refill() {
  std::int64_t at = filePos_;
  std::size_t got = 0;
  FileResult code;
  if (at < 0) code = file_.PositionBytes(at);
  // A file open for writing only has nothing to load.
  if (code == kFileOk && file_.GetState() != RecordFile::State::Writing) {
    code = file_.ReadBytes(buffer_.get(), static_cast<std::size_t>(bufferSize_), got);
  }
  const bool ok = code == kFileOk;
  filePos_ = ok ? at + static_cast<std::int64_t>(got) : -1;
  bufferCount_ = static_cast<std::int32_t>(got);
  bufferStart_ = at;
  dataEnd_ = at + bufferCount_;
  bufferPos_ = 0;
  // A refill that failed counts as the end of the file: the bytes it did get
  // are still delivered, and nothing after them is ever asked for again. A
  // read short of the buffer reached the end as well.
  endReached_ = !ok || at + bufferCount_ >= fileSize_ ||
                (file_.GetState() != RecordFile::State::Writing && got < static_cast<std::size_t>(bufferSize_));
  if (!ok) Fail(code);
}

void TFileBuffer::Flush() {
  dirty_ = false;
  if (const FileResult sought = SeekTo(bufferStart_); sought != kFileOk) {
    Fail(sought);
    return;
  }
  std::size_t put = 0;
  const std::size_t count = static_cast<std::size_t>(bufferCount_);
  FileResult code = file_.WriteBytes(buffer_.get(), count, put);
  if (code == kFileOk && put != count) code = kFileWriteFailed;
  const bool wrote = code == kFileOk;
  filePos_ = wrote ? bufferStart_ + static_cast<std::int64_t>(put) : -1;
  if (wrote) fileSize_ = std::max(fileSize_, filePos_);
  if (!wrote) Fail(code);
}

FileResult TFileBuffer::FinishReplacement(const std::string& target) {
  if (!isOpen_) return kFileNotOpen;
  if (dirty_) Flush();
  FileResult code = failed_ ? FileResult(kFileWriteFailed) : FileResult(kFileOk);
  if (code == kFileOk && !target.empty()) code = file_.MatchAttributesOf(target);
  if (code == kFileOk) code = file_.Sync();
  const bool closed = Close();
  if (code == kFileOk && !closed) code = kFileWriteFailed;
  LastFileError = code;
  return code;
}

bool TFileBuffer::Close() {
  if (!isOpen_) return true;
  if (dirty_) Flush();
  if (const FileResult closed = file_.Close(); closed != kFileOk) Fail(closed);
  filePos_ = -1;
  GiveBack(buffer_, bufferSize_);
  isOpen_ = false;
  return !failed_;
}

void TFileBuffer::ReadBlock(void* destination, std::int32_t count, std::int32_t& got) {
  got = 0;
  if (!isOpen_ || count <= 0) return;
  std::int64_t n = count;
  if (bufferPos_ + n > bufferCount_) {
    if (dirty_) Flush();
    if (!endReached_) {
      n = std::min<std::int64_t>(n, bufferSize_);
      if (const FileResult sought = SeekTo(bufferStart_ + bufferPos_); sought == kFileOk) {
        Refill();
      } else {
        Fail(sought);
        endReached_ = true;
      }
    }
    n = std::min<std::int64_t>(n, bufferCount_ - bufferPos_);
    if (n < 0) n = 0;
  }
  std::memcpy(destination, buffer_.get() + bufferPos_, static_cast<std::size_t>(n));
  bufferPos_ += static_cast<std::int32_t>(n);
  got = static_cast<std::int32_t>(n);
}

// A short last record is still copied and passed over: in a 10-byte file with records of 4, the
// third call copies 2 bytes and returns false.
bool TFileBuffer::ReadRecord(void* destination) {
  std::int32_t got = 0;
  ReadBlock(destination, recordSize_, got);
  return got == recordSize_;
}

void TFileBuffer::WritePiece(const Byte* source, std::int32_t count) {
  if (static_cast<std::int64_t>(bufferPos_) + count > bufferSize_) {
    // Fill the buffer, write it out, and start a new buffer behind it that holds
    // only the rest of these bytes; the file's following bytes are not loaded.
    const std::int32_t room = bufferSize_ - bufferPos_;
    if (room > 0) std::memcpy(buffer_.get() + bufferPos_, source, static_cast<std::size_t>(room));
    bufferCount_ = bufferSize_;
    Flush();
    const std::int32_t rest = count - room;
    std::memcpy(buffer_.get(), source + room, static_cast<std::size_t>(rest));
    bufferStart_ += bufferSize_;
    bufferPos_ = rest;
    bufferCount_ = rest;
    dataEnd_ = bufferStart_ + rest;
    endReached_ = failed_ || bufferStart_ >= fileSize_;
  } else {
    std::memcpy(buffer_.get() + bufferPos_, source, static_cast<std::size_t>(count));
    bufferPos_ += count;
  }
  if (bufferStart_ + bufferPos_ > dataEnd_) dataEnd_ = bufferStart_ + bufferPos_;
  if (bufferPos_ > bufferCount_) bufferCount_ = bufferPos_;
  dirty_ = true;
}

// True means the bytes were taken into the buffer, not that they are in the file.
bool TFileBuffer::WriteBlock(const void* source, std::int32_t count) {
  if (!isOpen_ || failed_) return false;
  const Byte* from = static_cast<const Byte*>(source);
  while (count > 0 && !failed_) {
    const std::int32_t piece = std::min(count, bufferSize_);
    WritePiece(from, piece);
    from += piece;
    count -= piece;
  }
  return !failed_;
}

bool TFileBuffer::WriteRecord(const void* source) { return WriteBlock(source, recordSize_); }

bool TFileBuffer::AtEof() const {
  if (!isOpen_) return true;
  return bufferStart_ + bufferPos_ >= dataEnd_ && endReached_;
}

}  // namespace korvel
