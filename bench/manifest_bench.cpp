// Time and memory to read the manifest of a large backup, in both forms:
//
//   ManifestRead/log/N     the log of an unfinished run: a head, then N
//                          records (nine in ten a kept file, one in ten
//                          another file put at an earlier entry's path),
//                          each followed by its checkpoint
//   ManifestRead/whole/N   the whole form a finished run leaves
//
// N is the number of records. Besides the time of ReadManifest, each reports
// the peak resident memory of a fresh process that reads the manifest once
// (peak_MiB), the same for one that reads nothing (base_MiB), and the
// manifest's size (file_MiB). As reported:
//   build/default/korvel_bench --benchmark_filter='ManifestRead'
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "driver/manifest.h"
#include "support/file_ops.h"

namespace {

korvel::FileIdentity IdentityNumber(std::uint64_t n) {
  korvel::FileIdentity id;
  id.exists = true;
  id.device = 2049;
  id.inode = 1000000 + n;
  id.size = static_cast<std::int64_t>(4096 + n);
  id.mtimeNs = 1700000000123456789LL + static_cast<std::int64_t>(n);
  return id;
}

korvel::ManifestEntry EntryNumber(std::uint64_t n) {
  korvel::ManifestEntry e;
  e.path = "/srv/bbs/data/msgs/area" + std::to_string(n) + ".jhr";
  e.original = IdentityNumber(n);
  e.mode = 0640;
  e.uid = 1000;
  e.gid = 1000;
  e.sha512 = std::string(128, "0123456789abcdef"[n % 16]);
  e.kept = korvel::KeptName(n + 1);
  e.copied = true;
  e.placed = {IdentityNumber(n + 5000000)};
  return e;
}

// The manifest of `records` records, written in a fresh directory by a
// process of its own (so that the memory of the writing is not that of the
// reading measured after it).
struct LargeBackup {
  std::string dir;
  std::int64_t bytes = 0;

  LargeBackup(std::int64_t records, bool log) {
    // On a tmpfs when there is one: each appended record is flushed.
    std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/korvel-manifest-bench-XXXXXX"
                                                          : "/tmp/korvel-manifest-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    const pid_t pid = ::fork();
    if (pid == 0) {
      korvel::Manifest m;
      m.root = "/srv/bbs";
      m.dataPath = "data/";
      m.fromRevision = "1.10 A11";
      m.temporaries = {{"/srv/bbs/data/users.new", false}, {"/srv/bbs/korvel.dat.new", false}};
      if (!log) {
        for (std::int64_t i = 0; i < records; ++i) m.entries.push_back(EntryNumber(static_cast<std::uint64_t>(i)));
        m.state = korvel::Manifest::State::Complete;
        ::_exit(korvel::WriteManifest(dir, m) == korvel::kFileOk ? 0 : 1);
      }
      // The entries at once, as a resumed run writes its log anew; then one
      // in ten records another file put at an earlier entry's path.
      const std::int64_t again = records / 10;
      for (std::int64_t i = 0; i < records - again; ++i) m.entries.push_back(EntryNumber(static_cast<std::uint64_t>(i)));
      korvel::ManifestLog writer;
      if (writer.Start(dir, m) != korvel::kFileOk) ::_exit(1);
      for (std::int64_t i = 0; i < again; ++i) {
        const std::uint64_t at = static_cast<std::uint64_t>(i * 9);
        if (writer.AddPlaced(m.entries[at].path, IdentityNumber(9000000 + at)) != korvel::kFileOk) ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "the manifest could not be written in %s\n", dir.c_str());
      return;
    }
    bytes = korvel::IdentityOf(dir + "/" + korvel::kManifestName).size;
  }
  ~LargeBackup() {
    if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());
  }
};

// The peak resident memory, in KiB, of a fresh child that reads the manifest
// in `dir` once (or nothing, with `read` false); -1 when it failed. The child
// starts with what this process holds resident, so what this process freed
// is given back to the system first.
long PeakOfAReader(const std::string& dir, bool read) {
  (void)::malloc_trim(0);
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    long peak = -1;
    korvel::Manifest m;
    std::string problem;
    if (!read || korvel::ReadManifest(dir, m, problem)) {
      struct rusage usage {};
      if (::getrusage(RUSAGE_SELF, &usage) == 0) peak = usage.ru_maxrss;
    }
    (void)!::write(fds[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(fds[1]);
  long peak = -1;
  if (pid < 0 || ::read(fds[0], &peak, sizeof peak) != static_cast<ssize_t>(sizeof peak)) peak = -1;
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return peak;
}

void Read(benchmark::State& state, bool log) {
  const LargeBackup backup(state.range(0), log);
  if (backup.bytes <= 0) {
    state.SkipWithError("no manifest");
    return;
  }
  const long base = PeakOfAReader(backup.dir, false);
  const long peak = PeakOfAReader(backup.dir, true);
  for (auto _ : state) {
    korvel::Manifest m;
    std::string problem;
    if (!korvel::ReadManifest(backup.dir, m, problem)) state.SkipWithError(problem.c_str());
    benchmark::DoNotOptimize(m.entries.data());
  }
  state.counters["file_MiB"] = static_cast<double>(backup.bytes) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
  state.counters["base_MiB"] = static_cast<double>(base) / 1024;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * backup.bytes);
}

void ReadLog(benchmark::State& state) { Read(state, true); }
void ReadWhole(benchmark::State& state) { Read(state, false); }

}  // namespace

BENCHMARK(ReadLog)->Name("ManifestRead/log")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadWhole)->Name("ManifestRead/whole")->Arg(100000)->Unit(benchmark::kMillisecond);
