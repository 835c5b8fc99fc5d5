// The lookup of a name's held directory as the number of held directories
// grows: 5,000 message bases each in a directory of its own (5,000 held base
// directories) against the same 5,000 bases in one directory (one held base
// directory). Each iteration locates every file name of every base (its .jlr
// and .scn, spelled by an absolute Path as mbases.dat holds it), as the file
// layer does for each call it makes on a name.
//
//   HeldLookup/ours-own-directories/N  N bases, N held directories
//   HeldLookup/one-directory/N         N bases, one held directory
//
// The summary of hash_bench.cpp prints own-directories / one-directory, the
// median and the spread over repetitions: run with
// --benchmark_filter=HeldLookup --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true. A lookup that is
// O(depth x log held) stays near 1; one that looks at every held directory
// grows with N.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/held_dirs.h"

namespace {

using namespace korvel;
namespace fs = std::filesystem;

// A root directory with the bases' directories under msgs/, held as a run
// holds them, and the names of their files; everything let go and removed
// when the object goes.
class HeldBases {
 public:
  HeldBases(int bases, bool ownDirectories) {
    char pattern[] = "/tmp/korvel-held-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    top_ = std::string(pattern) + "/";
    std::error_code ec;
    fs::create_directories(top_ + "data", ec);
    fs::create_directories(top_ + "msgs", ec);
    if (::getcwd(saved_, sizeof saved_) == nullptr || ::chdir(top_.c_str()) != 0) return;
    (void)HoldDirectory("");
    (void)HoldDirectoryAlias(top_, "");
    (void)HoldDirectory("data/");
    MakeRoomToHold(static_cast<std::size_t>(ownDirectories ? bases : 1), kSpareDescriptors);
    if (!ownDirectories && !HoldDirectory(top_ + "msgs/")) return;
    for (int b = 0; b < bases; ++b) {
      const std::string name = "b" + std::to_string(b);
      std::string directory = top_ + "msgs/";
      if (ownDirectories) {
        directory += name + "/";
        fs::create_directory(directory, ec);
        if (!HoldDirectory(directory)) return;
      }
      names_.push_back(directory + name + ".jlr");
      names_.push_back(directory + name + ".scn");
    }
    ready_ = true;
  }
  ~HeldBases() {
    ReleaseDirectories();
    if (saved_[0] != '\0' && ::chdir(saved_) != 0) std::perror("chdir");
    std::error_code ec;
    if (!top_.empty()) fs::remove_all(top_, ec);
  }
  HeldBases(const HeldBases&) = delete;
  HeldBases& operator=(const HeldBases&) = delete;

  [[nodiscard]] bool Ready() const { return ready_; }
  [[nodiscard]] const std::vector<std::string>& Names() const { return names_; }

 private:
  std::string top_;
  char saved_[4096] = {};
  std::vector<std::string> names_;
  bool ready_ = false;
};

void Lookup(benchmark::State& state, bool ownDirectories) {
  const HeldBases held(static_cast<int>(state.range(0)), ownDirectories);
  if (!held.Ready()) {
    state.SkipWithError("the base directories could not be made or held");
    return;
  }
  for (auto _ : state) {
    for (const std::string& name : held.Names()) {
      const Located at = Locate(name);
      benchmark::DoNotOptimize(at.dir);
      benchmark::DoNotOptimize(at.name.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(held.Names().size()));
}

void LookupOwn(benchmark::State& state) { Lookup(state, true); }
void LookupOne(benchmark::State& state) { Lookup(state, false); }

}  // namespace

BENCHMARK(LookupOwn)->Name("HeldLookup/ours-own-directories")->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(LookupOne)->Name("HeldLookup/one-directory")->Arg(5000)->Unit(benchmark::kMicrosecond);
