/*
 * Looks up what names lead to, makes private directories, hard links and flushed copies, and reads
 * back contents, digests and extended attributes. The directory checks and ReadSteadyFile build on
 * FactsOf, which looks at the name itself and not through a link. Where a descriptor has to be
 * closed after a failure, errno is turned into a result code first, since the close may change it.
 * DigestWorker holds the only state shared between threads: Hand queues bytes, its thread hashes
 * them outside the lock, and Take waits for a digest and removes it.
 */
#include "support/keep_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hash/sha512.h"
#include "support/held_dirs.h"
#include "support/record_file.h"
#include "support/strings.h"
#include "support/sys.h"

namespace korvel {

// An empty path and a missing name both answer with `exists` false and `error` 0, so a caller that
// must tell them apart has to check the path itself.
NodeFacts FactsOf(const std::string& path) {
  NodeFacts facts;
  struct stat st {};
  if (path.empty()) return facts;
  if (LstatName(path, &st) != 0) {
    if (errno != ENOENT) facts.error = MapErrno(errno);
    return facts;
  }
  facts.exists = true;
  facts.regular = S_ISREG(st.st_mode);
  facts.directory = S_ISDIR(st.st_mode);
  facts.link = S_ISLNK(st.st_mode);
  IdentityFromStat(path, st, facts.identity);
  // The mask 07777 keeps the setuid, setgid and sticky bits beside the nine access bits;
  // OnlyThisAccountOrRootCanChange needs the sticky one.
  facts.mode = st.st_mode & 07777;
  facts.uid = st.st_uid;
  facts.gid = st.st_gid;
  return facts;
}

FileResult MakePrivateDirectory(const std::string& path) {
  if (path.empty()) return kFileNoPath;
  // mkdir never follows a link at the name: a planted link is "already there".
  const Located at = Locate(path);
  if (at.error != 0) return MapErrno(at.error);
  if (Sys().mkdirat(at.dir, at.name.c_str(), 0700) != 0) return MapErrno(errno);
  // The new directory is looked at again by name, so its owner and mode are confirmed before a
  // caller relies on them. On a failure here or in the sync below, the directory stays where it
  // is.
  if (!IsPrivateDirectory(path)) return kFileAccessDenied;
  return SyncDirectoryOf(path);
}

bool IsPrivateDirectory(const std::string& path) {
  const NodeFacts facts = FactsOf(path);
  // The mask 077 covers every right of group and others: 0700 leaves 0 and passes, 0750 leaves 050
  // and does not. A missing name has `directory` false and fails too.
  return facts.directory && facts.uid == ::geteuid() && (facts.mode & 077) == 0;
}

// Names in `allowed` need not be present, so an empty directory also answers `only` true.
FileResult HoldsOnly(const std::string& dir, const std::vector<std::string>& allowed, bool& only) {
  only = false;
  const int fd = OpenName(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return MapErrno(errno);
  // From here the stream owns the descriptor and closedir closes it; only when fdopendir fails
  // must it be closed by hand.
  DIR* d = Sys().fdopendir(fd);
  if (d == nullptr) {
    const FileResult failed = MapErrno(errno);
    (void)Sys().close(fd);
    return failed;
  }
  // A listing that fails part way holds names no one has seen: not "only".
  only = true;
  FileResult listed = kFileOk;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    const struct dirent* e = Sys().readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        only = false;
        listed = MapErrno(errno);
      }
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // The loop goes on after a foreign name, so a listing that fails later is still reported with
    // its code.
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) only = false;
  }
  (void)Sys().closedir(d);
  return listed;
}

