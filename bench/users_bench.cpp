// Speed of the user conversion beside the key derivation that dominates it, and
// a run over user files of different sizes for measuring peak memory from the
// outside (/usr/bin/time -v with --benchmark_filter=UsersFile/...).
//
//   Users/ours/N           ConvertUsers over N users that all have a password
//   Users/HashPassword/N   N key derivations alone, as the conversion makes them
//   UsersFile/convert/N    ConvertUsers over N users, one in a hundred with a password
//
//   Users10k-1thread/...   10,000 users with passwords on one thread: ConvertUsers
//                          with the engine the program chooses (ours), with AVX-512
//                          forced (ours-avx512), AVX2 forced (ours-avx2) and the
//                          portable engine forced (ours-portable), beside 10,000
//                          times SHA-512 and OpenSSL's PKCS5_PBKDF2_HMAC (openssl;
//                          both key the HMAC once, two compressions an iteration)
//   Users10k-threads/...   the same spread over every processor available
//   Users100k-threads/...  the same with 100,000 users, the program's engine only
//
// The summary table of hash_bench.cpp prints each ours-* over each reference of
// the same case, with the spread over repetitions. Side by side, as reported:
//   build/default/korvel_bench --benchmark_filter='Users10k' --benchmark_repetitions=3
//       --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "convert/console.h"
#include "convert/conversions.h"
#include "convert/passwords.h"
#include "convert/records/user_record.h"
#include "driver/config.h"
#include "hash/sha512.h"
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
  RunContext run(Config());
  for (auto _ : state) {
    if (!ConvertUsers(run)) state.SkipWithError("ConvertUsers failed");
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

// ConvertUsers over range(0) users with passwords on `threads` threads (0: one
// per processor), with `engine` forced or the program's own choice.
void UsersWithPasswords(benchmark::State& state, int threads, std::optional<Sha512Engine> engine) {
  Installation installation(static_cast<int>(state.range(0)), 1);
  if (!installation.Ok()) {
    state.SkipWithError("cannot build the installation");
    return;
  }
  if (engine && !Sha512SelectEngine(*engine)) {
    state.SkipWithError("engine not supported");
    return;
  }
  SetPasswordHashThreads(threads);
  RunContext run(Config());
  for (auto _ : state) {
    if (!ConvertUsers(run)) state.SkipWithError("ConvertUsers failed");
  }
  SetPasswordHashThreads(0);
  Sha512SelectBestEngine();
  state.counters["threads"] = threads > 0 ? threads : PasswordHashThreads();
}

// What the conversion computes per user, through OpenSSL: SHA-512 of the text,
// then PKCS5_PBKDF2_HMAC of that digest with a 32-byte salt, 1000 iterations.
void OpenSslKey(int i, unsigned char* key) {
  const std::string text = "SECRET" + std::to_string(i % 1000);
  unsigned char digest[64];
  SHA512(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char salt[32];
  for (int b = 0; b < 32; ++b) salt[b] = static_cast<unsigned char>((i * 13 + b) % 255);
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(digest), 64, salt, 32, kPasswordIterations,
                    EVP_sha512(), 64, key);
}

void OpenSslUsers(benchmark::State& state, int threads) {
  const int n = threads > 0 ? threads : PasswordHashThreads();
  const int users = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<int> next{0};
    auto work = [&] {
      unsigned char key[64];
      for (int i = next.fetch_add(1); i < users; i = next.fetch_add(1)) {
        OpenSslKey(i, key);
        benchmark::DoNotOptimize(key);
      }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < n; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
  }
  state.counters["threads"] = n;
}

#define USERS10K(name) Name(name)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK_CAPTURE(UsersWithPasswords, one, 1, std::nullopt)->USERS10K("Users10k-1thread/ours");
BENCHMARK_CAPTURE(UsersWithPasswords, one_avx512, 1, Sha512Engine::Avx512)->USERS10K("Users10k-1thread/ours-avx512");
BENCHMARK_CAPTURE(UsersWithPasswords, one_avx2, 1, Sha512Engine::Avx2)->USERS10K("Users10k-1thread/ours-avx2");
BENCHMARK_CAPTURE(UsersWithPasswords, one_portable, 1, Sha512Engine::Portable)->USERS10K("Users10k-1thread/ours-portable");
BENCHMARK_CAPTURE(OpenSslUsers, one, 1)->USERS10K("Users10k-1thread/openssl");
BENCHMARK_CAPTURE(UsersWithPasswords, all, 0, std::nullopt)->USERS10K("Users10k-threads/ours");
BENCHMARK_CAPTURE(UsersWithPasswords, all_avx512, 0, Sha512Engine::Avx512)->USERS10K("Users10k-threads/ours-avx512");
BENCHMARK_CAPTURE(UsersWithPasswords, all_avx2, 0, Sha512Engine::Avx2)->USERS10K("Users10k-threads/ours-avx2");
BENCHMARK_CAPTURE(UsersWithPasswords, all_portable, 0, Sha512Engine::Portable)->USERS10K("Users10k-threads/ours-portable");
BENCHMARK_CAPTURE(OpenSslUsers, all, 0)->USERS10K("Users10k-threads/openssl");
#define USERS100K(name) Name(name)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK_CAPTURE(UsersWithPasswords, all100k, 0, std::nullopt)->USERS100K("Users100k-threads/ours");
BENCHMARK_CAPTURE(OpenSslUsers, all100k, 0)->USERS100K("Users100k-threads/openssl");
#undef USERS100K
#undef USERS10K

BENCHMARK_CAPTURE(ConvertUsersBench, all_with_passwords, 1)->Name("Users/ours")->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(KeyDerivationsAlone)->Name("Users/HashPassword")->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ConvertUsersBench, file, 100)->Name("UsersFile/convert")->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
