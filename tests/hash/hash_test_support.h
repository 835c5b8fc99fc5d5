// Helpers for the hashing tests: hex text, the vector files, random data, and a
// fixture that runs a test once for every SHA-512 compression engine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hash/sha512.h"

namespace korvel::hash_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// One record of a vector file: "Name = value" lines up to the next blank line.
using Record = std::map<std::string, std::string>;

// Reads the records of a CAVP-style file (".rsp"); lines starting with '#' or '['
// are skipped, and a record holds the keys named in `keys` once all are present.
inline std::vector<Record> ReadRecords(const std::string& relativePath,
                                       const std::vector<std::string>& keys) {
  std::ifstream in(std::string(KORVEL_VECTORS_DIR) + "/" + relativePath);
  EXPECT_TRUE(in) << "cannot open " << relativePath;
  std::vector<Record> out;
  Record current;
  std::string line;
  auto complete = [&] {
    for (const auto& k : keys) {
      if (!current.count(k)) return false;
    }
    return true;
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    current[line.substr(0, eq)] = line.substr(eq + 3);
    if (complete()) {
      out.push_back(current);
      current.clear();
    }
  }
  return out;
}

inline Bytes RandomBytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Runs each test of a suite once per compression engine; engines the processor
// lacks are skipped.
class EngineTest : public ::testing::TestWithParam<Sha512Engine> {
 protected:
  void SetUp() override {
    if (!Sha512SelectEngine(GetParam())) GTEST_SKIP() << "engine not supported here";
  }
  void TearDown() override { Sha512SelectBestEngine(); }
};

inline std::string EngineName(const ::testing::TestParamInfo<Sha512Engine>& info) {
  switch (info.param) {
    case Sha512Engine::Portable:
      return "Portable";
    case Sha512Engine::Avx2:
      return "Avx2";
    case Sha512Engine::Avx512:
      return "Avx512";
  }
  return "Unknown";
}

#define KORVEL_ALL_ENGINES(Suite)                                                           \
  INSTANTIATE_TEST_SUITE_P(Engines, Suite,                                                  \
                           ::testing::Values(::korvel::Sha512Engine::Portable,              \
                                             ::korvel::Sha512Engine::Avx2,                  \
                                             ::korvel::Sha512Engine::Avx512),               \
                           ::korvel::hash_test::EngineName)

}  // namespace korvel::hash_test