// Walks upwards one name at a time: for "/a/b" it checks "/a" with the name "/a/b", then "/" with
// the name "/a". A link among the parents is not a directory to FactsOf and gives false, so the
// path should have its directory part resolved first.
bool OnlyThisAccountOrRootCanChange(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  const uid_t me = ::geteuid();
  const auto ours = [me](uid_t uid) { return uid == 0 || uid == me; };
  std::string below = path;
  while (below.size() > 1) {
    const std::size_t slash = below.rfind('/');
    const std::string above = slash == 0 ? std::string("/") : below.substr(0, slash);
    const NodeFacts dir = FactsOf(above);
    const NodeFacts name = FactsOf(below);
    if (!dir.directory || !ours(dir.uid)) return false;
    const bool othersWrite = (dir.mode & 022) != 0;
    const bool sticky = (dir.mode & 01000) != 0;
    // A directory of mode 01777 passes only when the name below exists and belongs to root or this
    // user: a missing name could be created there by anyone, and the sticky bit does not prevent
    // that.
    if (othersWrite && !(sticky && name.exists && ours(name.uid))) return false;
    below = above;
  }
  return true;
}

FileResult LinkFile(const std::string& existing, const std::string& keptName) {
  const Located from = Locate(existing);
  const Located to = Locate(keptName);
  if (from.error != 0 || to.error != 0) return MapErrno(from.error != 0 ? from.error : to.error);
  if (Sys().linkat(from.dir, from.name.c_str(), to.dir, to.name.c_str(), 0) != 0) {
    // EXDEV is passed on unmapped so that a caller can recognise it, for instance to make a copy
    // instead of a link.
    return errno == EXDEV ? EXDEV : MapErrno(errno);
  }
  return kFileOk;
}

namespace {

// The mount `path` lies on; 0 when the system does not say.
std::uint64_t MountOf(const std::string& path) {
  const Located at = Locate(path);
  if (at.error != 0) return 0;
  struct statx st {};
  if (Sys().statx(at.dir, at.name.c_str(), 0, STATX_MNT_ID, &st) != 0 || (st.stx_mask & STATX_MNT_ID) == 0) return 0;
  return st.stx_mnt_id;
}

}  // namespace

bool SameFileSystem(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (StatName(a, &sa) != 0 || StatName(b, &sb) != 0 || sa.st_dev != sb.st_dev) return false;
  // A bind mount of the same file system is another mount: links fail there.
  const std::uint64_t ma = MountOf(a), mb = MountOf(b);
  // An unknown mount (0) counts as a match, so where the system gives no mount number the device
  // numbers alone decide. True is then no promise that a link will succeed.
  return ma == 0 || mb == 0 || ma == mb;
}

FileResult CopyFlushed(const std::string& source, const std::string& target) {
  RecordFile in(source);
  in.SetNoFollow(true);
  FileResult code = in.OpenExisting(1, kModeRead);
  if (code != kFileOk) return code;
  RecordFile out(target);
  code = out.Create(1, 0600);
  // Returns without erasing: when the creation fails, whatever stands at the target was not
  // written by this call.
  if (code != kFileOk) return code;
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    std::size_t got = 0;
    code = in.ReadBytes(buffer.data(), buffer.size(), got);
    if (code != kFileOk || got == 0) break;
    std::size_t put = 0;
    code = out.WriteBytes(buffer.data(), got, put);
    if (code == kFileOk && put != got) code = kFileWriteFailed;
    if (code != kFileOk) break;
  }
  if (code == kFileOk) code = out.Sync();
  const int closed = out.Close();
  // An error reported only at the close still fails the copy, but it does not replace an earlier
  // code. After any failure past the creation the partial target is erased.
  if (code == kFileOk) code = closed;
  if (code != kFileOk) (void)EraseFile(target);
  return code;
}

