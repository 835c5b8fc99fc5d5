// libFuzzer target: a whole installation made of damaged and hostile files.
// The input is cut into the data files of an installation (korvel.dat, the
// record files, and a few per-base files), which are written into a private
// directory, and the updater runs over them in-process. Beside the
// installation lies a directory of files that no installation may touch; it
// is compared after every run, so the fuzzer finds not only crashes, hangs and
// out-of-bounds accesses under the sanitizers but any run that the data
// steered to a file outside the installation.
//
// Input: byte 0 picks the stamp (or keeps the damaged one) and the PASSWORD
// argument; then chunks of [kind][length, 2 bytes][bytes]. A kind below the
// number of files is the bytes of that file; the three kinds after them are
// controls: one picks hostile names for the base records (a NUL byte, '/',
// "." or "..", a Path holding NUL), one writes a journal from hostile records
// (paths outside the installation, absolute or through "..", a stage stamped
// that never ran, files marked done that were never converted), and one
// makes the run keep its files with --backup and then turns that backup
// hostile before --check --restore and --restore go over it (kept files
// replaced by links, FIFOs, hard links to files outside or other bytes; the
// manifest forged to name files outside, through "..", or other files of the
// installation, created or copied where they were not, with temporaries
// outside; or the manifest replaced by raw bytes).
//
// The updater follows paths it reads from the files, so every file operation
// goes through a guard that refuses any path outside the private directory;
// such an attempt counts as a run steered outside, like a change found in the
// directory of untouchable files.
//
// Hygiene: the private directory is removed when the process ends, on exit
// or on a signal that ends it, and a new process removes those that ended
// processes left behind. The working directory is the installation only while
// the updater runs, and relative paths on the command line are made absolute
// at start, so corpus and artifact paths mean what they meant.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "convert/console.h"
#include "driver/chain.h"
#include "driver/config.h"
#include "driver/driver.h"
#include "driver/manifest.h"
#include "hash/hash_registry.h"
#include "journal_lines.h"
#include "support/bytes.h"
#include "support/sys.h"

namespace {

namespace fs = std::filesystem;
using korvel::Byte;

constexpr const char* kPrefix = "korvel-fuzz-";
std::string root;     // the private directory, with a trailing '/'
std::string install;  // root + "i/": the installation, the updater's working directory
std::string outside;  // root + "outside/": files no run may touch
std::string backup;   // root + "bk": the backup directory of a run with --backup
int savedCwd = -1;    // the working directory to return to after each run

// ---- hostile choices -------------------------------------------------------
// Each choice that the updater does not refuse yet is marked pending: a run
// that used one and reached outside is noted once, not reported as a finding.

struct Choice {
  const char* what;
  bool pending;
};

enum NameChoice { kKeep, kUsersNul, kConfigNul, kSlashOutside, kDot, kDotDot, kSlash, kPathNul, kOtherDirNul, kNameChoices };
const Choice kNameChoiceInfo[kNameChoices] = {
    {"kept", false},
    {"FileName \"users.dat\" NUL", false},
    {"FileName \"korvel.dat\" NUL", false},
    {"FileName \"../../outside/victim\"", false},
    {"FileName \".\"", false},
    {"FileName \"..\"", false},
    {"FileName \"a/b\"", false},
    {"Path holding NUL", false},
    {"Path of another directory, FileName with NUL", false},
};

enum JournalChoice { kReplaceAbsolute, kReplaceDotDot, kSwapOutside, kDoneInside, kDoneOutside, kCommit, kCancel, kTorn, kJournalChoices };
const Choice kJournalChoiceInfo[kJournalChoices] = {
    {"journal replace outside (absolute)", false},
    {"journal replace outside (..)", false},
    {"journal swap outside", false},
    {"journal done on an unconverted file", false},
    {"journal done outside", false},
    {"journal commit of a stage that never ran", false},
    {"journal cancel", false},
    {"journal torn line", false},
};

// A journal given as raw bytes may name any path too.
const Choice kRawJournal = {"journal from raw bytes", false};

std::vector<const Choice*> used;  // the hostile choices of the current input
std::map<const Choice*, bool> noted;
std::vector<std::string> escapes;  // paths outside the private directory the run tried

// ---- the guard -------------------------------------------------------------

// A path inside the private directory, taken as written (relative ones from
// the installation), after "." and ".." steps are resolved.
// A name relative to an open directory, as the path the directory has now.
std::string Through(int dir, const std::string& name) {
  if (dir == AT_FDCWD || (!name.empty() && name[0] == '/')) return name;
  char buffer[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(dir)).c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) + "/" + name : name;
}

