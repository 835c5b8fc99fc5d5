// libFuzzer target: a whole installation made of damaged files. The input is
// cut into the data files of an installation (korvel.dat, the record files,
// and a few per-base files), which are written into a private directory, and
// the updater runs over them in-process. The fuzzer looks for crashes, hangs
// and out-of-bounds accesses under the sanitizers.
//
// Input: byte 0 picks the stamp (or keeps the damaged one) and the PASSWORD
// argument; then chunks of [file index][length, 2 bytes][bytes].
//
// The updater follows paths it reads from the files, so every file operation
// goes through a guard that refuses any path outside the private directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/chain.h"
#include "driver/config.h"
#include "driver/driver.h"
#include "hash/hash_registry.h"
#include "support/bytes.h"
#include "support/console.h"
#include "support/sys.h"

namespace {

namespace fs = std::filesystem;
using korvel::Byte;

std::string root;  // the private directory, with a trailing '/'

// Only paths inside the private directory, absolute or relative to it, and
// without any ".." step, may be used.
bool Allowed(const char* path) {
  const std::string_view p(path);
  if (p.find("..") != std::string_view::npos) return false;
  if (!p.empty() && p[0] == '/') return p.starts_with(root);
  return true;
}

int GuardedOpen(const char* p, int f, mode_t m) {
  if (!Allowed(p)) { errno = EACCES; return -1; }
  return korvel::RealSysCalls().open(p, f, m);
}
int GuardedStat(const char* p, struct stat* st) {
  if (!Allowed(p)) { errno = EACCES; return -1; }
  return korvel::RealSysCalls().stat(p, st);
}
int GuardedUnlink(const char* p) {
  if (!Allowed(p)) { errno = EACCES; return -1; }
  return korvel::RealSysCalls().unlink(p);
}
int GuardedRename(const char* a, const char* b) {
  if (!Allowed(a) || !Allowed(b)) { errno = EACCES; return -1; }
  return korvel::RealSysCalls().rename(a, b);
}
int GuardedAccess(const char* p, int h) {
  if (!Allowed(p)) { errno = EACCES; return -1; }
  return korvel::RealSysCalls().access(p, h);
}
int GuardedUtime(const char* p, const struct utimbuf* t) {
  if (!Allowed(p)) { errno = EACCES; return -1; }
  return korvel::RealSysCalls().utime(p, t);
}
void NoSleep(unsigned) {}

const char* const kFiles[] = {
    "korvel.dat",       "data/users.dat",   "data/mbases.dat",  "data/fbases.dat",
    "data/servers.dat", "data/event.dat",   "data/theme.dat",   "data/groups_g.dat",
    "data/groups_f.dat", "msgs/a.jlr",      "msgs/a.scn",       "data/a.scn",
    "data/a.dir",       "data/a.dfx",       "data/users.new",   "data/korvel-upgrade.journal",
};
constexpr int kFileCount = sizeof kFiles / sizeof kFiles[0];
const char* const kStamps[] = {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37", "1.12 A39", "1.12 A40"};

void Setup() {
  char pattern[] = "/tmp/korvel-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  root = std::string(pattern) + "/";
  if (::chdir(root.c_str()) != 0) std::abort();
  korvel::InitHashRegistry();
  korvel::SysCalls& s = korvel::Sys();
  s.open = GuardedOpen;
  s.stat = GuardedStat;
  s.unlink = GuardedUnlink;
  s.rename = GuardedRename;
  s.access = GuardedAccess;
  s.utime = GuardedUtime;
  s.sleepMs = NoSleep;
  korvel::SetConsoleSink([](std::string_view) {});
  korvel::SetProgressShown(false);
}

void Write(const std::string& name, const std::vector<Byte>& bytes) {
  std::ofstream out(root + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (root.empty()) Setup();
  std::error_code ec;
  for (const char* dir : {"data", "msgs"}) {
    fs::remove_all(root + dir, ec);
    fs::create_directories(root + dir, ec);
  }
  fs::remove(root + "korvel.dat", ec);
  fs::remove(root + "korvel.dat.new", ec);
  if (size == 0) return 0;

  std::vector<std::vector<Byte>> files(kFileCount);
  std::vector<bool> present(kFileCount, false);
  std::size_t at = 1;
  while (at + 3 <= size) {
    const int index = data[at] % kFileCount;
    std::size_t length = data[at + 1] | (static_cast<std::size_t>(data[at + 2]) << 8);
    at += 3;
    if (length > size - at) length = size - at;
    files[index].assign(data + at, data + at + length);
    present[index] = true;
    at += length;
  }
  // korvel.dat: the stamp from byte 0 (or the file's own, damaged one), and
  // the paths always pointing into the private directory.
  std::vector<Byte>& config = files[0];
  if (config.size() < 341) config.resize(data[0] & 0x80 ? 5282 : 341, 0);
  const int stamp = data[0] % 8;
  if (stamp < 6) korvel::PutText(config.data(), 8, kStamps[stamp]);
  korvel::PutText(config.data() + 17, 80, root);
  korvel::PutText(config.data() + 98, 80, root + "data/");
  present[0] = true;
  // Message bases keep their own directory inside the private one.
  std::vector<Byte>& mbases = files[2];
  for (std::size_t r = 0; r + 640 <= mbases.size(); r += 640) {
    korvel::PutText(mbases.data() + r + 157, 80, root + "msgs/");
  }
  // Each user with a password costs a key derivation: a few users suffice.
  if (files[1].size() > 4 * 1536 + 100) files[1].resize(4 * 1536 + 100);
  if (files[14].size() > 4 * 1536 + 100) files[14].resize(4 * 1536 + 100);
  for (int i = 0; i < kFileCount; ++i) {
    if (present[i]) Write(kFiles[i], files[i]);
  }

  std::vector<std::string> args;
  if (data[0] & 0x40) args.emplace_back("password");
  (void)korvel::RunUpgrade(args, korvel::DefaultChain(), korvel::DefaultPasswordMode());
  return 0;
}