namespace {

// A SHA-512 digest in hexadecimal, as the manifest records it.
std::string HexOf(const std::uint8_t (&digest)[64]) {
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

// `hex` is written only on success; after a failure it still holds what the caller had in it.
FileResult HashOfFile(const std::string& path, std::string& hex) {
  RecordFile file(path);
  file.SetNoFollow(true);
  FileResult code = file.OpenExisting(1, kModeRead);
  if (code != kFileOk) return code;
  HashContext ctx;
  Sha512Init(ctx);
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    std::size_t got = 0;
    code = file.ReadBytes(buffer.data(), buffer.size(), got);
    if (code != kFileOk || got == 0) break;
    Sha512Update(ctx, buffer.data(), static_cast<std::int32_t>(got));
  }
  file.Close();
  if (code != kFileOk) return code;
  std::uint8_t digest[64];
  Sha512Final(ctx, digest);
  hex = HexOf(digest);
  return kFileOk;
}

// `facts` is filled even when the answer is false, while `bytes` is then empty. An empty file is a
// success with no bytes. The size is held against `limit` before the buffer is made, so a huge
// file costs no memory.
bool ReadSteadyFile(const std::string& path, std::size_t limit, NodeFacts& facts, std::vector<unsigned char>& bytes) {
  bytes.clear();
  facts = FactsOf(path);
  if (facts.error != kFileOk || !facts.regular || facts.identity.size < 0 ||
      static_cast<std::uint64_t>(facts.identity.size) > limit) {
    return false;
  }
  RecordFile file(path);
  file.SetNoFollow(true);
  if (file.OpenExisting(1, kModeRead) != kFileOk) return false;
  // One byte more than the size: a file that grew is seen to have.
  bytes.resize(static_cast<std::size_t>(facts.identity.size) + 1);
  std::size_t have = 0;
  FileResult code = kFileOk;
  while (have < bytes.size()) {
    std::size_t got = 0;
    code = file.ReadBytes(bytes.data() + have, bytes.size() - have, got);
    if (code != kFileOk || got == 0) break;
    have += got;
  }
  file.Close();
  bytes.resize(have);
  // With a size of 10 the buffer has 11 bytes: a file that grew yields 11 and one cut short yields
  // fewer, and both fail. The second look at the name catches a file replaced or changed at the
  // same size.
  if (code != kFileOk || have != static_cast<std::size_t>(facts.identity.size) ||
      !SameFile(FactsOf(path).identity, facts.identity)) {
    bytes.clear();
    return false;
  }
  return true;
}

namespace {

// Sha512Update is given its length as a 32-bit signed number, so the bytes go in pieces of at most
// 1 GiB: 2.5 GiB is hashed as 1, 1 and 0.5 GiB, with the same digest as in one piece.
std::string DigestOf(const std::vector<unsigned char>& bytes) {
  HashContext ctx;
  Sha512Init(ctx);
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    Sha512Update(ctx, bytes.data() + at, static_cast<std::int32_t>(std::min(kPiece, bytes.size() - at)));
  }
  std::uint8_t digest[64];
  Sha512Final(ctx, digest);
  return HexOf(digest);
}

}  // namespace

// State shared by the caller and the thread. `lock` guards everything but `running` and `thread`,
// which the constructor sets and the thread's loop never reads. A job moves from `waiting` to the
// busy fields and then to `done`, unless it is dropped on the way.
struct DigestWorker::Shared {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::pair<std::uint64_t, std::vector<unsigned char>>> waiting;
  std::map<std::uint64_t, std::string> done;
  bool busy = false;  // a job taken from `waiting` is being hashed
  std::uint64_t busyJob = 0;
  std::size_t busyBytes = 0;
  std::uint64_t dropBelow = 0;
  bool stop = false;
  bool running = false;
  pthread_t thread{};

  static void* Run(void* self) {
    static_cast<Shared*>(self)->Loop();
    return nullptr;
  }
  void Loop() {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      changed.wait(held, [this] { return stop || !waiting.empty(); });
      // Checked before the queue, so jobs still waiting at a stop are abandoned; one already being
      // hashed is finished first.
      if (stop) return;
      auto [job, bytes] = std::move(waiting.front());
      waiting.pop_front();
      busy = true;
      busyJob = job;
      busyBytes = bytes.size();
      // Hashing runs without the lock, so Hand, DropBelow and Pending are not held up by a large
      // job.
      held.unlock();
      std::string hex = DigestOf(bytes);
      bytes = {};
      held.lock();
      busy = false;
      // A job may be dropped while it is hashed: if DropBelow(6) comes during job 5, the digest is
      // thrown away here instead of staying in `done`.
      if (job >= dropBelow) done[job] = std::move(hex);
      // The thread and Take wait on the same condition, so all are woken; waking just one could
      // reach a waiter whose own condition is still false.
      changed.notify_all();
    }
  }
};