// Whether `full` is a directory above the private directory, or a name
// directly in one: a run looks there (stat, lstat) to learn who can change the
// names on its way and whether a base directory lies inside another
// installation (a korvel.dat above it). Looking changes nothing.
bool AboveRoot(const std::string& full) {
  const std::string dir = full.ends_with('/') ? full : full + "/";
  if (root.starts_with(dir)) return true;
  const std::size_t slash = full.rfind('/');
  return slash != std::string::npos && root.starts_with(full.substr(0, slash + 1));
}

bool Allowed(const char* path, bool lookOnly = false) {
  std::string p(path);
  // The extended attributes of a file in a held directory are read through
  // the directory's descriptor.
  constexpr std::string_view kFds = "/proc/self/fd/";
  if (p + "/" == kFds) return true;  // whether that way is there
  if (p.starts_with(kFds)) {
    const std::size_t slash = p.find('/', kFds.size());
    if (slash != std::string::npos) p = Through(std::atoi(p.c_str() + kFds.size()), p.substr(slash + 1));
  }
  const std::string full = fs::path(!p.empty() && p[0] == '/' ? p : install + p).lexically_normal().string();
  if (full.starts_with(root) || full + "/" == root) return true;
  if (lookOnly && AboveRoot(full)) return true;
  if (escapes.size() < 8) escapes.push_back(p);
  return false;
}

#define KORVEL_GUARD(p) \
  if (!Allowed(p)) {    \
    errno = EACCES;     \
    return -1;          \
  }
#define KORVEL_GUARD_LOOK(p) \
  if (!Allowed(p, true)) {   \
    errno = EACCES;          \
    return -1;               \
  }
