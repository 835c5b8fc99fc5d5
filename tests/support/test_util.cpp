#include "support/test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/console.h"

namespace korvel::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "korvel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern + "/";
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back any permission a test took away, so everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedChdir::ScopedChdir(const std::string& dir) {
  saved_ = fs::current_path().string();
  fs::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  fs::current_path(saved_, ec);
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteFile(const std::string& path, std::string_view text) {
  WriteFile(path, Bytes(text.begin(), text.end()));
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void MakeDir(const std::string& path) { fs::create_directories(path); }

std::vector<std::pair<std::string, Bytes>> Snapshot(const std::string& dir) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    files.emplace_back(fs::relative(entry.path(), dir).string(), ReadFile(entry.path().string()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

Bytes PatternRecord(std::size_t size, unsigned seed) {
  Bytes record(size);
  for (std::size_t i = 0; i < size; ++i) record[i] = static_cast<Byte>((seed + i * 7) % 251 + 1);
  return record;
}

void PutTextAt(Bytes& record, std::size_t offset, std::string_view text) {
  record.at(offset + text.size());  // bounds check
  record[offset] = static_cast<Byte>(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) record[offset + 1 + i] = static_cast<Byte>(text[i]);
}

Bytes ConfigRecord(std::string_view stamp, std::string_view rootPath, std::string_view dataPath) {
  Bytes record = PatternRecord(5282, 3);
  PutTextAt(record, 0, stamp);
  PutTextAt(record, 17, rootPath);
  PutTextAt(record, 98, dataPath);
  return record;
}

void InstallConfig(const TempDir& dir, std::string_view stamp) {
  MakeDir(dir / "data");
  WriteFile(dir / "korvel.dat", ConfigRecord(stamp, dir.Path(), dir / "data/"));
}

ConsoleCapture::ConsoleCapture() {
  SetConsoleSink([this](std::string_view text) { text_.append(text); });
  SetErrorSink([this](std::string_view text) { errors_.append(text); });
}

ConsoleCapture::~ConsoleCapture() {
  SetConsoleSink({});
  SetErrorSink({});
}

namespace {
int writesToFail = 0;
int writeErrno = 0;
ssize_t FailingWrite(int fd, const void* buf, std::size_t count) {
  if (writesToFail > 0) {
    --writesToFail;
    errno = writeErrno;
    return -1;
  }
  return RealSysCalls().write(fd, buf, count);
}
}  // namespace

FailNextWrites::FailNextWrites(int count, int err) {
  writesToFail = count;
  writeErrno = err;
  Sys().write = FailingWrite;
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const std::vector<std::string>& env, int uid) {
  int pipeFds[2];
  int errFds[2];
  if (::pipe(pipeFds) != 0 || ::pipe(errFds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(errFds[1], 2);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(errFds[0]);
    ::close(errFds[1]);
    if (uid >= 0) {
      const gid_t gid = static_cast<gid_t>(uid);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(126);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  ::close(errFds[1]);
  ProgramResult result;
  // Both streams are read as they come, so that neither pipe fills up.
  char buffer[4096];
  bool outOpen = true;
  bool errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outOpen ? pipeFds[0] : -1, POLLIN, 0}, {errOpen ? errFds[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(pipeFds[0]);
  ::close(errFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string UpgradeBinary() { return KORVEL_UPGRADE_BIN; }
std::string MksampleBinary() { return KORVEL_MKSAMPLE_BIN; }
std::string FaultyBinary() { return KORVEL_FAULTY_BIN; }

}  // namespace korvel::test