DigestWorker::DigestWorker() : shared_(new Shared) {
  // Without a thread of its own the digests are taken as the bytes are handed.
  shared_->running = ::pthread_create(&shared_->thread, nullptr, &Shared::Run, shared_) == 0;
}

// `stop` is set under the lock, so the thread cannot miss it between its test and its sleep. The
// join must come before the delete because the thread uses Shared until it returns.
DigestWorker::~DigestWorker() {
  if (shared_->running) {
    {
      const std::lock_guard<std::mutex> held(shared_->lock);
      shared_->stop = true;
    }
    shared_->changed.notify_all();
    (void)::pthread_join(shared_->thread, nullptr);
  }
  delete shared_;
}

// Jobs should be handed in ascending order of number, since DropBelow clears the queue from its
// front and stops at the first job it keeps.
void DigestWorker::Hand(std::uint64_t job, std::vector<unsigned char> bytes) {
  if (!shared_->running) {
    std::string hex = DigestOf(bytes);
    const std::lock_guard<std::mutex> held(shared_->lock);
    if (job >= shared_->dropBelow) shared_->done[job] = std::move(hex);
    return;
  }
  {
    const std::lock_guard<std::mutex> held(shared_->lock);
    if (job < shared_->dropBelow) return;
    shared_->waiting.emplace_back(job, std::move(bytes));
  }
  shared_->changed.notify_all();
}

bool DigestWorker::Take(std::uint64_t job, std::string& hex) {
  std::unique_lock<std::mutex> held(shared_->lock);
  // A job is still to come while it is queued or being hashed. Once it is neither, its digest is
  // in `done` or will not appear, so Take does not wait for a number that was never handed.
  const auto waitingFor = [&] {
    if (shared_->busy && shared_->busyJob == job) return true;
    for (const auto& [id, bytes] : shared_->waiting) {
      if (id == job) return true;
    }
    return false;
  };
  shared_->changed.wait(held, [&] { return !waitingFor(); });
  const auto at = shared_->done.find(job);
  if (at == shared_->done.end()) return false;
  hex = std::move(at->second);
  shared_->done.erase(at);
  return true;
}

void DigestWorker::DropBelow(std::uint64_t job) {
  const std::lock_guard<std::mutex> held(shared_->lock);
  // The bound only rises: DropBelow(3) after DropBelow(8) leaves it at 8, and Hand goes on
  // ignoring jobs below 8.
  shared_->dropBelow = std::max(shared_->dropBelow, job);
  while (!shared_->waiting.empty() && shared_->waiting.front().first < job) shared_->waiting.pop_front();
  shared_->done.erase(shared_->done.begin(), shared_->done.lower_bound(job));
}

std::size_t DigestWorker::Pending() const {
  const std::lock_guard<std::mutex> held(shared_->lock);
  // The job being hashed has left the queue but its bytes still count, so a caller that limits the
  // memory in use sees them.
  std::size_t bytes = shared_->busy ? shared_->busyBytes : 0;
  for (const auto& [id, piece] : shared_->waiting) bytes += piece.size();
  return bytes;
}

