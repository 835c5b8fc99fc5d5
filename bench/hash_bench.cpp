// Speed of the hashing library beside OpenSSL, measured in the same run. Each
// benchmark is named "<case>/<who>"; at the end a table gives, per case, the time
// of ours divided by the time of each reference (below 1.0: ours is faster).
#include <benchmark/benchmark.h>

// The low-level SHA512_* calls are deprecated in OpenSSL 3 but remain its
// fastest path for a one-shot digest, so they are the fairest reference.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "hash/crc64.h"
#include "hash/hash_registry.h"
#include "hash/sha512.h"

namespace {

using namespace korvel;

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// ---- SHA-512 ---------------------------------------------------------------

// `engine` empty: the engine the program itself would choose on this processor.
void Sha512Ours(benchmark::State& state, std::optional<Sha512Engine> engine) {
  const auto m = RandomBytes(static_cast<std::size_t>(state.range(0)), 1);
  if (!engine) {
    Sha512SelectBestEngine();
  } else if (!Sha512SelectEngine(*engine)) {
    state.SkipWithError("engine not supported");
    return;
  }
  std::uint8_t d[64];
  for (auto _ : state) {
    Sha512Digest(d, m.data(), static_cast<std::int32_t>(m.size()));
    benchmark::DoNotOptimize(d);
  }
  Sha512SelectBestEngine();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sha512OpenSslLowLevel(benchmark::State& state) {
  const auto m = RandomBytes(static_cast<std::size_t>(state.range(0)), 1);
  std::uint8_t d[64];
  for (auto _ : state) {
    SHA512_CTX c;
    SHA512_Init(&c);
    SHA512_Update(&c, m.data(), m.size());
    SHA512_Final(d, &c);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sha512OpenSslEvp(benchmark::State& state) {
  const auto m = RandomBytes(static_cast<std::size_t>(state.range(0)), 1);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  std::uint8_t d[64];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(c, md, nullptr);
    EVP_DigestUpdate(c, m.data(), m.size());
    EVP_DigestFinal_ex(c, d, &len);
    benchmark::DoNotOptimize(d);
  }
  EVP_MD_CTX_free(c);
  EVP_MD_free(md);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

#define SHA512_SIZES Arg(64)->Arg(1024)->Arg(8192)->Arg(1 << 20)
BENCHMARK_CAPTURE(Sha512Ours, best, std::nullopt)->Name("SHA512/ours")->SHA512_SIZES;
BENCHMARK_CAPTURE(Sha512Ours, avx512, Sha512Engine::Avx512)
    ->Name("SHA512/ours-avx512")
    ->SHA512_SIZES;
BENCHMARK_CAPTURE(Sha512Ours, avx2, Sha512Engine::Avx2)->Name("SHA512/ours-avx2")->SHA512_SIZES;
BENCHMARK_CAPTURE(Sha512Ours, portable, Sha512Engine::Portable)
    ->Name("SHA512/ours-portable")
    ->SHA512_SIZES;
BENCHMARK(Sha512OpenSslLowLevel)->Name("SHA512/openssl")->SHA512_SIZES;
BENCHMARK(Sha512OpenSslEvp)->Name("SHA512/openssl-evp")->SHA512_SIZES;

// ---- SHA-512 in processor cycles, the quickest of many single calls ----------
//
// On a machine shared with other work the times above move by a few per cent from
// run to run (clock changes, a busy neighbour on the same core). Counting this
// thread's own cycles for one call at a time and keeping the quickest call of
// each gives a steadier ratio: on a quiet machine it repeats to within about half
// a per cent; work on the other half of the same core still moves it.

class CycleCounter {
 public:
  CycleCounter() {
    perf_event_attr a{};
    a.type = PERF_TYPE_HARDWARE;
    a.size = sizeof a;
    a.config = PERF_COUNT_HW_CPU_CYCLES;
    a.exclude_kernel = 1;
    a.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
  }
  ~CycleCounter() {
    if (fd_ >= 0) close(fd_);
  }
  CycleCounter(const CycleCounter&) = delete;
  CycleCounter& operator=(const CycleCounter&) = delete;

  bool Available() const { return fd_ >= 0; }
  std::uint64_t Now() const {
    std::uint64_t v = 0;
    return read(fd_, &v, sizeof v) == sizeof v ? v : 0;
  }

 private:
  int fd_ = -1;
};

void Sha512Cycles(benchmark::State& state) {
  CycleCounter counter;
  if (!counter.Available()) {
    state.SkipWithError("no cycle counter on this machine");
    return;
  }
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto m = RandomBytes(n, 1);
  Sha512SelectBestEngine();
  std::uint8_t d[64];
  // Runs of calls, ours and OpenSSL's taking turns: within a run the code is as
  // warm as in a long run of hashing, and the turns share out whatever else the
  // machine is doing.
  const int runs = n >= (1 << 20) ? 30 : 100;
  const int callsPerRun = n >= (1 << 20) ? 20 : 200;
  double ours = 1e300, openssl = 1e300;
  for (auto _ : state) {
    for (int run = 0; run < runs; ++run) {
      for (int i = 0; i < callsPerRun; ++i) {
        const std::uint64_t c0 = counter.Now();
        Sha512Digest(d, m.data(), static_cast<std::int32_t>(n));
        const std::uint64_t c1 = counter.Now();
        benchmark::DoNotOptimize(d);
        ours = std::min(ours, static_cast<double>(c1 - c0));
      }
      for (int i = 0; i < callsPerRun; ++i) {
        const std::uint64_t c0 = counter.Now();
        SHA512_CTX c;
        SHA512_Init(&c);
        SHA512_Update(&c, m.data(), n);
        SHA512_Final(d, &c);
        const std::uint64_t c1 = counter.Now();
        benchmark::DoNotOptimize(d);
        openssl = std::min(openssl, static_cast<double>(c1 - c0));
      }
    }
  }
  state.counters["ours_cycles"] = ours;
  state.counters["openssl_cycles"] = openssl;
  state.counters["ratio"] = ours / openssl;
  state.counters["ours_cycles_per_byte"] = ours / static_cast<double>(n);
}

BENCHMARK(Sha512Cycles)->Name("SHA512-cycles")->SHA512_SIZES->Iterations(1);

// ---- PBKDF2-HMAC-SHA-512: 1000 iterations, 64-byte password, 32-byte salt ---

constexpr int kIterations = 1000;

// `engine` empty: the engine the program itself would choose on this processor.
void Pbkdf2Ours(benchmark::State& state, std::optional<Sha512Engine> engine) {
  if (engine && !Sha512SelectEngine(*engine)) {
    state.SkipWithError("engine not supported");
    return;
  }
  const auto pw = RandomBytes(64, 2);
  const auto salt = RandomBytes(32, 3);
  const HashDescriptor* d = FindHashDescriptor(kSha512AlgorithmId);
  std::uint8_t key[64];
  for (auto _ : state) {
    const auto rc = Pbkdf2(d, pw.data(), 64, salt.data(), 32, kIterations, key, 64);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(key);
  }
  Sha512SelectBestEngine();
}

// The same through the general form (HmacInit, updates and HmacFinal through the
// descriptor each iteration): a copy of the descriptor takes no lane path.
void Pbkdf2OursGeneral(benchmark::State& state) {
  const auto pw = RandomBytes(64, 2);
  const auto salt = RandomBytes(32, 3);
  static HashDescriptor copy;
  copy = Sha512Descriptor;
  std::uint8_t key[64];
  for (auto _ : state) {
    const auto rc = Pbkdf2(&copy, pw.data(), 64, salt.data(), 32, kIterations, key, 64);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(key);
  }
}

void Pbkdf2OpenSsl(benchmark::State& state) {
  const auto pw = RandomBytes(64, 2);
  const auto salt = RandomBytes(32, 3);
  std::uint8_t key[64];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw.data()), 64, salt.data(), 32, kIterations,
                      EVP_sha512(), 64, key);
    benchmark::DoNotOptimize(key);
  }
}

// OpenSSL keying the HMAC from the password anew at every iteration, through
// its one-shot HMAC(): the work of the simplest form, four compressions an
// iteration.
void Pbkdf2OpenSslRekeyed(benchmark::State& state) {
  const auto pw = RandomBytes(64, 2);
  const auto salt = RandomBytes(32, 3);
  std::uint8_t key[64];
  for (auto _ : state) {
    std::uint8_t first[36];
    std::memcpy(first, salt.data(), 32);
    first[32] = 0, first[33] = 0, first[34] = 0, first[35] = 1;
    std::uint8_t u[64];
    std::uint8_t t[64] = {};
    unsigned int len = 0;
    for (int j = 1; j <= kIterations; ++j) {
      if (j == 1) {
        HMAC(EVP_sha512(), pw.data(), 64, first, sizeof first, u, &len);
      } else {
        HMAC(EVP_sha512(), pw.data(), 64, u, 64, u, &len);
      }
      for (int k = 0; k < 64; ++k) t[k] ^= u[k];
    }
    std::memcpy(key, t, 64);
    benchmark::DoNotOptimize(key);
  }
}

// Eight (or sixteen) derivations a run: ours side by side on the lanes of the
// engine (eight lanes with AVX-512, sixteen as two sets of eight whose rounds
// are interleaved; runs of four with AVX2; one at a time with the portable
// engine), OpenSSL's one after the other.
void Pbkdf2OursLanes(benchmark::State& state, std::optional<Sha512Engine> engine, int keys) {
  if (engine && !Sha512SelectEngine(*engine)) {
    state.SkipWithError("engine not supported");
    return;
  }
  std::vector<std::vector<std::uint8_t>> pw, salt;
  for (int i = 0; i < keys; ++i) {
    pw.push_back(RandomBytes(64, 20 + i));
    salt.push_back(RandomBytes(32, 40 + i));
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(keys) * 64);
  std::vector<Pbkdf2Job> jobs(static_cast<std::size_t>(keys));
  for (auto _ : state) {
    for (int i = 0; i < keys; ++i) {
      jobs[i] = {pw[i].data(), 64, salt[i].data(), 32, kIterations, out.data() + 64 * i, 64, 0};
    }
    Pbkdf2Sha512Many(jobs.data(), jobs.size());
    benchmark::DoNotOptimize(out.data());
  }
  Sha512SelectBestEngine();
}

void Pbkdf2OpenSslMany(benchmark::State& state, int keys) {
  std::vector<std::vector<std::uint8_t>> pw, salt;
  for (int i = 0; i < keys; ++i) {
    pw.push_back(RandomBytes(64, 20 + i));
    salt.push_back(RandomBytes(32, 40 + i));
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(keys) * 64);
  for (auto _ : state) {
    for (int i = 0; i < keys; ++i) {
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw[i].data()), 64, salt[i].data(), 32,
                        kIterations, EVP_sha512(), 64, out.data() + 64 * i);
    }
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK_CAPTURE(Pbkdf2OursLanes, best, std::nullopt, 8)->Name("PBKDF2_1000x8/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Pbkdf2OursLanes, avx512, Sha512Engine::Avx512, 8)->Name("PBKDF2_1000x8/ours-avx512")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Pbkdf2OursLanes, avx2, Sha512Engine::Avx2, 8)->Name("PBKDF2_1000x8/ours-avx2")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Pbkdf2OursLanes, portable, Sha512Engine::Portable, 8)->Name("PBKDF2_1000x8/ours-portable")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Pbkdf2OpenSslMany, eight, 8)->Name("PBKDF2_1000x8/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Pbkdf2OursLanes, best16, std::nullopt, 16)->Name("PBKDF2_1000x16/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Pbkdf2OursLanes, avx512_16, Sha512Engine::Avx512, 16)->Name("PBKDF2_1000x16/ours-avx512")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Pbkdf2OursLanes, avx2_16, Sha512Engine::Avx2, 16)->Name("PBKDF2_1000x16/ours-avx2")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Pbkdf2OpenSslMany, sixteen, 16)->Name("PBKDF2_1000x16/openssl")->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(Pbkdf2Ours, best, std::nullopt)->Name("PBKDF2_1000/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Pbkdf2Ours, avx512, Sha512Engine::Avx512)->Name("PBKDF2_1000/ours-avx512")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Pbkdf2Ours, avx2, Sha512Engine::Avx2)->Name("PBKDF2_1000/ours-avx2")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Pbkdf2Ours, portable, Sha512Engine::Portable)->Name("PBKDF2_1000/ours-portable")->Unit(benchmark::kMicrosecond);
BENCHMARK(Pbkdf2OursGeneral)->Name("PBKDF2_1000/general")->Unit(benchmark::kMicrosecond);
BENCHMARK(Pbkdf2OpenSsl)->Name("PBKDF2_1000/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK(Pbkdf2OpenSslRekeyed)->Name("PBKDF2_1000/openssl-rekeyed")->Unit(benchmark::kMicrosecond);

// ---- PBKDF2 in this thread's own time, the quickest of many calls ----------
//
// As SHA512-cycles, ours and OpenSSL's taking turns, the quickest call of each,
// counted in this thread's processor cycles, or where the machine has no cycle
// counter for programs (a virtual machine often has none) in the processor
// time of this thread alone, which leaves out the time other work has the
// processor. "keys" derivations at once for ours (one Pbkdf2 call when 1,
// otherwise Pbkdf2Sha512Many over that many jobs), one PKCS5_PBKDF2_HMAC call
// at a time for OpenSSL; the ratio is per key.

class ThreadClock {
 public:
  bool Cycles() const { return cycles_.Available(); }
  std::uint64_t Now() const {
    if (cycles_.Available()) return cycles_.Now();
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
  }

 private:
  CycleCounter cycles_;
};

void Pbkdf2Cycles(benchmark::State& state, std::optional<Sha512Engine> engine, int keys) {
  ThreadClock counter;
  if (engine && !Sha512SelectEngine(*engine)) {
    state.SkipWithError("engine not supported");
    return;
  }
  std::vector<std::vector<std::uint8_t>> pw, salt;
  for (int i = 0; i < keys; ++i) {
    pw.push_back(RandomBytes(64, 20 + i));
    salt.push_back(RandomBytes(32, 40 + i));
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(keys) * 64);
  std::vector<Pbkdf2Job> jobs(static_cast<std::size_t>(keys));
  const HashDescriptor* d = FindHashDescriptor(kSha512AlgorithmId);
  double ours = 1e300, openssl = 1e300;
  for (auto _ : state) {
    for (int run = 0; run < 15; ++run) {
      for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < keys; ++k) {
          jobs[k] = {pw[k].data(), 64, salt[k].data(), 32, kIterations, out.data() + 64 * k, 64, 0};
        }
        const std::uint64_t c0 = counter.Now();
        if (keys == 1) {
          benchmark::DoNotOptimize(Pbkdf2(d, pw[0].data(), 64, salt[0].data(), 32, kIterations,
                                          out.data(), 64));
        } else {
          Pbkdf2Sha512Many(jobs.data(), jobs.size());
        }
        const std::uint64_t c1 = counter.Now();
        benchmark::DoNotOptimize(out.data());
        ours = std::min(ours, static_cast<double>(c1 - c0) / keys);
      }
      for (int i = 0; i < 3; ++i) {
        const std::uint64_t c0 = counter.Now();
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw[0].data()), 64, salt[0].data(), 32,
                          kIterations, EVP_sha512(), 64, out.data());
        const std::uint64_t c1 = counter.Now();
        benchmark::DoNotOptimize(out.data());
        openssl = std::min(openssl, static_cast<double>(c1 - c0));
      }
    }
  }
  Sha512SelectBestEngine();
  const std::string unit = counter.Cycles() ? "cycles" : "ns";
  state.counters["ours_" + unit + "_per_key"] = ours;
  state.counters["openssl_" + unit + "_per_key"] = openssl;
  state.counters["ratio"] = ours / openssl;
}

