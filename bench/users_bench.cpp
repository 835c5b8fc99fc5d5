// Speed of the user conversion beside the key derivation that dominates it, and
// a run over user files of different sizes for measuring peak memory from the
// outside (/usr/bin/time -v with --benchmark_filter=UsersFile/...).
//
//   Users/ours/N           ConvertUsers over N users that all have a password
//   Users/HashPassword/N   N key derivations alone, as the conversion makes them
//   UsersFile/convert/N    ConvertUsers over N users, one in a hundred with a password
//
// The summary table of hash_bench.cpp prints Users ours/HashPassword: the cost of
// the conversion per user over the cost of one key derivation.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "convert/conversions.h"
#include "convert/passwords.h"
#include "convert/records/user_record.h"
#include "driver/config.h"
#include "support/console.h"
#include "support/record_file.h"

namespace {

using namespace korvel;

// A temporary installation that is the working directory while it lives, with
// korvel.dat read as the driver reads it and a users.dat of `users` records.
class Installation {
 public:
  Installation(int users, int passwordEvery) {
    char pattern[] = "/tmp/korvel-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    root_ = std::string(pattern) + "/";
    const std::string data = root_ + "data/";
    std::filesystem::create_directory(data);
    std::vector<Byte> config(kConfigRecordSize, 0);
    PutText(&config[kDataVersionOffset], kDataVersionCapacity, "1.12 A37");
    PutText(&config[kRootPathOffset], kPathCapacity, root_);
    PutText(&config[kDataPathOffset], kPathCapacity, data);
    RecordFile korvel(root_ + kConfigFileName);
    if (korvel.Create(1) != kFileOk) return;
    std::size_t put = 0;
    if (korvel.WriteBytes(config.data(), config.size(), put) != kFileOk) return;
    korvel.Close();

    // Written one record at a time, so the file's size does not show in the
    // process's memory.
    RecordFile file(data + "users.dat");
    if (file.Create(user_record::kSize) != kFileOk) return;
    std::vector<Byte> r(user_record::kSize);
    for (int i = 0; i < users; ++i) {
      for (std::size_t b = 0; b < r.size(); ++b) r[b] = static_cast<Byte>((i * 31 + b * 7) % 251 + 1);
      Put32(&r[user_record::kUserId], static_cast<std::uint32_t>(1000 + i));
      PutText(&r[user_record::old_layout::kPassword], 15,
              passwordEvery > 0 && i % passwordEvery == 0 ? "Secret" + std::to_string(i % 1000) : "");
      if (file.Write(r.data(), 1) != kFileOk) return;
    }
    file.Close();
    if (::getcwd(saved_, sizeof saved_) == nullptr || ::chdir(root_.c_str()) != 0) return;
    ok_ = ReadConfigPrefix() == ConfigReadResult::Ok;
    SetConsoleSink([](std::string_view) {});
  }
  ~Installation() {
    SetConsoleSink({});
    if (saved_[0] != '\0' && ::chdir(saved_) != 0) std::perror("chdir");
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;
  [[nodiscard]] bool Ok() const { return ok_; }

 private:
  std::string root_;
  char saved_[4096] = {};
  bool ok_ = false;
};

void PerUser(benchmark::State& state) {
  state.counters["per_user"] =
      benchmark::Counter(static_cast<double>(state.range(0)),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ConvertUsers over range(0) users, one in `passwordEvery` of them with a password.
void ConvertUsersBench(benchmark::State& state, int passwordEvery) {
  Installation installation(static_cast<int>(state.range(0)), passwordEvery);
  if (!installation.Ok()) {
    state.SkipWithError("cannot build the installation");
    return;
  }
  for (auto _ : state) {
    if (!ConvertUsers()) state.SkipWithError("ConvertUsers failed");
  }
  PerUser(state);
}

void KeyDerivationsAlone(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  PasswordHash hash{};
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      if (HashPassword("SECRET" + std::to_string(i % 1000), kPasswordIterations, hash) != HashResult::Ok) {
        state.SkipWithError("HashPassword failed");
        break;
      }
      benchmark::DoNotOptimize(hash);
    }
  }
  PerUser(state);
}

BENCHMARK_CAPTURE(ConvertUsersBench, all_with_passwords, 1)->Name("Users/ours")->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(KeyDerivationsAlone)->Name("Users/HashPassword")->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ConvertUsersBench, file, 100)->Name("UsersFile/convert")->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
