// Time to take up the journal of a large interrupted stage: 30,000 files,
// each recorded as replaced and done (60,000 records), and none left to move.
//
//   JournalTakeUp/run/N     Recover, as a run takes the journal up
//   JournalTakeUp/check/N   Peek, as --check looks ahead
//
// N is the number of files. As reported:
//   build/default/korvel_bench --benchmark_filter='JournalTakeUp'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/file_ops.h"
#include "support/journal.h"
#include "support/journal_format.h"

namespace {

using korvel::journal::Record;

// A stage of `count` files in a fresh directory, and its journal.
struct LargeStage {
  std::string dir;
  std::vector<korvel::journal::StageFile> files;
  korvel::journal::Place place;

  explicit LargeStage(int count) {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array. If
    // it fails, dir stays empty and the destructor removes nothing.
    char pattern[] = "/tmp/korvel-journal-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    // The revision here, the one both benchmarks pass and the one Files() answers to have to stay
    // the same text. With 3,000 files the journal holds this record and 6,000 more.
    std::string text = korvel::journal::Encode({.kind = Record::Kind::Begin, .revision = "1.12 A37", .next = "1.12 A39"}) + "\n";
    for (int i = 0; i < count; ++i) {
      const std::string target = dir + "/f" + std::to_string(i) + ".jlr";
      const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      if (fd < 0 || ::write(fd, "x", 1) != 1) std::perror(target.c_str());
      ::close(fd);
      // The .new file is listed but not created: the target already stands in its place, as after
      // a finished move.
      files.push_back({target + ".new", target, target});
      // Taken once the byte is written and the file closed, so that the identity in both records
      // is that of the file on disk.
      const korvel::FileIdentity id = korvel::IdentityOf(target);
      text += korvel::journal::Encode({.kind = Record::Kind::Replace, .newFile = target + ".new", .target = target,
                                       .identity = id}) + "\n";
      text += korvel::journal::Encode({.kind = Record::Kind::Done, .target = target, .identity = id}) + "\n";
    }
    const std::string path = dir + "/korvel.jnl";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::perror(path.c_str());
    ::close(fd);
    place = {path, ""};
  }
  ~LargeStage() {
    if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());
  }
  // The returned function keeps a pointer to this stage, so it must not be called after the stage
  // is gone. Each call copies the whole file list into out, which counts in the time if made
  // inside the loop.
  korvel::journal::StageFiles Files() const {
    return [this](const std::string& revision, const std::string&,
                  std::vector<korvel::journal::StageFile>& out) -> korvel::journal::StageNames {
      // For another revision out is left untouched.
      if (revision != "1.12 A37") return {.known = false, .lookup = korvel::kFileOk, .lookupPath = {}};
      out = files;
      return {.known = true, .lookup = korvel::kFileOk, .lookupPath = {}};
    };
  }
};

void TakeUpRun(benchmark::State& state) {
  // Built before the loop, so writing the files and the journal is not timed.
  LargeStage stage(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    korvel::journal::Journal journal(stage.place);
    const korvel::journal::Recovery r = journal.Recover("1.12 A37", stage.Files());
    // Another outcome would mean that different work was timed, so it is reported as an error.
    if (r.kind != korvel::journal::Recovery::Kind::Resumable) state.SkipWithError(r.problem.text.c_str());
    journal.Leave();
  }
}

void TakeUpCheck(benchmark::State& state) {
  LargeStage stage(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const korvel::journal::Preview p = korvel::journal::Peek(stage.place, "1.12 A37", stage.Files());
    if (p.kind != korvel::journal::Preview::Kind::Open) state.SkipWithError(p.problem.text.c_str());
  }
}

}  // namespace

// The two sizes are tenfold apart: time that grows in step with the number of files shows as about
// ten times as much for 30,000 as for 3,000.
BENCHMARK(TakeUpRun)->Name("JournalTakeUp/run")->Arg(3000)->Arg(30000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TakeUpCheck)->Name("JournalTakeUp/check")->Arg(3000)->Arg(30000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