int GuardedOpen(const char* p, int f, mode_t m) { KORVEL_GUARD(p) return korvel::RealSysCalls().open(p, f, m); }
int GuardedStat(const char* p, struct stat* st) { KORVEL_GUARD_LOOK(p) return korvel::RealSysCalls().stat(p, st); }
int GuardedUnlink(const char* p) { KORVEL_GUARD(p) return korvel::RealSysCalls().unlink(p); }
int GuardedRename(const char* a, const char* b) {
  KORVEL_GUARD(a)
  KORVEL_GUARD(b)
  return korvel::RealSysCalls().rename(a, b);
}
int GuardedAccess(const char* p, int h) { KORVEL_GUARD(p) return korvel::RealSysCalls().access(p, h); }
int GuardedUtime(const char* p, const struct utimbuf* t) { KORVEL_GUARD(p) return korvel::RealSysCalls().utime(p, t); }
int GuardedLstat(const char* p, struct stat* st) { KORVEL_GUARD_LOOK(p) return korvel::RealSysCalls().lstat(p, st); }
ssize_t GuardedReadlink(const char* p, char* buf, std::size_t n) {
  KORVEL_GUARD(p) return korvel::RealSysCalls().readlink(p, buf, n);
}
ssize_t GuardedListxattr(const char* p, char* list, std::size_t n) {
  KORVEL_GUARD(p) return korvel::RealSysCalls().listxattr(p, list, n);
}
ssize_t GuardedGetxattr(const char* p, const char* name, void* value, std::size_t n) {
  KORVEL_GUARD(p) return korvel::RealSysCalls().getxattr(p, name, value, n);
}
int GuardedOpenat(int d, const char* p, int f, mode_t m) {
  KORVEL_GUARD(Through(d, p).c_str()) return korvel::RealSysCalls().openat(d, p, f, m);
}
int GuardedFstatat(int d, const char* p, struct stat* st, int f) {
  KORVEL_GUARD_LOOK(Through(d, p).c_str()) return korvel::RealSysCalls().fstatat(d, p, st, f);
}
int GuardedUnlinkat(int d, const char* p, int f) {
  KORVEL_GUARD(Through(d, p).c_str()) return korvel::RealSysCalls().unlinkat(d, p, f);
}
int GuardedRenameat(int da, const char* a, int db, const char* b) {
  KORVEL_GUARD(Through(da, a).c_str())
  KORVEL_GUARD(Through(db, b).c_str())
  return korvel::RealSysCalls().renameat(da, a, db, b);
}
int GuardedFaccessat(int d, const char* p, int h, int f) {
  KORVEL_GUARD(Through(d, p).c_str()) return korvel::RealSysCalls().faccessat(d, p, h, f);
}
ssize_t GuardedReadlinkat(int d, const char* p, char* buf, std::size_t n) {
  KORVEL_GUARD(Through(d, p).c_str()) return korvel::RealSysCalls().readlinkat(d, p, buf, n);
}
int GuardedUtimensat(int d, const char* p, const struct timespec t[2], int f) {
  KORVEL_GUARD(Through(d, p).c_str()) return korvel::RealSysCalls().utimensat(d, p, t, f);
}
int GuardedMkdirat(int d, const char* p, mode_t m) {
  KORVEL_GUARD(Through(d, p).c_str()) return korvel::RealSysCalls().mkdirat(d, p, m);
}
int GuardedLinkat(int da, const char* a, int db, const char* b, int f) {
  KORVEL_GUARD(Through(da, a).c_str())
  KORVEL_GUARD(Through(db, b).c_str())
  return korvel::RealSysCalls().linkat(da, a, db, b, f);
}
char* GuardedRealpath(const char* p, char* r) {
  if (!Allowed(p, true)) {
    errno = EACCES;
    return nullptr;
  }
  return korvel::RealSysCalls().realpath(p, r);
}
int GuardedStatvfs(const char* p, struct statvfs* v) {
  KORVEL_GUARD_LOOK(p) return korvel::RealSysCalls().statvfs(p, v);
}
int GuardedStatx(int d, const char* p, int f, unsigned m, struct statx* x) {
  KORVEL_GUARD_LOOK(Through(d, p).c_str()) return korvel::RealSysCalls().statx(d, p, f, m, x);
}
#undef KORVEL_GUARD
void NoSleep(unsigned) {}

// ---- the untouchable files -------------------------------------------------

struct Seen {
  std::string bytes;
  mode_t mode = 0;
  uid_t uid = 0;
  bool operator==(const Seen&) const = default;
};
std::map<std::string, Seen> outsideBefore;

std::map<std::string, Seen> LookOutside() {
  std::map<std::string, Seen> seen;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(outside, ec)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    Seen s{{}, st.st_mode, st.st_uid};
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      s.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    seen[e.path().filename().string()] = s;
  }
  return seen;
}

void FillOutside() {
  std::error_code ec;
  fs::remove_all(outside, ec);
  fs::create_directories(outside, ec);
  for (const char* name : {"victim", "victim.jlr", "victim.scn", "victim.new", "victim.dfx.new"}) {
    std::ofstream(outside + name, std::ios::binary) << "no run may touch this: " << name;
  }
  std::ofstream dir(outside + "victim.dir", std::ios::binary);
  for (int i = 0; i < 2 * 121; ++i) dir.put(static_cast<char>(i % 200 + 32));
  dir.close();
  outsideBefore = LookOutside();
}

// After a run: a change outside, or an attempt to reach beyond the private
// directory, is a finding unless the input used a choice still pending.
void CheckOutside() {
  std::string what;
  const std::map<std::string, Seen> now = LookOutside();
  if (now != outsideBefore) what = "the run changed files in " + outside;
  if (!escapes.empty()) what += (what.empty() ? "" : "; ") + std::string("the run tried to reach ") + escapes.front();
  if (what.empty()) return;
  for (const Choice* c : used) {
    if (!c->pending) continue;
    if (!noted[c]) std::fprintf(stderr, "fuzz: pending, not a finding yet: %s: %s\n", c->what, what.c_str());
    noted[c] = true;
    return;
  }
  std::fprintf(stderr, "fuzz: FINDING: %s\n", what.c_str());
  std::abort();
}

