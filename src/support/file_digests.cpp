#include "support/file_digests.h"

#include <sys/stat.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>

#include "hash/sha512.h"
#include "support/file_ops.h"
#include "support/strings.h"

namespace korvel::digests {
namespace {

// Bytes gathered before they are handed to a thread, and the most handed to
// one thread and not yet hashed (the run waits beyond that, so memory stays
// bounded). A stream goes to one of a few threads by its number, so that
// the files of a run are hashed side by side, each in its own order: one
// thread alone would hash more slowly than a run in memory reads and writes.
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kMostQueued = 1024 * 1024;
constexpr unsigned kMostHashers = 2;

struct Stream {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  bool created = false;
  bool whole = false;
  std::int64_t bytes = 0;
  // A read of a file already hashed whole, as it stood then: that stream's
  // digest is this one's, and the bytes are not hashed again.
  std::size_t sameAs = static_cast<std::size_t>(-1);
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
    if (queued_ >= kMostQueued) {
      waitingForRoom_ = true;
      room_.wait(lock, [this] { return queued_ < kMostQueued; });
      waitingForRoom_ = false;
    }
    queued_ += bytes.size();
    // The thread is woken only when it waits for work: a busy one takes the
    // next piece as it finishes the last.
    const bool waiting = jobs_.empty() && !busy_;
    jobs_.push_back({stream, std::move(bytes), end, keep});
    lock.unlock();
    if (waiting) work_.notify_one();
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
    if (it == results_.end()) return {};
    return Hex(std::string_view(reinterpret_cast<const char*>(it->second.data()), it->second.size()));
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
      std::array<std::uint8_t, kSha512DigestSize> digest{};
      const bool finished = job.end;
      if (job.end) {
        Sha512Final(it->second, digest.data());
        contexts_.erase(it);
      }
      lock.lock();
      if (finished && job.keep) results_[job.stream] = digest;
      queued_ -= job.bytes.size();
      busy_ = false;
      if (waitingForRoom_) room_.notify_all();
      if (jobs_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, room_, idle_;
  std::deque<Job> jobs_;
  std::size_t queued_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  bool waitingForRoom_ = false;
  std::map<std::uint64_t, HashContext> contexts_;  // the thread's own
  // Digests kept as their bytes, written out in hexadecimal only when asked for.
  std::map<std::uint64_t, std::array<std::uint8_t, kSha512DigestSize>> results_;
  std::thread thread_;
};

// A file as it stood when it was read whole.
using Key = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>;

struct State {
  bool on = false;
  bool (*readFor)(const std::string&) = nullptr;
  std::map<Key, std::size_t> wholeReads;
  std::uint64_t generation = 0;  // a tap of an earlier Start is not heard
  std::vector<Stream> streams;   // stream n is streams[n - 1]
  std::vector<Note> notes;
  std::vector<std::unique_ptr<Hasher>> hashers;
  Hasher& HasherOf(std::uint64_t number) { return *hashers[number % hashers.size()]; }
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
  if (S().streams[index].sameAs != static_cast<std::size_t>(-1)) index = S().streams[index].sameAs;
  const Stream& st = S().streams[index];
  Side side;
  if (!st.whole) return side;
  side.sha512 = S().HasherOf(Number(index)).Result(Number(index));
  side.known = !side.sha512.empty();
  side.size = st.bytes;
  return side;
}

}  // namespace

void Start(bool (*readFor)(const std::string& path)) {
  State& s = S();
  Stop();
  s.on = true;
  s.readFor = readFor;
  ++s.generation;
  const unsigned processors = std::thread::hardware_concurrency();
  const unsigned count = processors == 0 ? 1 : processors < kMostHashers ? processors : kMostHashers;
  for (unsigned i = 0; i < count; ++i) s.hashers.push_back(std::make_unique<Hasher>());
}

void Stop() {
  State& s = S();
  s.on = false;
  s.hashers.clear();
  s.streams.clear();
  s.notes.clear();
  s.wholeReads.clear();
}

bool On() { return S().on; }

void Tap::Opened(const std::string& path, const struct stat& st, bool created) {
  Closed();
  if (!On()) return;
  State& s = S();
  if (!created && s.readFor != nullptr && !s.readFor(path)) return;
  if (!created) {
    const auto known = s.wholeReads.find({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                          static_cast<std::int64_t>(st.st_size), MtimeNs(st)});
    if (known != s.wholeReads.end()) {
      Stream same = s.streams[known->second];
      same.path = path;
      same.created = false;
      same.sameAs = known->second;
      s.streams.push_back(std::move(same));
      return;
    }
  }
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
  S().HasherOf(stream_).Hand(stream_, std::move(bytes), end, end && !broken_);
  if (!end) block_.reserve(kBlock);
}

void Tap::Read(const void* data, std::size_t count) { Feed(data, count, read_, written_); }

void Tap::Wrote(const void* data, std::size_t count) { Feed(data, count, written_, read_); }

// A stream is hashed only while its bytes come in order and all one way: a
// seek, or a write into a file being read (or a read of one being written),
// breaks it.
void Tap::Feed(const void* data, std::size_t count, bool& thisWay, bool otherWay) {
  const std::int64_t at = at_;
  at_ += static_cast<std::int64_t>(count);
  if (stream_ == 0 || broken_ || count == 0) return;
  if (otherWay || at != fed_) {
    broken_ = true;
    return;
  }
  thisWay = true;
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
    if (st->whole && !st->created) {
      S().wholeReads[{st->device, st->inode, st->size, st->mtimeNs}] =
          static_cast<std::size_t>((stream_ & ((std::uint64_t{1} << kGenerationShift) - 1)) - 1);
    }
    broken_ = broken_ || !st->whole;
    Hand(true);
  }
  stream_ = 0;
  std::vector<unsigned char>().swap(block_);
}

void NoteFinished(const std::string& path, const FileIdentity& id) {
  State& s = S();
  if (!s.on || !id.exists) return;
  for (std::size_t i = s.streams.size(); i-- > 0;) {
    const Stream& st = s.streams[i];
    if (!st.created || st.path != path) continue;
    if (st.whole && st.device == id.device && st.inode == id.inode && st.bytes == id.size) {
      s.wholeReads[{id.device, id.inode, id.size, id.mtimeNs}] = i;
    }
    return;
  }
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

void DropReplacement(const std::string& target, const std::string& newFile) {
  std::vector<Note>& notes = S().notes;
  for (std::size_t i = notes.size(); i-- > 0;) {
    if (notes[i].target != target || notes[i].newFile != newFile) continue;
    notes.erase(notes.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

std::vector<Replacement> Replacements() {
  State& s = S();
  std::vector<Replacement> out;
  if (!s.on) return out;
  for (const auto& hasher : s.hashers) hasher->Drain();
  for (const Note& n : s.notes) {
    Replacement r{n.target, n.created, {}, {}};
    for (std::size_t i = n.upTo; i-- > 0;) {
      const Stream& st = s.streams[i];
      if (!st.created || st.path != n.newFile) continue;
      r.after = SideOf(i);
      break;
    }
    const auto known = n.byIdentity && !n.created
                           ? s.wholeReads.find({n.before.device, n.before.inode, n.before.size, n.before.mtimeNs})
                           : s.wholeReads.end();
    if (known != s.wholeReads.end() && known->second < n.upTo) {
      r.before = SideOf(known->second);
    } else if (!n.created) {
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