BENCHMARK_CAPTURE(Pbkdf2Cycles, one, std::nullopt, 1)->Name("PBKDF2_1000-own/ours")->Iterations(1);
BENCHMARK_CAPTURE(Pbkdf2Cycles, one_avx512, Sha512Engine::Avx512, 1)->Name("PBKDF2_1000-own/ours-avx512")->Iterations(1);
BENCHMARK_CAPTURE(Pbkdf2Cycles, one_avx2, Sha512Engine::Avx2, 1)->Name("PBKDF2_1000-own/ours-avx2")->Iterations(1);
BENCHMARK_CAPTURE(Pbkdf2Cycles, one_portable, Sha512Engine::Portable, 1)->Name("PBKDF2_1000-own/ours-portable")->Iterations(1);
BENCHMARK_CAPTURE(Pbkdf2Cycles, eight, std::nullopt, 8)->Name("PBKDF2_1000x8-own/ours")->Iterations(1);
BENCHMARK_CAPTURE(Pbkdf2Cycles, eight_avx512, Sha512Engine::Avx512, 8)->Name("PBKDF2_1000x8-own/ours-avx512")->Iterations(1);
BENCHMARK_CAPTURE(Pbkdf2Cycles, eight_avx2, Sha512Engine::Avx2, 8)->Name("PBKDF2_1000x8-own/ours-avx2")->Iterations(1);
BENCHMARK_CAPTURE(Pbkdf2Cycles, eight_portable, Sha512Engine::Portable, 8)->Name("PBKDF2_1000x8-own/ours-portable")->Iterations(1);
BENCHMARK_CAPTURE(Pbkdf2Cycles, sixteen, std::nullopt, 16)->Name("PBKDF2_1000x16-own/ours")->Iterations(1);
BENCHMARK_CAPTURE(Pbkdf2Cycles, sixteen_avx512, Sha512Engine::Avx512, 16)->Name("PBKDF2_1000x16-own/ours-avx512")->Iterations(1);
BENCHMARK_CAPTURE(Pbkdf2Cycles, sixteen_avx2, Sha512Engine::Avx2, 16)->Name("PBKDF2_1000x16-own/ours-avx2")->Iterations(1);

