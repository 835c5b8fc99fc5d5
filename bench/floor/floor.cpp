// korvel-floor: the least file work a chain run could do, for setting the
// updater beside it. It replays a plan (written by bench/floor_bench.py from a
// trace of one run of the updater on the same installation) in a directory:
//
//   stage                   a stage starts
//   read NAME               read the file whole, once a stage
//   new TEMP TARGET SIZE    write SIZE bytes to TEMP in one pass, flush it,
//                           rename it over TARGET
//
// and at the end of each stage flushes every directory it renamed in, once.
// Names are relative to the directory given. Plain system calls: no journal,
// no attributes, no checks beyond the calls' own results.
//
//   korvel-floor PLAN DIR
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBlock = 64 * 1024;

int Fail(const std::string& what) {
  std::fprintf(stderr, "korvel-floor: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

std::string DirectoryOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? "." : name.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: korvel-floor PLAN DIR\n");
    return 2;
  }
  std::ifstream plan(argv[1]);
  if (!plan) return Fail(argv[1]);
  if (chdir(argv[2]) != 0) return Fail(argv[2]);
  std::vector<char> buffer(kBlock, 'k');
  std::set<std::string> readThisStage;
  std::set<std::string> directories;
  const auto endStage = [&]() -> int {
    for (const std::string& dir : directories) {
      const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || fsync(fd) != 0) return Fail(dir);
      close(fd);
    }
    directories.clear();
    readThisStage.clear();
    return 0;
  };
  std::string line;
  while (std::getline(plan, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "stage") {
      if (endStage() != 0) return 1;
    } else if (kind == "read") {
      std::string name;
      words >> name;
      if (!readThisStage.insert(name).second) continue;
      const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;  // made later in the run than the trace saw it read
      while (read(fd, buffer.data(), buffer.size()) > 0) {
      }
      close(fd);
    } else if (kind == "new") {
      std::string temp, target;
      long long size = 0;
      words >> temp >> target >> size;
      const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return Fail(temp);
      while (size > 0) {
        const std::size_t piece = size < static_cast<long long>(kBlock) ? static_cast<std::size_t>(size) : kBlock;
        if (write(fd, buffer.data(), piece) != static_cast<ssize_t>(piece)) return Fail(temp);
        size -= static_cast<long long>(piece);
      }
      if (fsync(fd) != 0) return Fail(temp);
      close(fd);
      if (rename(temp.c_str(), target.c_str()) != 0) return Fail(temp);
      directories.insert(DirectoryOf(target));
    }
  }
  return endStage();
}
