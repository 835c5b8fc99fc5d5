// The last-read and scan conversions beside their floor: a program that reads
// the same files once, writes each new file once, flushes it and renames it
// into place, with plain system calls and nothing else (no journal, no
// attribute copy, no checks).
//
//   LastRead/ours/S       ConvertLastReadPointers on a korvel-mksample installation
//                         of scale S at 1.10 A11, under the stage journal as a run has it
//   LastRead/floor/S      the floor of the same work
//   LastRead/unjournaled/S  ours without the journal (only to show what the
//                         journal's records and flushes cost)
//   ScanSettings/ours/S   ConvertScanSettings on the same at 1.12 A19
//   ScanSettings/floor/S  its floor
//   ScanSettings/unjournaled/S  ours without the journal
//
// Every iteration starts on a freshly written installation (written while the
// clock is stopped, so its files are in the page cache for both sides alike).
// The summary of hash_bench.cpp prints ours/floor, from the quickest
// repetition of each; run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true for the spread and for both
// sides to see the same machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/console.h"
#include "convert/conversions.h"
#include "convert/file_names.h"
#include "convert/records/file_base_record.h"
#include "convert/records/last_read_record.h"
#include "convert/records/msg_base_record.h"
#include "convert/records/scan_record.h"
#include "convert/records/user_record.h"
#include "driver/chain.h"
#include "driver/config.h"
#include "support/bytes.h"
#include "support/journal.h"

namespace {

using namespace korvel;
namespace fs = std::filesystem;

std::string Mksample() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "korvel-mksample").string();
}

// A sample installation, written anew by Fresh() and the working directory
// (with korvel.dat read) while the object lives.
class Sample {
 public:
  Sample(const char* revision, int scale) : revision_(revision), scale_(scale) {
    char pattern[] = "/tmp/korvel-early-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    top_ = pattern;
    root_ = top_ + "/bbs/";
    if (::getcwd(saved_, sizeof saved_) == nullptr) saved_[0] = '\0';
    SetConsoleSink([](std::string_view) {});
  }
  ~Sample() {
    SetConsoleSink({});
    if (saved_[0] != '\0' && ::chdir(saved_) != 0) std::perror("chdir");
    std::error_code ec;
    if (!top_.empty()) fs::remove_all(top_, ec);
  }
  Sample(const Sample&) = delete;
  Sample& operator=(const Sample&) = delete;

  [[nodiscard]] bool Fresh() {
    if (top_.empty() || ::chdir(top_.c_str()) != 0) return false;
    std::error_code ec;
    fs::remove_all(root_, ec);
    const std::string command = "'" + Mksample() + "' '" + root_ + "' '" + revision_ + "' --scale " +
                                std::to_string(scale_) + " >/dev/null";
    if (std::system(command.c_str()) != 0 || ::chdir(root_.c_str()) != 0) return false;
    if (ReadConfigPrefix() != ConfigReadResult::Ok) return false;
    return true;
  }

 private:
  std::string revision_;
  int scale_;
  std::string top_;
  std::string root_;
  char saved_[4096] = {};
};

// The floor writes every new file in its new layout, but applies only the
// rules that cost something per record (the UserId looked up or copied, the
// old record taken where there is one).

// ---- The floor ---------------------------------------------------------------

std::vector<Byte> ReadWhole(const std::string& path, bool& exists) {
  std::vector<Byte> bytes;
  exists = false;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return bytes;
  exists = true;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t got = ::read(fd, bytes.data(), bytes.size());
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  ::close(fd);
  return bytes;
}

bool WriteAndRename(const std::string& newPath, const std::string& path, const std::vector<Byte>& bytes) {
  const int fd = ::open(newPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                       ::fsync(fd) == 0;
  return ::close(fd) == 0 && written && ::rename(newPath.c_str(), path.c_str()) == 0;
}

// users.dat is read in pieces of this size: the floor too holds no more of it
// than a buffer.
constexpr std::size_t kUsersPiece = 1 << 20;

std::vector<std::uint32_t> FloorUserIds() {
  std::vector<std::uint32_t> ids;
  const int fd = ::open((DataPath() + "users.dat").c_str(), O_RDONLY);
  if (fd < 0) return ids;
  std::vector<Byte> piece(kUsersPiece / user_record::kSize * user_record::kSize);
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got <= 0) break;
    for (ssize_t at = 0; at + user_record::kSize <= got; at += user_record::kSize) {
      ids.push_back(Get32(piece.data() + at + user_record::kUserId));
    }
  }
  ::close(fd);
  return ids;
}

bool FloorLastRead() {
  namespace mb = msg_base_record::old_layout;
  namespace lr = last_read_record;
  const std::vector<std::uint32_t> ids = FloorUserIds();
  bool exists = false;
  const std::vector<Byte> bases = ReadWhole(DataPath() + "mbases.dat", exists);
  for (std::size_t b = 0; b + mb::kSize <= bases.size(); b += mb::kSize) {
    const std::string path = GetText(&bases[b + mb::kPath], mb::kPathCapacity) +
                             GetText(&bases[b + mb::kFileName], mb::kFileNameCapacity) + ".jlr";
    std::vector<Byte> file = ReadWhole(path, exists);
    if (!exists) continue;
    for (std::size_t r = 0; r + lr::kSize <= file.size(); r += lr::kSize) {
      const auto ref = static_cast<std::int32_t>(Get32(&file[r + lr::kUserRef]));
      Put32(&file[r + lr::kUserRef], ref >= 1 && static_cast<std::size_t>(ref) <= ids.size()
                                         ? ids[static_cast<std::size_t>(ref - 1)]
                                         : static_cast<std::uint32_t>(lr::kNoUser));
    }
    if (!WriteAndRename(path + ".new", path, file)) return false;
  }
  return true;
}