// ---- CRC-64 (no OpenSSL counterpart; the reference is a plain bytewise loop) --

std::uint64_t Crc64Bytewise(std::uint64_t crc, const std::uint8_t* p, std::size_t n) {
  const auto& table = Crc64Table();
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

void Crc64Ours(benchmark::State& state) {
  const auto m = RandomBytes(static_cast<std::size_t>(state.range(0)), 4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crc64Update(kCrc64Initial, m.data(), m.size()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Crc64Reference(benchmark::State& state) {
  const auto m = RandomBytes(static_cast<std::size_t>(state.range(0)), 4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crc64Bytewise(kCrc64Initial, m.data(), m.size()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(Crc64Ours)->Name("CRC64/ours")->Arg(12)->Arg(1 << 20);
BENCHMARK(Crc64Reference)->Name("CRC64/bytewise")->Arg(12)->Arg(1 << 20);

// ---- Summary ----------------------------------------------------------------

// Collects the time of every run while the console reporter prints as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      // "<case>/<who>[/<size>]" -> case key "<case>[/<size>]", column <who>
      // The name without the run settings (iterations, real time, ...).
      const std::string name =
          r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
      const auto first = name.find('/');
      const auto second = name.find('/', first + 1);
      const std::string who = name.substr(first + 1, second == std::string::npos
                                                         ? std::string::npos
                                                         : second - first - 1);
      const std::string key =
          name.substr(0, first) + (second == std::string::npos ? "" : name.substr(second));
      // With --benchmark_repetitions the quickest repetition counts: it is the
      // one least disturbed by other work on the machine.
      if (const auto ratio = r.counters.find("ratio"); ratio != r.counters.end()) {
        cycleRatios_[name] = ratio->second.value;
      }
      times_[key][who].push_back(r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Every ours* column over every other column of the same case. With
  // --benchmark_repetitions the repetitions are paired in order (with
  // --benchmark_enable_random_interleaving each pair ran close together): the
  // median ratio, then the lowest and highest.
  void PrintRatios() const {
    std::printf("\nTime ratio, ours / reference (below 1.0: ours is faster); median [min-max] over repetitions\n");
    for (const auto& [key, row] : times_) {
      for (const auto& [ours, oursTimes] : row) {
        if (!ours.starts_with("ours")) continue;
        bool any = false;
        for (const auto& [who, refTimes] : row) {
          if (who.starts_with("ours")) continue;
          if (!any) std::printf("  %-28s", (key + " " + ours).c_str());
          any = true;
          std::vector<double> ratios;
          for (std::size_t i = 0; i < oursTimes.size() && i < refTimes.size(); ++i) {
            ratios.push_back(oursTimes[i] / refTimes[i]);
          }
          std::sort(ratios.begin(), ratios.end());
          std::printf("  /%s = %.3f [%.3f-%.3f]", who.c_str(), ratios[ratios.size() / 2], ratios.front(),
                      ratios.back());
        }
        if (any) std::printf("\n");
      }
    }
    if (cycleRatios_.empty()) return;
    std::printf("\nCycle ratio, ours / OpenSSL, quickest single call (below 1.0: ours is faster)\n");
    for (const auto& [name, ratio] : cycleRatios_) std::printf("  %-20s %.3f\n", name.c_str(), ratio);
  }

 private:
  std::map<std::string, std::map<std::string, std::vector<double>>> times_;
  std::map<std::string, double> cycleRatios_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
