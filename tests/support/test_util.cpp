/*
 * Gives tests scratch directories, file helpers, console capture and a way to run the built
 * programs as child processes, also as another account. For an account, RunProgram first asks
 * Copies() for an executable that account can reach, then forks, takes on the account, and gathers
 * both output streams, the exit status and any failure to start. CannotRunAs makes the same
 * lookups ahead of time and returns the reason as text, without recording a test failure. The
 * working directory, the console sinks and the executable copies belong to the whole process, so
 * tests share them.
 */
#include "support/test_util.h"
#include "convert/console.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>


namespace korvel::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
  // real name. The slash added below lets file names be appended directly.
  std::string pattern = (fs::temp_directory_path() / "korvel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern + "/";
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back any permission a test took away, so everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A directory is visited before its contents, so it is opened up before increment tries to
    // enter it.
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
  // The old directory may be gone by now; the error is dropped because a destructor must not
  // throw.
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
  // Stream buffer iterators take the raw bytes; formatted extraction would skip white space.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void MakeDir(const std::string& path) { fs::create_directories(path); }

// Names are relative and the list is sorted, because directory order is unspecified; two trees in
// different places can then be compared directly. Empty directories leave no trace in the result.
std::vector<std::pair<std::string, Bytes>> Snapshot(const std::string& dir) {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || IsRunLog(entry.path().string())) continue;
    files.emplace_back(fs::relative(entry.path(), dir).string(), ReadFile(entry.path().string()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool IsRunLog(const std::string& name) { return name.ends_with("korvel-upgrade.log"); }

Bytes PatternRecord(std::size_t size, unsigned seed) {
  Bytes record(size);
  // Values run from 1 to 251, so a pattern byte is never mistaken for a zeroed one. With seed 3
  // the record starts 4, 11, 18, and byte 36 wraps to 5.
  for (std::size_t i = 0; i < size; ++i) record[i] = static_cast<Byte>((seed + i * 7) % 251 + 1);
  return record;
}

void PutTextAt(Bytes& record, std::size_t offset, std::string_view text) {
  // The length byte comes first, so the last text byte is at offset + size; at() throws before
  // anything is written. "abc" at 17 puts 3 at 17 and the letters at 18 to 20. The length byte can
  // hold at most 255.
  record.at(offset + text.size());  // bounds check
  record[offset] = static_cast<Byte>(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) record[offset + 1 + i] = static_cast<Byte>(text[i]);
}

// The texts are laid over a pattern, so bytes after each text stay non-zero. The stamp has room
// for 16 characters before offset 17, and the root path for 80 before offset 98.
Bytes ConfigRecord(std::string_view stamp, std::string_view rootPath, std::string_view dataPath) {
  Bytes record = PatternRecord(5282, 3);
  PutTextAt(record, 0, stamp);
  PutTextAt(record, 17, rootPath);
  PutTextAt(record, 98, dataPath);
  return record;
}

// Replays the output as a terminal would show it: carriage return and backspace only move the
// cursor, and later characters overwrite. "10%\r20%\n" becomes "20%\n", and "abc\b \n" becomes
// "ab\n", since trailing spaces are cut at each line end. A last line without a line end keeps its
// spaces.
std::string Screen(const std::string& raw) {
  std::string lines, line;
  std::size_t cursor = 0;
  for (char c : raw) {
    if (c == '\r') {  // back to the line's start (a terminal's line end is "\r\n")
      cursor = 0;
      continue;
    }
    if (c == '\n') {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      lines += line + "\n";
      line.clear();
      cursor = 0;
    } else if (c == '\b') {
      if (cursor > 0) --cursor;
    } else {
      // The cursor never passes the end of the line, so appending always writes at the cursor.
      if (cursor < line.size()) line[cursor] = c;
      else line += c;
      ++cursor;
    }
  }
  return lines + line;
}

ConsoleCapture::ConsoleCapture() {
  // Both sinks hold `this`, so they must be taken out before the object goes, which the destructor
  // does.
  SetConsoleSink([this](std::string_view text) { text_.append(text); });
  SetErrorSink([this](std::string_view text) { errors_.append(text); });
}

// The sinks are emptied, not set back to earlier ones, so captures do not nest.
ConsoleCapture::~ConsoleCapture() {
  SetConsoleSink({});
  SetErrorSink({});
}

namespace {

// Why account `uid` cannot do `mode` (access(2) bits) to `path`; empty when it
// can. Asked in a child that has become the account, so every directory on the
// way counts as the account sees it.
std::string AccountCannot(int uid, const std::string& path, int mode) {
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  // The child leaves through _exit, so it neither flushes output buffers copied from the test nor
  // runs its exit handlers.
  if (pid == 0) {
    const gid_t gid = static_cast<gid_t>(uid);
    // The user id goes last: once root is given up, the groups can no longer be changed. Status
    // 255 is kept for a failure here; other non-zero statuses carry the errno of access, which
    // checks the real user id that setuid has just changed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(255);
    ::_exit(::access(path.c_str(), mode) == 0 ? 0 : (errno & 0xff));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "the check as account " + std::to_string(uid) + " did not end";
  const int code = WEXITSTATUS(status);
  if (code == 0) return {};
  if (code == 255) return "cannot take on account " + std::to_string(uid) + " (not root?)";
  return "account " + std::to_string(uid) + " cannot " + (mode == X_OK ? "enter or run " : "reach ") + path + ": " +
         std::strerror(code);
}

// Copies of the built executables that other accounts can run, for a build
// tree out of their reach (a checkout under a home directory of mode 0700).
// They live in a directory of this process under the temporary directory,
// removed when the process that made it ends.
class AccountCopies {
 public:
  ~AccountCopies() {
    // A forked child that ends through exit would run this destructor too; the process id keeps it
    // from removing the directory its parent still uses.
    if (dir_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A path of `program` that account `uid` can run, or empty with `why` set.
  std::string For(const std::string& program, int uid, std::string* why) {
    const std::string key = std::to_string(uid) + " " + program;
    // Only successes are remembered, so a failed lookup is tried again and sets `why` each time.
    if (const auto known = found_.find(key); known != found_.end()) return known->second;
    std::string path = Find(program, uid, why);
    if (!path.empty()) found_[key] = path;
    return path;
  }

  // Whether `program` is `built` or this process's copy of it.
  bool Is(const std::string& program, const std::string& built) const {
    // RunProgram may have swapped the path for a copy, so its exit-status check has to recognise
    // both.
    return program == built || (!dir_.empty() && program == dir_ + fs::path(built).filename().string());
  }

 private:
  std::string Find(const std::string& program, int uid, std::string* why) {
    if (AccountCannot(uid, program, X_OK).empty()) return program;
    const std::string name = fs::path(program).filename().string();
    if (dir_.empty()) {
      std::string pattern = (fs::temp_directory_path() / "korvel-test-bin-XXXXXX").string();
      // mkdtemp makes the directory with mode 0700, which would shut out the very accounts the
      // copies are for.
      if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 0755) != 0) {
        *why = "cannot make a directory for copies of the executables under " + fs::temp_directory_path().string();
        return {};
      }
      dir_ = pattern + "/";
      owner_ = ::getpid();
    }
    const std::string copy = dir_ + name;
    // A copy made for one account serves the next. Copies are told apart by file name alone, so
    // the programs need different names.
    if (!FileExists(copy)) {
      std::error_code ec;
      // The copy gets its final name only when it is complete and executable, so finding that name
      // is enough to know it is finished.
      fs::copy_file(program, copy + ".part", ec);
      if (!ec) fs::permissions(copy + ".part", fs::perms(0755), ec);
      if (!ec) fs::rename(copy + ".part", copy, ec);
      if (ec) {
        *why = "cannot copy " + program + " to " + copy + ": " + ec.message();
        return {};
      }
    }
    // The temporary directory may itself be closed to the account, so the copy is checked like the
    // original.
    if (std::string cannot = AccountCannot(uid, copy, X_OK); !cannot.empty()) {
      *why = program + " is out of reach of account " + std::to_string(uid) + ", and so is its copy: " + cannot +
             " (set TMPDIR to a directory every account can enter)";
      return {};
    }
    return copy;
  }

  std::map<std::string, std::string> found_;  // "uid program" -> what that account runs
  std::string dir_;
  pid_t owner_ = 0;
};

// Made on first use and destroyed at normal process exit, which is when the copies are removed.
AccountCopies& Copies() {
  static AccountCopies copies;
  return copies;
}

// What the child writes to the parent when it could not start the program.
[[noreturn]] void StartFailed(int fd, const char* what) {
  // Runs in the child; any text on this pipe tells the parent that the start failed.
  const std::string text = std::string(what) + ": " + std::strerror(errno);
  (void)!::write(fd, text.data(), text.size());
  ::_exit(127);
}

}  // namespace

// Returns the first obstacle, or empty when there is none. The paths found here are remembered, so
// later runs as this account skip the checks.
std::string CannotRunAs(int uid, const std::string& dir) {
  if (std::string cannot = AccountCannot(uid, dir, X_OK); !cannot.empty()) {
    return cannot + " (set TMPDIR to a directory every account can enter)";
  }
  for (const std::string& program : {UpgradeBinary(), MksampleBinary(), FaultyBinary()}) {
    std::string why;
    if (Copies().For(program, uid, &why).empty()) return why;
  }
  return {};
}

// A negative `uid` keeps the current account. Failures are both recorded in the test and returned
// with the cause in `err`; only a failed pipe or fork throws.
ProgramResult RunProgram(const std::string& given, const std::vector<std::string>& args,
                         const std::string& cwd, const std::vector<std::string>& env, int uid) {
  ProgramResult result;
  std::string program = given;
  if (uid >= 0) {
    std::string why;
    program = Copies().For(given, uid, &why);
    if (program.empty()) {
      result.err = why;
      ADD_FAILURE() << "could not run " << given << " as account " << uid << ": " << why;
      return result;
    }
  }
  int pipeFds[2];
  int errFds[2];
  int startFds[2];  // closed by a successful exec; carries the cause of a failed start
  if (::pipe(pipeFds) != 0 || ::pipe(errFds) != 0 || ::pipe2(startFds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(errFds[1], 2);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(errFds[0]);
    ::close(errFds[1]);
    ::close(startFds[0]);
    // The account is taken on before the directory is entered, so the account's own permissions
    // decide whether `cwd` can be reached.
    if (uid >= 0) {
      const gid_t gid = static_cast<gid_t>(uid);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0) {
        StartFailed(startFds[1], "cannot take on the account");
      }
    }
    if (::chdir(cwd.c_str()) != 0) StartFailed(startFds[1], "cannot enter the working directory");
    // putenv keeps the pointer rather than a copy; the strings outlive the exec. Entries add to or
    // replace the inherited environment.
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // execv returns only when it has failed.
    StartFailed(startFds[1], "cannot execute the program");
  }
  ::close(pipeFds[1]);
  ::close(errFds[1]);
  ::close(startFds[1]);
  std::string startFailure;
  // Ends at end of file, when the exec or the child's exit closes the last write end. The parent
  // must have closed its own write end first, or this would wait for ever.
  for (char c; ::read(startFds[0], &c, 1) == 1;) startFailure += c;
  ::close(startFds[0]);
  // Both streams are read as they come, so that neither pipe fills up.
  char buffer[4096];
  bool outOpen = true;
  bool errOpen = true;
  while (outOpen || errOpen) {
    // poll ignores an entry whose descriptor is -1, so a finished stream does not wake the loop
    // again and again.
    pollfd fds[2] = {{outOpen ? pipeFds[0] : -1, POLLIN, 0}, {errOpen ? errFds[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive without POLLIN, so any event leads to a read; its result of 0 then
      // marks the stream as ended.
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
  // -1 stands for an end by signal, which no exit status can equal.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A program that never started proves nothing, whatever the test compares.
  if (!startFailure.empty()) {
    result.started = false;
    result.err = startFailure;
    ADD_FAILURE() << "could not start " << program << " in " << cwd
                  << (uid >= 0 ? " as account " + std::to_string(uid) : std::string()) << ": " << startFailure;
    return result;
  }
  result.started = true;
  // The updater ends with 0, 1 or 2 and nothing else; the faulty build may
  // also be stopped by its own SIGKILL.
  const bool faulty = Copies().Is(program, FaultyBinary());
  if (Copies().Is(program, UpgradeBinary()) || faulty) {
    // Status 2 passes and 3 does not. A SIGKILL leaves the status at -1, so it passes only through
    // the second half, and only for the faulty build.
    const bool expected = (result.status >= 0 && result.status <= 2) || (faulty && WIFSIGNALED(status) &&
                                                                         WTERMSIG(status) == SIGKILL);
    if (!expected) {
      ADD_FAILURE() << program << " ended with "
                    << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                            : "status " + std::to_string(result.status))
                    << ", not 0, 1 or 2\n--- standard output:\n"
                    << result.out << "--- standard error:\n"
                    << result.err;
    }
  }
  return result;
}

// These paths are fixed when the tests are compiled; Is compares them as exact text.
std::string UpgradeBinary() { return KORVEL_UPGRADE_BIN; }
std::string MksampleBinary() { return KORVEL_MKSAMPLE_BIN; }
std::string FaultyBinary() { return KORVEL_FAULTY_BIN; }

}  // namespace korvel::test
