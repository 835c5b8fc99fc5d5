// korvel-mksample DIR [REVISION] [--seed N] [--scale N] [--force]
//
// Writes a sample Korvel BBS installation into DIR: korvel.dat with RootPath
// DIR/ and DataPath DIR/data/, the data files of the given revision (default
// "1.10 A11") and the message bases' own files in DIR/msgs/. The same seed
// gives the same files; --scale multiplies the number of users and bases
// (--scale 0 writes the smallest installation that has every kind of file).
// DIR must be new or empty: a directory that holds anything (an installation
// perhaps) is refused unless --force is given, which writes over the files of
// the same names.
#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "sample.h"

namespace {

int Usage() {
  std::fputs(
      "Usage: korvel-mksample DIR [REVISION] [--seed N] [--scale N] [--force]\n"
      "  REVISION: \"1.10 A11\" (default), \"1.12 A3\", \"1.12 A19\", \"1.12 A37\",\n"
      "            \"1.12 A39\" or \"1.12 A40\"\n"
      "  DIR must not exist or be empty; --force writes into a directory that holds\n"
      "  files, over those of the same names (korvel.dat, data/, msgs/)\n",
      stderr);
  return 64;
}

bool ParseNumber(const char* text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return end != text && *end == '\0';
}

// 1 when `dir` holds any name besides "." and "..", 0 when it holds none, -1
// when it cannot be listed.
int HoldsAnything(const std::string& dir) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return -1;
  int found = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      found = 1;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel::sample;
  std::string dir;
  std::string revision = kRevisions[0];
  bool haveRevision = false;
  long long seed = 1;
  long long scale = 1;
  bool force = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--seed" || a == "--scale") && i + 1 < argc) {
      long long v = 0;
      if (!ParseNumber(argv[++i], v) || v < 0 || (a == "--scale" && v > 10000)) return Usage();
      (a == "--seed" ? seed : scale) = v;
    } else if (a == "--force") {
      force = true;
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else if (dir.empty()) {
      dir = a;
    } else if (!haveRevision) {
      revision = a;
      haveRevision = true;
    } else {
      return Usage();
    }
  }
  if (dir.empty()) return Usage();

  Sample sample;
  sample.revision = -1;
  for (int r = 0; r < 6; ++r) {
    if (revision == kRevisions[r]) sample.revision = r;
  }
  if (sample.revision < 0) {
    std::fprintf(stderr, "korvel-mksample: unknown revision \"%s\"\n", revision.c_str());
    return Usage();
  }
  ::mkdir(dir.c_str(), 0755);
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) {
    std::fprintf(stderr, "korvel-mksample: cannot create %s\n", dir.c_str());
    return 1;
  }
  if (const int holds = HoldsAnything(resolved); holds != 0) {
    if (holds < 0) {
      std::fprintf(stderr, "korvel-mksample: %s is not a directory that can be listed\n", resolved);
      return 1;
    }
    if (!force) {
      std::fprintf(stderr,
                   "korvel-mksample: %s is not empty (it may hold an installation); nothing was written. "
                   "Give a new or empty directory, or --force to write over the files of the same names\n",
                   resolved);
      return 1;
    }
  }
  sample.root = std::string(resolved);
  if (sample.root.back() != '/') sample.root += '/';
  // Paths are stored in 80-character fields and names are appended to them.
  if (sample.root.size() > 50) {
    std::fprintf(stderr, "korvel-mksample: %s is too long a path (at most 50 characters)\n",
                 sample.root.c_str());
    return 1;
  }
  sample.dataPath = sample.root + "data/";
  sample.msgsPath = sample.root + "msgs/";
  ::mkdir(sample.dataPath.c_str(), 0755);
  ::mkdir(sample.msgsPath.c_str(), 0755);
  sample.rng = Rng(static_cast<std::uint64_t>(seed));
  sample.scale = static_cast<int>(scale);
  if (sample.scale == 0) {
    // The smallest installation that still has every kind of file.
    sample.userCount = 5;
    sample.msgBaseCount = 2;
    sample.fileBaseCount = 2;
    sample.filesPerBase = 3;
  } else {
    sample.userCount = 25 * sample.scale;
    sample.msgBaseCount = sample.scale < 6 ? 6 : sample.scale;
    sample.fileBaseCount = sample.scale < 8 ? 4 : sample.scale / 2;
    sample.filesPerBase = sample.scale < 3 ? 30 : 10 * sample.scale;
  }

  try {
    WriteConfig(sample);
    WriteUsers(sample);
    WriteMsgBases(sample);
    WriteFileBases(sample);
    WriteServers(sample);
    WriteEvents(sample);
    WriteThemes(sample);
    WriteGroups(sample);
    WriteLastReadFiles(sample);
    WriteScanFiles(sample);
    WriteFileLists(sample);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel-mksample: %s\n", e.what());
    return 1;
  }
  std::printf("Sample installation of revision %s written to %s\n", kRevisions[sample.revision],
              sample.root.c_str());
  return 0;
}