// A file system without extended attributes gives success and an empty list. After a failure part
// way, `attributes` may hold the ones read so far, unsorted.
FileResult ReadXattrs(const std::string& file, Xattrs& attributes) {
  attributes.clear();
  const std::string path = AttributeName(file);
  std::vector<char> names;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = Sys().listxattr(path.c_str(), nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? kFileOk : MapErrno(errno);
    if (size == 0) return kFileOk;
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = Sys().listxattr(path.c_str(), names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    // ERANGE means the list grew between the two calls, so its size is asked for again.
    if (errno != ERANGE) return MapErrno(errno);
    names.clear();
  }
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.data() + at);
    // The names come one after another, each ended by a zero byte: for "user.a" and "user.b" `at`
    // goes 0, 7, 14.
    at += name.size() + 1;
    if (name.empty()) continue;
    const ssize_t size = Sys().getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) {
      // The attribute was removed after the names were listed, so it is passed over as if it had
      // never been there.
      if (errno == ENODATA) continue;
      return MapErrno(errno);
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = Sys().getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0) return MapErrno(errno);
    value.resize(static_cast<std::size_t>(got));
    attributes.emplace_back(name, value);
  }
  // The order in which the system lists names is not fixed; sorted, two lists can be compared
  // directly.
  std::sort(attributes.begin(), attributes.end());
  return kFileOk;
}

// All changes go through one descriptor, so they reach the same file even if the name is replaced
// meanwhile. A failure part way leaves the earlier changes in place. Attributes the file already
// has and `attributes` does not name are kept.
FileResult ApplyFacts(const std::string& path, unsigned mode, uid_t uid, gid_t gid, const Xattrs& attributes,
               std::int64_t mtimeNs) {
  const int fd = OpenName(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return MapErrno(errno);
  auto fail = [fd](int code) {
    (void)Sys().close(fd);
    return code;
  };
  struct stat st {};
  if (Sys().fstat(fd, &st) != 0) return fail(MapErrno(errno));
  if (!S_ISREG(st.st_mode)) return fail(kFileNotRegular);
  if (::geteuid() == 0) {
    if (Sys().fchown(fd, uid, gid) != 0) return fail(MapErrno(errno));
  } else if (st.st_gid != gid && Sys().fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
    // Another account keeps the owner the system gave it, but takes back any
    // group it is in; a group it is not in is a failure, never a file left
    // with another group than the original's.
    return fail(MapErrno(errno));
  }
  // Comes after the change of owner, because chown can clear the setuid and setgid bits. The
  // attributes follow it for the same reason: a chown also drops file capabilities, which are
  // stored as one.
  if (Sys().fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(MapErrno(errno));
  for (const auto& [name, value] : attributes) {
    if (Sys().fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return fail(MapErrno(errno));
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is; only the modification time is set. 1500000000 ns becomes 1 s
  // and 500000000 ns.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(mtimeNs / 1000000000LL);
  times[1].tv_nsec = static_cast<long>(mtimeNs % 1000000000LL);
  if (Sys().futimens(fd, times) != 0) return fail(MapErrno(errno));
  if (Sys().fsync(fd) != 0) return fail(MapErrno(errno));
  // Does not go through `fail`, which would close the descriptor a second time.
  if (Sys().close(fd) != 0) return MapErrno(errno);
  return kFileOk;
}

// A directory name that does not fit in 4096 bytes with its ending zero is a failure as well.
// `failure` is written only then, so the caller should set it beforehand.
std::string WorkingDirectory(FileResult* failure) {
  std::vector<char> buffer(4096);
  if (Sys().getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (failure != nullptr) *failure = MapErrno(errno);
    return {};
  }
  return buffer.data();
}

// The last name need not exist. "x" is taken below the working directory, and "/" alone gives an
// empty result because no last name is left.
std::string AbsolutePath(const std::string& given) {
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return {};
  // The directory part with its links and dots resolved; the last name as it stands.
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char* resolved = Sys().realpath(parent.c_str(), nullptr);
  if (resolved == nullptr) return {};
  const std::string directory = resolved;
  std::free(resolved);
  // The root is turned into an empty string first, so "/x" gives "/x" and not "//x".
  return (directory == "/" ? std::string() : directory) + "/" + name;
}

std::int64_t FreeBytesAt(const std::string& path) {
  struct statvfs vfs {};
  if (Sys().statvfs(path.empty() ? "." : path.c_str(), &vfs) != 0) return -1;
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize: 1000 blocks of 4096 give 4096000 bytes.
  return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

}  // namespace korvel
