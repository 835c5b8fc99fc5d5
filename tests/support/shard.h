// Splits a long sweep into shards that separate processes run side by side.
//
// A sweep numbers its items 0, 1, 2, ... in a fixed order and asks Has(item)
// before it runs one. KORVEL_SHARD="I/N" (set for each ctest test by the
// korvel_sharded_test helper of CMakeLists.txt) keeps the items whose number
// modulo N is I, so neighbouring items, which tend to cost alike, fall into
// different shards. Without KORVEL_SHARD every item belongs to the process.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace korvel::test {

class Shard {
 public:
  Shard() {
    const char* text = std::getenv("KORVEL_SHARD");
    if (text == nullptr || *text == '\0') return;
    char* end = nullptr;
    const unsigned long index = std::strtoul(text, &end, 10);
    const unsigned long count = *end == '/' ? std::strtoul(end + 1, &end, 10) : 0;
    if (*end != '\0' || count == 0 || index >= count) {
      ADD_FAILURE() << "KORVEL_SHARD=\"" << text << "\" is not INDEX/COUNT with INDEX below COUNT";
      index_ = 1;  // with count_ 1: no item is this process's
      return;
    }
    index_ = index;
    count_ = count;
  }

  [[nodiscard]] bool Has(std::size_t item) const { return item % count_ == index_; }
  // " (shard I of N)", or "" for the whole sweep.
  [[nodiscard]] std::string Describe() const {
    if (count_ == 1) return "";
    return " (shard " + std::to_string(index_) + " of " + std::to_string(count_) + ")";
  }

 private:
  std::size_t index_ = 0;
  std::size_t count_ = 1;
};

}  // namespace korvel::test
