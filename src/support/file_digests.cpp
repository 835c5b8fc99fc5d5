#include "support/file_digests.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "hash/sha512.h"
#include "support/file_ops.h"
#include "support/strings.h"

namespace korvel::digests {
namespace {

// Bytes gathered before they are handed to the thread, and the most handed
// and not yet hashed (the run waits beyond that, so memory stays bounded).
constexpr std::size_t kBlock = 256 * 1024;
constexpr std::size_t kMostQueued = 32 * 1024 * 1024;

struct Stream {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  bool created = false;
  bool whole = false;
  std::int64_t bytes = 0;
};

struct Note {
  std::string target;
  std::string newFile;
  bool created = false;
  bool byIdentity = true;
  FileIdentity before;
  std::string readAs;
  std::uint64_t upTo = 0;  // the streams begun before the replacement
};

// The hashing thread and what it is handed.
class Hasher {
 public:
  Hasher() : thread_([this] { Work(); }) {}
  ~Hasher() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    thread_.join();
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // `end`: the stream's last bytes; `keep`: its digest is wanted.
  void Hand(std::uint64_t stream, std::vector<unsigned char> bytes, bool end, bool keep) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return queued_ < kMostQueued; });
    queued_ += bytes.size();
    jobs_.push_back({stream, std::move(bytes), end, keep});
    lock.unlock();
    work_.notify_one();
  }

  // Waits until everything handed is hashed.
  void Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }

  // The digest of a whole stream, after Drain; empty when there is none.
  [[nodiscard]] std::string Result(std::uint64_t stream) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = results_.find(stream);
    return it == results_.end() ? std::string() : it->second;
  }

 private:
  struct Job {
    std::uint64_t stream;
    std::vector<unsigned char> bytes;
    bool end;
    bool keep;
  };

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lock.unlock();
      auto [it, fresh] = contexts_.try_emplace(job.stream);
      if (fresh) Sha512Init(it->second);
      Sha512Update(it->second, job.bytes.data(), static_cast<std::int32_t>(job.bytes.size()));
      std::string hex;
      if (job.end) {
        std::uint8_t digest[kSha512DigestSize];
        Sha512Final(it->second, digest);
        contexts_.erase(it);
        if (job.keep) hex = Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
      }
      lock.lock();
      if (!hex.empty()) results_[job.stream] = std::move(hex);
      queued_ -= job.bytes.size();
      busy_ = false;
      room_.notify_all();
      if (jobs_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, room_, idle_;
  std::deque<Job> jobs_;
  std::size_t queued_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  std::map<std::uint64_t, HashContext> contexts_;  // the thread's own
  std::map<std::uint64_t, std::string> results_;
  std::thread thread_;
};

struct State {
  bool on = false;
  std::uint64_t generation = 0;  // a tap of an earlier Start is not heard
  std::vector<Stream> streams;   // stream n is streams[n - 1]
  std::vector<Note> notes;
  std::unique_ptr<Hasher> hasher;
};

State& S() {
  static State state;
  return state;
}

std::int64_t MtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Stream numbers carry their Start's generation in the upper bits.
constexpr int kGenerationShift = 40;
std::uint64_t Number(std::size_t index) {
  return (S().generation << kGenerationShift) | static_cast<std::uint64_t>(index + 1);
}
Stream* Find(std::uint64_t number) {
  State& s = S();
  if (!s.on || (number >> kGenerationShift) != s.generation) return nullptr;
  const std::uint64_t index = (number & ((std::uint64_t{1} << kGenerationShift) - 1)) - 1;
  return index < s.streams.size() ? &s.streams[index] : nullptr;
}

Side SideOf(std::size_t index) {
  const Stream& st = S().streams[index];
  Side side;
  if (!st.whole) return side;
  side.sha512 = S().hasher->Result(Number(index));
  side.known = !side.sha512.empty();
  side.size = st.bytes;
  return side;
}

}  // namespace

void Start() {
  State& s = S();
  Stop();
  s.on = true;
  ++s.generation;
  s.hasher = std::make_unique<Hasher>();
}

void Stop() {
  State& s = S();
  s.on = false;
  s.hasher.reset();
  s.streams.clear();
  s.notes.clear();
}

