#include "driver/ownership.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "driver/config.h"
#include "driver/product.h"
#include "driver/stage_files.h"
#include "support/file_ops.h"
#include "support/strings.h"
#include "support/sys.h"

namespace korvel {
namespace {

// What a walk meets at one name.
struct Met {
  std::string name;          // as the walk reached it: "/srv/bbs/data", "data/users.dat", "."
  std::string directory;     // the directory it lies in, as reached; empty for the start
  struct stat st {};         // its lstat
  struct stat in {};         // that directory's lstat
  bool hasDirectory = false; // false for the start ("/" or ".")
  int err = 0;               // 0: found; ENOENT or ENOTDIR: nothing has the name; else the look failed
};

// Returns false to stop the walk.
using Visitor = std::function<bool(const Met&)>;

// What the walks of one check have found at a directory or link they passed,
// by the name they reached it at: a later walk that reaches the same name
// takes it from here instead of looking again. Only names the visitor let
// through are kept, and the walk passes only names no other account can
// change, so what lies there now is what was found.
struct Looked {
  struct stat st {};
  std::string target;  // a link's
};
using Looks = std::map<std::string, Looked>;

std::deque<std::string> Names(const std::string& path) {
  std::deque<std::string> names;
  std::size_t from = 0;
  while (from <= path.size()) {
    const std::size_t slash = path.find('/', from);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    const std::string name = path.substr(from, end - from);
    if (!name.empty() && name != ".") names.push_back(name);
    from = end + 1;
  }
  return names;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// Walks `path` one name at a time as the system resolves it: from "/" or the
// working directory, into each directory, through each symbolic link (its
// target's names go first; an absolute one starts again at "/"), to the last
// name. `visit` sees the start and every name met, with its lstat. The name
// the path leads to, with no link, "." or ".." left in it; nothing when it
// leads nowhere (a missing name, a file in the middle, a loop of links) or
// the visitor stopped the walk.
// With `looks`, a directory or link found before at the same name is not
// looked at again (see Looks); the visitor still sees it.
std::optional<std::string> Walk(const std::string& path, const Visitor& visit, struct stat* reached = nullptr,
                                Looks* looks = nullptr) {
  struct Dir {
    std::string name;
    struct stat st;
  };
  std::vector<Dir> dirs;  // the directories entered, from the start
  // The lstat of `name`, or what an earlier walk found there.
  const auto look = [&](Met& m) -> const Looked* {
    if (looks != nullptr) {
      if (const auto it = looks->find(m.name); it != looks->end()) {
        m.st = it->second.st;
        return &it->second;
      }
    }
    if (Sys().lstat(m.name.c_str(), &m.st) != 0) m.err = errno;
    return nullptr;
  };
  const auto keep = [&](const Met& m, std::string target) {
    if (looks != nullptr) looks->emplace(m.name, Looked{m.st, std::move(target)});
  };
  const auto start = [&](const std::string& name) {
    Met m;
    m.name = name;
    const bool known = look(m) != nullptr;
    if (!visit(m) || m.err != 0) return false;
    if (!known) keep(m, {});
    dirs.assign(1, Dir{name, m.st});
    return true;
  };
  if (path.empty() || !start(path.front() == '/' ? "/" : ".")) return std::nullopt;
  std::deque<std::string> rest = Names(path);
  int links = 0;
  while (!rest.empty()) {
    const std::string name = rest.front();
    rest.pop_front();
    if (name == ".." && dirs.size() > 1) {
      // Every directory entered is a real one (links were followed), so its
      // parent is the one entered before it.
      dirs.pop_back();
      continue;
    }
    if (name == ".." && dirs.back().name == "/") continue;
    Met m;
    m.name = Join(dirs.back().name, name);
    m.directory = dirs.back().name;
    m.in = dirs.back().st;
    m.hasDirectory = true;
    const Looked* known = look(m);
    if (!visit(m) || m.err != 0) return std::nullopt;
    if (S_ISLNK(m.st.st_mode)) {
      // As many links as the system itself follows in one name.
      if (++links > 40) return std::nullopt;
      std::string to;
      if (known != nullptr) {
        to = known->target;
      } else {
        char target[4096];
        const ssize_t n = Sys().readlink(m.name.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) {
          // A link whose target is unknown cannot be judged.
          m.err = n < 0 ? errno : ENAMETOOLONG;
          (void)visit(m);
          return std::nullopt;
        }
        to.assign(target, static_cast<std::size_t>(n));
        keep(m, to);
      }
      const std::deque<std::string> more = Names(to);
      rest.insert(rest.begin(), more.begin(), more.end());
      if (to.front() == '/' && !start("/")) return std::nullopt;
      continue;
    }
    if (S_ISDIR(m.st.st_mode)) {
      if (known == nullptr) keep(m, {});
      // ".." above the start: its parent becomes the start of what follows.
      if (name == "..") dirs.clear();
      dirs.push_back({m.name, m.st});
      continue;
    }
    // Not a directory: the system stops here too.
    if (!rest.empty()) return std::nullopt;
    if (reached != nullptr) *reached = m.st;
    return m.name;
  }
  if (reached != nullptr) *reached = dirs.back().st;
  return dirs.back().name;
}

// Where `path` leads, walked as above: its lstat at the end.
bool Reach(const std::string& path, struct stat& st, Looks* looks = nullptr) {
  return Walk(path, [](const Met&) { return true; }, &st, looks).has_value();
}

bool OthersCanWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

std::string Who(uid_t uid) {
  if (uid == 0) return "root";
  std::string who = "user " + std::to_string(uid);
  if (const passwd* account = ::getpwuid(uid); account != nullptr) who += " (" + std::string(account->pw_name) + ")";
  return who;
}


// The lexical form of a path, without a trailing '/': "." and ".." taken
// away where they can be.
std::string Lexical(const std::string& path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> kept;
  for (const std::string& name : Names(path)) {
    if (name == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (name != ".." || !absolute) {
      kept.push_back(name);
    }
  }
  std::string out;
  for (const std::string& name : kept) out += (out.empty() && !absolute ? "" : "/") + name;
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

// A name the walk reached, as the operator knows it: one relative to the
// working directory is shown below the root directory RootPath names, when
// that is the working directory (both looked at now, so by device number,
// as the installation's own check does).
std::string Shown(const ConfigPrefix& prefix, const std::string& name) {
  const std::string root = prefix.RootPath();
  const FileIdentity named = root.empty() || root.front() != '/' ? FileIdentity{} : IdentityOf(root);
  const FileIdentity here = named.exists ? IdentityOf(".") : FileIdentity{};
  if (name.front() != '/' && IsDirectory(root) && named.exists && here.exists && named.device == here.device &&
      named.inode == here.inode) {
    return Printable(Lexical(root + "/" + name));
  }
  return Printable(name == "." ? std::string("the working directory") : Lexical(name));
}

// A directory, shown as the operator knows it, with its trailing '/'.
std::string ShownDirectory(const ConfigPrefix& prefix, const std::string& dir) {
  const std::string shown = Shown(prefix, dir);
  return shown.back() == '/' ? shown : shown + "/";
}

constexpr const char* kRemedy =
    "a run as root does not act on names another account can change. Give the whole installation to one "
    "account, or run korvel-upgrade as that account";

// What a refusal adds after its remedy: a run's says it converted nothing; a
// restore says in its own closing line that it changed nothing.
constexpr const char* kNothingConverted = "; nothing was converted";

NameRefusal NotRoots(const ConfigPrefix& prefix, const Met& m, const std::string& ending) {
  return {"Error: " + Shown(prefix, m.name) + " belongs to " + Who(m.st.st_uid) + ", not to root, and " + kRemedy + ending,
          CauseInWords(m.name, "owned by " + Who(m.st.st_uid) + ", not by root")};
}

NameRefusal Writable(const ConfigPrefix& prefix, const std::string& name, const struct stat& st, const std::string& ending) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const bool group = (st.st_mode & S_IWGRP) != 0, others = (st.st_mode & S_IWOTH) != 0;
  const std::string who = group && others ? "its group and others" : group ? "its group" : "others";
  const std::string sticky = (st.st_mode & S_ISVTX) != 0 ? ", sticky, which still lets them make new names" : "";
  return {"Error: " + Shown(prefix, name) + " belongs to " + Who(st.st_uid) + " but " + who + " can write it (mode " + mode +
              sticky + "), and " + kRemedy + ending,
          CauseInWords(name, "mode " + std::string(mode) + ": writable by " + who)};
}

NameRefusal Unlookable(const ConfigPrefix& prefix, const Met& m, const std::string& ending) {
  return {"Error: " + Shown(prefix, m.name) + " cannot be looked at to see who can change it" + ending,
          CauseInWords(m.name, std::strerror(m.err))};
}

// The first name on the way to `path` that another account can change.
std::optional<NameRefusal> FirstUnsafeName(const ConfigPrefix& prefix, const std::string& path, Looks& looks,
                                           const std::string& ending = kNothingConverted) {
  std::optional<NameRefusal> found;
  (void)Walk(path, [&](const Met& m) {
    if (m.err == ENOENT || m.err == ENOTDIR) {
      // Only a directory others can write lets another account make the name.
      if (m.hasDirectory && OthersCanWrite(m.in)) found = Writable(prefix, m.directory, m.in, ending);
      return false;
    }
    if (m.err != 0) {
      found = Unlookable(prefix, m, ending);
      return false;
    }
    if (m.st.st_uid != 0) {
      found = NotRoots(prefix, m, ending);
      return false;
    }
    // A link's own mode means nothing; its target is walked next.
    if (S_ISLNK(m.st.st_mode)) return true;
    if (S_ISDIR(m.st.st_mode)) {
      // In a sticky directory no one else can rename or remove a name of
      // root's, so the walk may pass through it to such a name.
      if (OthersCanWrite(m.st) && (m.st.st_mode & S_ISVTX) == 0) found = Writable(prefix, m.name, m.st, ending);
      return !found;
    }
    // The file itself, read and replaced: the run makes its new file beside
    // it and renames it over it, so its directory too must be root's alone.
    // What others may write into a device or FIFO of root's is no data: the
    // run reads only regular files.
    if (S_ISREG(m.st.st_mode) && OthersCanWrite(m.st)) {
      found = Writable(prefix, m.name, m.st, ending);
    } else if (m.hasDirectory && OthersCanWrite(m.in)) {
      found = Writable(prefix, m.directory, m.in, ending);
    }
    return false;
  }, nullptr, &looks);
  return found;
}

std::string Parent(const std::string& dir) {
  if (dir == ".") return "..";
  const std::size_t slash = dir.rfind('/');
  const std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
  if (last == "..") return dir + "/..";
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : dir.substr(0, slash);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A look that finds nothing there, or nothing this account may see (then
// the run cannot reach what lies there either), or a loop of links (the run's
// own open fails on it).
bool NothingThere(int err) { return err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP; }

// What lies at or above a base directory: the directory that holds the
// nearest korvel.dat, when that is not this installation's; or the name that
// could not be looked at.
struct Above {
  std::string other;
  std::string unknown;
  int err = 0;
};

Above OtherInstallationAbove(const std::string& dir, const struct stat& ours) {
  Above above;
  const std::optional<std::string> real = Walk(dir.empty() ? "." : dir, [&](const Met& m) {
    if (m.err != 0 && !NothingThere(m.err)) {
      above.unknown = m.name;
      above.err = m.err;
    }
    return true;
  });
  if (!real) return above;  // no such directory (the run finds no file in it), or unknown
  const auto look = [&](const std::string& name, struct stat& st) {
    if (Sys().stat(name.c_str(), &st) == 0) return true;
    if (!NothingThere(errno)) {
      above.unknown = name;
      above.err = errno;
    }
    return false;
  };
  std::string at = *real;
  for (int depth = 0; depth < 256; ++depth) {
    struct stat config {};
    if (look(Join(at, kConfigFileName), config)) {
      if (!SameFile(config, ours)) above.other = at;
      return above;
    }
    if (above.err != 0) return above;
    struct stat here {}, parent {};
    const std::string up = Parent(at);
    if (!look(at, here) || !look(up, parent) || SameFile(here, parent)) return above;
    at = up;
  }
  return above;
}

std::optional<NameRefusal> UnknownAbove(const ConfigPrefix& prefix, const Above& above) {
  if (above.err == 0) return std::nullopt;
  return NameRefusal{"Error: " + Shown(prefix, above.unknown) +
                         " cannot be looked at to see whether it belongs to another installation; nothing was "
                         "converted",
                     CauseInWords(above.unknown, std::strerror(above.err))};
}

}  // namespace

std::optional<NameRefusal> RootRunRefusal(const Chain& chain, const ConfigPrefix& prefix) {
  const std::string stamp = prefix.DataVersion();
  if (::geteuid() != 0) return std::nullopt;
  // mbases.dat and fbases.dat are among these: they are read for the bases
  // only once their own names passed. Each directory on the way is looked at
  // once for them all.
  Looks looks;
  for (const std::string& file : DataFilesFrom(chain, stamp)) {
    if (auto found = FirstUnsafeName(prefix, file, looks)) return found;
  }
  std::optional<NameRefusal> found;
  (void)EachBaseFiles(chain, stamp, [&](const BaseFiles& base) {
    for (const std::string& file : base.files) {
      if ((found = FirstUnsafeName(prefix, file, looks))) return false;
    }
    return true;
  });
  return found;
}

std::optional<NameRefusal> RootNamesRefusal(const ConfigPrefix& prefix, const std::vector<std::string>& names,
                                            std::map<std::string, ReachedDirectory>& directories) {
  directories.clear();
  if (::geteuid() != 0) return std::nullopt;
  Looks looks;
  for (const std::string& name : names) {
    if (auto found = FirstUnsafeName(prefix, name, looks, "")) return found;
  }
  // Then the directory each name lies in, as the walk reaches it now: what
  // passed above is root's alone, so no one else can put another there.
  for (const std::string& name : names) {
    const std::string spelled = DirectoryPart(name);
    if (directories.count(spelled) != 0) continue;
    ReachedDirectory& dir = directories[spelled];
    struct stat st {};
    if (Reach(spelled.empty() ? "." : spelled, st, &looks) && S_ISDIR(st.st_mode)) {
      dir.exists = true;
      dir.device = static_cast<std::uint64_t>(st.st_dev);
      dir.inode = static_cast<std::uint64_t>(st.st_ino);
    }
  }
  return std::nullopt;
}

std::optional<NameRefusal> OtherInstallationRefusal(const Chain& chain, const ConfigPrefix& prefix) {
  struct stat ours {};
  if (Sys().stat(kConfigFileName, &ours) != 0) {
    // It was read a moment ago; without its identity no other installation
    // can be told from this one.
    const int err = errno;
    return NameRefusal{"Error: KORVEL.DAT cannot be looked at to tell this installation from another; nothing "
                       "was converted",
                       CauseInWords(kConfigFileName, std::strerror(err))};
  }
  const std::string data = DirectoryPart(prefix.DataPath());
  const Above aboveData = OtherInstallationAbove(data, ours);
  if (auto unknown = UnknownAbove(prefix, aboveData)) return unknown;
  if (!aboveData.other.empty()) {
    return NameRefusal{"Error in KORVEL.DAT: the data directory " + Printable(data.empty() ? "." : data) +
                           " lies inside another installation, " + ShownDirectory(prefix, aboveData.other) +
                           " (its korvel.dat is not this one: a copy of the installation?); mend DataPath, or run "
                           "korvel-upgrade there; " + NothingDone(),
                       CauseInWords(Join(aboveData.other, kConfigFileName), "another installation's korvel.dat")};
  }
  std::set<std::string> looked = {data};
  std::optional<NameRefusal> refusal;
  (void)EachBaseFiles(chain, prefix.DataVersion(), [&](const BaseFiles& base) {
    if (base.table != "mbases.dat" || !looked.insert(base.directory).second) return true;
    const Above above = OtherInstallationAbove(base.directory, ours);
    if ((refusal = UnknownAbove(prefix, above))) return false;
    if (!above.other.empty()) {
      refusal = NameRefusal{
          "Error in MBASES.DAT: message base " + Printable(base.fileName) + " (record " +
              std::to_string(base.number) + ") has its files in " +
              Printable(base.directory.empty() ? "." : base.directory) + ", inside another installation, " +
              ShownDirectory(prefix, above.other) +
              " (its korvel.dat is not this one: a copy of the installation?); mend the Paths in mbases.dat, or "
              "run korvel-upgrade there; " + NothingDone(),
          CauseInWords(Join(above.other, kConfigFileName), "another installation's korvel.dat")};
      return false;
    }
    return true;
  });
  return refusal;
}

}  // namespace korvel