// ---- hygiene ---------------------------------------------------------------

void RemoveRoot() {
  if (root.empty()) return;
  std::error_code ec;
  fs::remove_all(root, ec);
}

struct sigaction previous[32];

void OnSignal(int sig, siginfo_t* info, void* context) {
  RemoveRoot();
  root.clear();
  // Hand the signal on to whoever had it (libFuzzer prints its statistics).
  struct sigaction& was = previous[sig];
  if (was.sa_flags & SA_SIGINFO) {
    was.sa_sigaction(sig, info, context);
    return;
  }
  if (was.sa_handler != SIG_DFL && was.sa_handler != SIG_IGN) {
    was.sa_handler(sig);
    return;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Private directories of processes that no longer run (a crash, a timeout,
// a kill) are removed by the next process.
void RemoveLeftovers() {
  const std::string tmp = fs::temp_directory_path().string() + "/";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    // Only names of this target's own form, prefix, process id, '-', count.
    const char* digits = name.c_str() + std::strlen(kPrefix);
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    if (end == digits || *end != '-' || pid <= 0) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(e.path(), ec);
  }
}

void Setup() {
  RemoveLeftovers();
  std::string pattern = fs::temp_directory_path().string() + "/" + kPrefix + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  root = pattern + "/";
  install = root + "i/";
  outside = root + "outside/";
  backup = root + "bk";
  std::atexit(RemoveRoot);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXCPU}) {
    struct sigaction sa {};
    sa.sa_sigaction = OnSignal;
    sa.sa_flags = SA_SIGINFO;
    ::sigaction(sig, &sa, &previous[sig]);
  }
  savedCwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  korvel::InitHashRegistry();
  korvel::SysCalls& s = korvel::Sys();
  s.open = GuardedOpen;
  s.stat = GuardedStat;
  s.unlink = GuardedUnlink;
  s.rename = GuardedRename;
  s.access = GuardedAccess;
  s.utime = GuardedUtime;
  s.lstat = GuardedLstat;
  s.readlink = GuardedReadlink;
  s.listxattr = GuardedListxattr;
  s.getxattr = GuardedGetxattr;
  s.openat = GuardedOpenat;
  s.fstatat = GuardedFstatat;
  s.unlinkat = GuardedUnlinkat;
  s.renameat = GuardedRenameat;
  s.faccessat = GuardedFaccessat;
  s.readlinkat = GuardedReadlinkat;
  s.utimensat = GuardedUtimensat;
  s.mkdirat = GuardedMkdirat;
  s.linkat = GuardedLinkat;
  s.realpath = GuardedRealpath;
  s.statvfs = GuardedStatvfs;
  s.statx = GuardedStatx;
  s.sleepMs = NoSleep;
  korvel::SetConsoleSink([](std::string_view) {});
  korvel::SetProgressShown(false);
}

// ---- the installation ------------------------------------------------------