bool On() { return S().on; }

void Tap::Opened(const std::string& path, const struct stat& st, bool created) {
  Closed();
  if (!On()) return;
  State& s = S();
  s.streams.push_back({path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::int64_t>(st.st_size), MtimeNs(st), created});
  stream_ = Number(s.streams.size() - 1);
  fed_ = at_ = 0;
  size_ = st.st_size;
  read_ = written_ = broken_ = false;
  block_.clear();
}

void Tap::Hand(bool end) {
  if (Find(stream_) == nullptr) return;
  std::vector<unsigned char> bytes;
  bytes.swap(block_);
  S().hasher->Hand(stream_, std::move(bytes), end, end && !broken_);
  if (!end) block_.reserve(kBlock);
}

void Tap::Read(const void* data, std::size_t count) {
  const std::int64_t at = at_;
  at_ += static_cast<std::int64_t>(count);
  if (stream_ == 0 || broken_ || count == 0) return;
  if (written_ || at != fed_) {
    broken_ = true;
    return;
  }
  read_ = true;
  const auto* bytes = static_cast<const unsigned char*>(data);
  block_.insert(block_.end(), bytes, bytes + count);
  fed_ += static_cast<std::int64_t>(count);
  if (block_.size() >= kBlock) Hand(false);
}

void Tap::Wrote(const void* data, std::size_t count) {
  const std::int64_t at = at_;
  at_ += static_cast<std::int64_t>(count);
  if (stream_ == 0 || broken_ || count == 0) return;
  if (read_ || at != fed_) {
    broken_ = true;
    return;
  }
  written_ = true;
  const auto* bytes = static_cast<const unsigned char*>(data);
  block_.insert(block_.end(), bytes, bytes + count);
  fed_ += static_cast<std::int64_t>(count);
  if (block_.size() >= kBlock) Hand(false);
}

void Tap::MovedTo(std::int64_t offset) { at_ = offset; }

void Tap::CutTo(std::int64_t size) {
  if (stream_ != 0 && size != fed_) broken_ = true;
}

std::int64_t Tap::Missing() const {
  if (stream_ == 0 || broken_ || written_ || at_ != fed_ || Find(stream_) == nullptr) return 0;
  return size_ > fed_ ? size_ - fed_ : 0;
}

void Tap::Closed() {
  if (stream_ == 0) return;
  if (Stream* st = Find(stream_); st != nullptr) {
    st->whole = !broken_ && (st->created ? !read_ : !written_ && fed_ == size_);
    st->bytes = fed_;
    broken_ = broken_ || !st->whole;
    Hand(true);
  }
  stream_ = 0;
  std::vector<unsigned char>().swap(block_);
}

void NoteReplacement(const std::string& target, const FileIdentity& before, const std::string& newFile) {
  if (!On()) return;
  Note note{target, newFile, !before.exists, true, before, {}, S().streams.size()};
  S().notes.push_back(std::move(note));
}

void NoteReplacementReadAs(const std::string& target, const std::string& readAs, const std::string& newFile) {
  if (!On()) return;
  Note note{target, newFile, false, false, {}, readAs, S().streams.size()};
  S().notes.push_back(std::move(note));
}

std::vector<Replacement> Replacements() {
  State& s = S();
  std::vector<Replacement> out;
  if (!s.on) return out;
  s.hasher->Drain();
  for (const Note& n : s.notes) {
    Replacement r{n.target, n.created, {}, {}};
    for (std::size_t i = n.upTo; i-- > 0;) {
      const Stream& st = s.streams[i];
      if (!st.created || st.path != n.newFile) continue;
      r.after = SideOf(i);
      break;
    }
    if (!n.created) {
      for (std::size_t i = n.upTo; i-- > 0;) {
        const Stream& st = s.streams[i];
        if (st.created) continue;
        if (n.byIdentity) {
          if (st.device != n.before.device || st.inode != n.before.inode || st.size != n.before.size ||
              st.mtimeNs != n.before.mtimeNs || !st.whole) {
            continue;
          }
        } else if (st.path != n.readAs) {
          continue;
        }
        r.before = SideOf(i);
        break;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvel::digests