bool FloorScanSettings() {
  namespace mb = msg_base_record::old_layout;
  namespace fb = file_base_record::old_layout;
  namespace sr = scan_record;
  const std::vector<std::uint32_t> ids = FloorUserIds();
  bool exists = false;
  const std::vector<Byte> msgBases = ReadWhole(DataPath() + "mbases.dat", exists);
  const std::vector<Byte> fileBases = ReadWhole(DataPath() + "fbases.dat", exists);
  std::vector<Byte> out;
  for (std::size_t b = 0; b + mb::kSize <= msgBases.size(); b += mb::kSize) {
    const std::string stem = GetText(&msgBases[b + mb::kPath], mb::kPathCapacity) +
                             GetText(&msgBases[b + mb::kFileName], mb::kFileNameCapacity);
    const std::vector<Byte> old = ReadWhole(ScanName(stem), exists);
    out.assign(ids.size() * sr::new_msg::kSize, 0);
    for (std::size_t k = 0; k < ids.size(); ++k) {
      Byte* r = &out[k * sr::new_msg::kSize];
      Put32(r + sr::new_msg::kUserId, ids[k]);
      const bool has = (k + 1) * sr::old_msg::kSize <= old.size();
      r[sr::new_msg::kScanA] = has ? old[k * sr::old_msg::kSize] : msgBases[b + mb::kDefaultScanA];
      r[sr::new_msg::kScanB] = has ? old[k * sr::old_msg::kSize + 1] : msgBases[b + mb::kDefaultScanB];
    }
    if (!WriteAndRename(NewScanName(stem), ScanName(stem), out)) return false;
  }
  for (std::size_t b = 0; b + fb::kSize <= fileBases.size(); b += fb::kSize) {
    const std::string stem = DataPath() + GetText(&fileBases[b + fb::kFileName], fb::kFileNameCapacity);
    const std::vector<Byte> old = ReadWhole(ScanName(stem), exists);
    out.assign(ids.size() * sr::new_file::kSize, 0);
    for (std::size_t k = 0; k < ids.size(); ++k) {
      Byte* r = &out[k * sr::new_file::kSize];
      Put32(r + sr::new_file::kUserId, ids[k]);
      if ((k + 1) * sr::old_file::kSize <= old.size()) {
        std::copy_n(&old[k * sr::old_file::kSize], sr::old_file::kSize, r + sr::new_file::kScan);
      } else {
        r[sr::new_file::kScan] = fileBases[b + fb::kDefaultScan];
      }
    }
    if (!WriteAndRename(NewScanName(stem), ScanName(stem), out)) return false;
  }
  return true;
}

// ---- The benchmarks ----------------------------------------------------------

// Runs `work` once per iteration on a fresh sample at `revision`.
template <typename Work>
void OnFreshSamples(benchmark::State& state, const char* revision, Work work) {
  Sample sample(revision, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    if (!sample.Fresh()) {
      state.SkipWithError("cannot write the sample installation");
      break;
    }
    state.ResumeTiming();
    if (!work()) {
      state.SkipWithError("the conversion failed");
      break;
    }
  }
}

// As a run has it: the stage journal, where the driver keeps it, open around
// the conversion.
template <typename Conversion>
bool UnderJournal(const char* revision, const char* next, Conversion conversion) {
  journal::Journal journal({JournalName(DataPath()), LatestRevision});
  RunContext run(journal, Config());
  if (!journal.Begin(revision, next)) return false;
  const bool ok = conversion(run);
  return journal.Finish() && ok && !run.Failed();
}

void LastReadOurs(benchmark::State& state) {
  OnFreshSamples(state, "1.10 A11", [] {
    return UnderJournal("1.10 A11", "1.12 A3", [](RunContext& run) {
      ConvertLastReadPointers(run);
      return true;
    });
  });
}
void LastReadUnjournaled(benchmark::State& state) {
  OnFreshSamples(state, "1.10 A11", [] {
    RunContext run{Config()};
    ConvertLastReadPointers(run);
    return !run.Failed();
  });
}
void LastReadFloor(benchmark::State& state) { OnFreshSamples(state, "1.10 A11", FloorLastRead); }

void ScanOurs(benchmark::State& state) {
  OnFreshSamples(state, "1.12 A19", [] {
    return UnderJournal("1.12 A19", "1.12 A37", ConvertScanSettings);
  });
}
void ScanUnjournaled(benchmark::State& state) {
  OnFreshSamples(state, "1.12 A19", [] {
    RunContext run{Config()};
    return ConvertScanSettings(run) && !run.Failed();
  });
}
void ScanFloor(benchmark::State& state) { OnFreshSamples(state, "1.12 A19", FloorScanSettings); }

BENCHMARK(LastReadOurs)->Name("LastRead/ours")->Arg(20)->Arg(200)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(LastReadFloor)->Name("LastRead/floor")->Arg(20)->Arg(200)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(LastReadUnjournaled)->Name("LastRead/unjournaled")->Arg(20)->Arg(200)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ScanOurs)->Name("ScanSettings/ours")->Arg(20)->Arg(200)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ScanFloor)->Name("ScanSettings/floor")->Arg(20)->Arg(200)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ScanUnjournaled)->Name("ScanSettings/unjournaled")->Arg(20)->Arg(200)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