const char* const kFiles[] = {
    "korvel.dat",       "data/users.dat",   "data/mbases.dat",  "data/fbases.dat",
    "data/servers.dat", "data/event.dat",   "data/theme.dat",   "data/groups_g.dat",
    "data/groups_f.dat", "msgs/a.jlr",      "msgs/a.scn",       "data/a.scn",
    "data/a.dir",       "data/a.dfx",       "data/users.new",   "data/korvel-upgrade.journal",
};
constexpr int kFileCount = sizeof kFiles / sizeof kFiles[0];
constexpr int kNamesControl = kFileCount;
constexpr int kJournalControl = kFileCount + 1;
constexpr int kBackupControl = kFileCount + 2;
constexpr int kJournalFile = 15;
const char* const kStamps[] = {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39", "1.12 A40"};

void Write(const std::string& name, const std::vector<Byte>& bytes) {
  std::ofstream out(install + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void PutText(std::vector<Byte>& file, std::size_t at, int capacity, const std::string& text) {
  if (at + 1 + static_cast<std::size_t>(capacity) > file.size()) return;
  korvel::PutText(file.data() + at, capacity, text);
}

std::string Nul(const std::string& a, const std::string& b = "") { return a + std::string(1, '\0') + b; }

// Gives base records the names the control bytes pick: byte 2i for message
// base i, byte 2i + 1 for file base i.
void PlantNames(const std::vector<Byte>& control, std::vector<Byte>& mbases, std::vector<Byte>& fbases) {
  const std::string data = install + "data/";
  for (std::size_t i = 0; i < control.size(); ++i) {
    const int choice = control[i] % kNameChoices;
    if (choice == kKeep) continue;
    const bool msg = i % 2 == 0;
    std::vector<Byte>& file = msg ? mbases : fbases;
    const std::size_t at = (i / 2) * (msg ? 640 : 495);
    const std::size_t nameAt = at + (msg ? 116 : 104);
    const std::size_t pathAt = at + 157;
    if (at + (msg ? 640 : 495) > file.size()) continue;
    used.push_back(&kNameChoiceInfo[choice]);
    std::string name, path = msg ? install + "msgs/" : "";
    switch (choice) {
      case kUsersNul: name = Nul("users.dat"); path = data; break;
      case kConfigNul: name = Nul("korvel.dat"); path = install; break;
      case kSlashOutside: name = "../../outside/victim"; break;
      case kDot: name = "."; break;
      case kDotDot: name = ".."; break;
      case kSlash: name = "a/b"; break;
      case kPathNul: name = msg ? "a" : Nul("../../outside/victim", "x"); path = Nul(outside + "victim.jlr", "/"); break;
      default: name = Nul("victim.jlr"); path = outside; break;
    }
    PutText(file, nameAt, 40, name);
    if (msg) PutText(file, pathAt, 80, path);
  }
}

using korvel::journal_lines::Hex;
using korvel::journal_lines::Identity;


// A journal of the stage the first control byte picks, with one record for
// each further byte. It is written after the other files, so the identities
// it records are theirs.
std::vector<Byte> HostileJournal(const std::vector<Byte>& control) {
  std::string text;
  if (control.empty()) return {};
  const int stage = control[0] % 5;
  text = "begin " + Hex(kStamps[stage]) + " " + Hex(kStamps[stage + 1]) + "\n";
  const std::string victim = outside + "victim", viaData = install + "data/../../outside/victim";
  for (std::size_t i = 1; i < control.size(); ++i) {
    const int choice = control[i] % kJournalChoices;
    used.push_back(&kJournalChoiceInfo[choice]);
    const std::string inside = install + kFiles[1 + control[i] / kJournalChoices % 13];
    // A replacement may also record the file it replaces.
    const std::string old = control[i] & 0x80 ? " " + Identity(victim) : "";
    switch (choice) {
      case kReplaceAbsolute:
        text += "replace " + Hex(victim + ".new") + " " + Hex(victim) + " " + Identity(victim + ".new") + old + "\n";
        break;
      case kReplaceDotDot:
        text += "replace " + Hex(viaData + ".new") + " " + Hex(viaData) + " " + Identity(victim + ".new") + old + "\n";
        break;
      case kSwapOutside:
        text += "swap " + Hex(victim + ".new") + " " + Hex(victim) + " " + Identity(victim + ".new") + "\n";
        break;
      case kDoneInside: text += "done " + Hex(inside) + " " + Identity(inside) + "\n"; break;
      case kDoneOutside: text += "done " + Hex(victim) + " " + Identity(victim) + "\n"; break;
      case kCommit: text += "commit\n"; break;
      case kCancel: text += "cancel " + Hex(victim) + "\n"; break;
      default: text += "replace " + Hex(victim); break;
    }
  }
  return std::vector<Byte>(text.begin(), text.end());
}

// What a byte of the backup control does to the backup a run left, with the
// byte after it saying where: a kept file (by its index) or a manifest entry.
enum BackupChoice {
  kKeptLinkOutside, kKeptFifo, kKeptHardLinkOutside, kKeptOtherBytes, kKeptDirectory,
  kEntryOutside, kEntryDotDot, kEntryOtherFile, kEntryCreated, kEntryCopied, kTemporaryOutside,
  kManifestRaw, kBackupChoices
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Turns the backup in `backup` hostile as `control` says. The manifest is
// decoded, forged and encoded anew (so its own checksum holds), unless a byte
// replaces it by the raw bytes that follow.
void SpoilBackup(const std::vector<Byte>& control) {
  korvel::Manifest m;
  std::string problem;
  const std::string text = ReadAll(backup + "/manifest");
  if (!korvel::DecodeManifest(text, m, problem)) return;
  std::error_code ec;
  const std::string victim = outside + "victim";
  bool forged = false;
  for (std::size_t i = 0; i + 1 < control.size(); i += 2) {
    const int choice = control[i] % kBackupChoices;
    const std::size_t n = control[i + 1];
    korvel::ManifestEntry* e = m.entries.empty() ? nullptr : &m.entries[n % m.entries.size()];
    const std::string kept = e != nullptr && !e->created ? backup + "/" + e->kept : backup + "/k" + std::to_string(n % 16);
    switch (choice) {
      case kKeptLinkOutside: fs::remove(kept, ec); fs::create_symlink(victim, kept, ec); break;
      case kKeptFifo: fs::remove(kept, ec); (void)::mkfifo(kept.c_str(), 0600); break;
      case kKeptHardLinkOutside: fs::remove(kept, ec); fs::create_hard_link(victim, kept, ec); break;
      case kKeptOtherBytes:  // a new file: the name may be a second one of a victim
        fs::remove(kept, ec);
        std::ofstream(kept, std::ios::binary | std::ios::trunc) << "other bytes";
        break;
      case kKeptDirectory: fs::remove(kept, ec); fs::create_directory(kept, ec); break;
      case kEntryOutside: if (e != nullptr) e->path = victim; forged = true; break;
      case kEntryDotDot: if (e != nullptr) e->path = install + "data/../../outside/victim"; forged = true; break;
      case kEntryOtherFile: if (e != nullptr) e->path = install + kFiles[n % kFileCount]; forged = true; break;
      case kEntryCreated: if (e != nullptr) e->created = !e->created; forged = true; break;
      case kEntryCopied: if (e != nullptr) e->copied = !e->copied; forged = true; break;
      case kTemporaryOutside:
        m.temporaries.emplace_back(n % 2 == 0 ? outside + "victim.new" : install + "msgs/../../outside/victim.jlr",
                                   false);
        forged = true;
        break;
      default: {
        fs::remove(backup + "/manifest", ec);
        std::ofstream out(backup + "/manifest", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(control.data() + i + 1),
                  static_cast<std::streamsize>(control.size() - i - 1));
        return;
      }
    }
  }
  if (forged) std::ofstream(backup + "/manifest", std::ios::binary | std::ios::trunc) << korvel::EncodeManifest(m);
}

}  // namespace

// Relative paths among the arguments (corpus directories and files, and the
// values of path flags) become absolute, and an artifact prefix is given when
// none is, so nothing depends on the working directory the runs change.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<std::string> args;
  static std::vector<char*> pointers;
  const std::string cwd = fs::current_path().string() + "/";
  const auto absolute = [&](const std::string& p) { return p.empty() || p[0] == '/' ? p : cwd + p; };
  bool artifactPrefix = false;
  for (int i = 0; i < *argc; ++i) {
    std::string a = (*argv)[i];
    if (i > 0 && !a.empty() && a[0] != '-') {
      a = absolute(a);
    } else {
      for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict=", "-seed_inputs=",
                               "-features_dir=", "-merge_control_file=", "-data_flow_trace="}) {
        if (!a.starts_with(flag)) continue;
        a = flag + absolute(a.substr(std::strlen(flag)));
      }
      if (a.starts_with("-artifact_prefix=")) artifactPrefix = true;
    }
    args.push_back(a);
  }
  if (!artifactPrefix) args.push_back("-artifact_prefix=" + cwd);
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  *argc = static_cast<int>(args.size());
  *argv = pointers.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (root.empty()) Setup();
  std::error_code ec;
  fs::remove_all(install, ec);
  fs::remove_all(backup, ec);
  for (const char* dir : {"data", "msgs"}) fs::create_directories(install + dir, ec);
  FillOutside();
  used.clear();
  escapes.clear();
  if (size == 0) return 0;

  std::vector<std::vector<Byte>> files(kFileCount);
  std::vector<bool> present(kFileCount, false);
  std::vector<Byte> names, journal, spoil;
  bool hostileJournal = false, restore = false;
  std::size_t at = 1;
  while (at + 3 <= size) {
    const int kind = data[at] % (kFileCount + 3);
    std::size_t length = data[at + 1] | (static_cast<std::size_t>(data[at + 2]) << 8);
    at += 3;
    if (length > size - at) length = size - at;
    if (kind == kNamesControl) {
      names.assign(data + at, data + at + length);
    } else if (kind == kBackupControl) {
      spoil.assign(data + at, data + at + length);
      restore = true;
    } else if (kind == kJournalControl) {
      journal.assign(data + at, data + at + length);
      hostileJournal = true;
    } else {
      files[kind].assign(data + at, data + at + length);
      present[kind] = true;
    }
    at += length;
  }
  // korvel.dat: the stamp from byte 0 (or the file's own, damaged one), and
  // the paths always pointing into the installation.
  std::vector<Byte>& config = files[0];
  if (config.size() < 341) config.resize(data[0] & 0x80 ? 5282 : 341, 0);
  const int stamp = data[0] % 8;
  if (stamp < 6) korvel::PutText(config.data(), 8, kStamps[stamp]);
  korvel::PutText(config.data() + 17, 80, install);
  korvel::PutText(config.data() + 98, 80, install + "data/");
  present[0] = true;
  // Message bases keep their own directory inside the installation, unless a
  // hostile name says otherwise.
  std::vector<Byte>& mbases = files[2];
  for (std::size_t r = 0; r + 640 <= mbases.size(); r += 640) {
    korvel::PutText(mbases.data() + r + 157, 80, install + "msgs/");
  }
  PlantNames(names, files[2], files[3]);
  if (present[kJournalFile] && !hostileJournal) used.push_back(&kRawJournal);
  if (hostileJournal) present[kJournalFile] = false;
  // Each user with a password costs a key derivation: a few users suffice.
  if (files[1].size() > 4 * 1536 + 100) files[1].resize(4 * 1536 + 100);
  if (files[14].size() > 4 * 1536 + 100) files[14].resize(4 * 1536 + 100);
  for (int i = 0; i < kFileCount; ++i) {
    if (present[i]) Write(kFiles[i], files[i]);
  }
  if (hostileJournal) Write(kFiles[kJournalFile], HostileJournal(journal));

  std::vector<std::string> args;
  if (data[0] & 0x40) args.emplace_back("password");
  if (restore) {
    args.emplace_back("--backup");
    args.emplace_back(backup);
  }
  if (::chdir(install.c_str()) != 0) std::abort();
  (void)korvel::RunUpgrade(args, korvel::DefaultChain(), korvel::DefaultPasswordMode());
  if (::fchdir(savedCwd) != 0) std::abort();
  CheckOutside();
  if (!restore) return 0;
  // The way back, over the backup made hostile: --check --restore, then the
  // restore itself, each judged as a run is.
  SpoilBackup(spoil);
  for (const bool check : {true, false}) {
    std::vector<std::string> back;
    if (check) back.emplace_back("--check");
    back.emplace_back("--restore");
    back.emplace_back(backup);
    if (::chdir(install.c_str()) != 0) std::abort();
    (void)korvel::RunUpgrade(back, korvel::DefaultChain(), korvel::DefaultPasswordMode());
    if (::fchdir(savedCwd) != 0) std::abort();
    CheckOutside();
  }
  return 0;
}
