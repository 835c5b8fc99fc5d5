#include "support/keep_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hash/sha512.h"
#include "support/held_dirs.h"
#include "support/record_file.h"
#include "support/sys.h"

namespace korvel {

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
  facts.identity.exists = true;
  facts.identity.device = static_cast<std::uint64_t>(st.st_dev);
  facts.identity.fileSystem = FileSystemOfName(path, st);
  facts.identity.inode = static_cast<std::uint64_t>(st.st_ino);
  facts.identity.size = static_cast<std::int64_t>(st.st_size);
  facts.identity.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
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
  if (!IsPrivateDirectory(path)) return kFileAccessDenied;
  return SyncDirectoryOf(path);
}

bool IsPrivateDirectory(const std::string& path) {
  const NodeFacts facts = FactsOf(path);
  return facts.directory && facts.uid == ::geteuid() && (facts.mode & 077) == 0;
}

FileResult HoldsOnly(const std::string& dir, const std::vector<std::string>& allowed, bool& only) {
  only = false;
  const int fd = OpenName(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return MapErrno(errno);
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
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) only = false;
  }
  (void)Sys().closedir(d);
  return listed;
}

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
  return ma == 0 || mb == 0 || ma == mb;
}

FileResult CopyFlushed(const std::string& source, const std::string& target) {
  RecordFile in(source);
  in.SetNoFollow(true);
  FileResult code = in.OpenExisting(1, kModeRead);
  if (code != kFileOk) return code;
  RecordFile out(target);
  code = out.Create(1, 0600);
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
  if (code == kFileOk) code = closed;
  if (code != kFileOk) (void)EraseFile(target);
  return code;
}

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
  static const char kDigits[] = "0123456789abcdef";
  hex.clear();
  for (std::uint8_t b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return kFileOk;
}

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
    if (errno != ERANGE) return MapErrno(errno);
    names.clear();
  }
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (name.empty()) continue;
    const ssize_t size = Sys().getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) continue;
      return MapErrno(errno);
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = Sys().getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0) return MapErrno(errno);
    value.resize(static_cast<std::size_t>(got));
    attributes.emplace_back(name, value);
  }
  std::sort(attributes.begin(), attributes.end());
  return kFileOk;
}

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
  if (Sys().fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(MapErrno(errno));
  for (const auto& [name, value] : attributes) {
    if (Sys().fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return fail(MapErrno(errno));
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(mtimeNs / 1000000000LL);
  times[1].tv_nsec = static_cast<long>(mtimeNs % 1000000000LL);
  if (Sys().futimens(fd, times) != 0) return fail(MapErrno(errno));
  if (Sys().fsync(fd) != 0) return fail(MapErrno(errno));
  if (Sys().close(fd) != 0) return MapErrno(errno);
  return kFileOk;
}

std::string WorkingDirectory() {
  std::vector<char> buffer(4096);
  if (Sys().getcwd(buffer.data(), buffer.size()) == nullptr) return {};
  return buffer.data();
}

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
  return (directory == "/" ? std::string() : directory) + "/" + name;
}

std::int64_t FreeBytesAt(const std::string& path) {
  struct statvfs vfs {};
  if (Sys().statvfs(path.empty() ? "." : path.c_str(), &vfs) != 0) return -1;
  return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

}  // namespace korvel
