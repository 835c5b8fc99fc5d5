/*
 * Turns draws from the generator into words, phrases, dates and base names, and collects finished
 * records in byte vectors that go to disk in one call. Each draw advances the same generator
 * state, so adding, dropping or reordering one changes the values after it for a given seed.
 */
#include "sample.h"

#include <fstream>
#include <stdexcept>

#include "support/dates.h"

namespace korvel::sample {

std::string Rng::Word(int minLength, int maxLength) {
  static const char kConsonants[] = "bcdfghjklmnprstvwz";
  static const char kVowels[] = "aeiou";
  const int n = Between(minLength, maxLength);
  std::string w;
  for (int i = 0; i < n; ++i) {
    // Even positions take consonants, so length 4 gives a shape like "Bako"; the - 1 keeps the
    // terminating NUL out of the draw.
    w += (i % 2 == 0) ? kConsonants[Next() % (sizeof kConsonants - 1)]
                      : kVowels[Next() % (sizeof kVowels - 1)];
  }
  if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

std::string Rng::Phrase(int maxLength) {
  std::string p = Word(3, 8);
  const int words = Between(0, 3);
  for (int i = 0; i < words; ++i) {
    const std::string w = Word(2, 8);
    // With maxLength 20, 8 + 1 + 8 = 17 fits, but a further word of 3 letters would make 21 and
    // ends the phrase.
    if (static_cast<int>(p.size() + 1 + w.size()) > maxLength) break;
    p += ' ';
    p += w;
  }
  // Only the first word can be too long here, when maxLength is below 8.
  if (static_cast<int>(p.size()) > maxLength) p.resize(static_cast<std::size_t>(maxLength));
  return p;
}

std::uint32_t Rng::DosTime() {
  CalendarDateTime dt;
  dt.year = static_cast<std::uint16_t>(Between(1992, 2006));
  dt.month = static_cast<std::uint16_t>(Between(1, 12));
  dt.day = static_cast<std::uint16_t>(Between(1, 28));
  dt.hour = static_cast<std::uint16_t>(Between(0, 23));
  dt.minute = static_cast<std::uint16_t>(Between(0, 59));
  dt.second = static_cast<std::uint16_t>(Between(0, 59));
  return PackDosDateTime(dt);
}

std::string Rng::DateText() {
  if (Chance(10)) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d", Between(1, 12), Between(1, 31), Between(0, 99));
  std::string s(buf);
  if (Chance(5)) s[1] = 'x';  // a damaged date the updater stores as 0
  return s;
}

void NameBase(Rng& rng, int index, std::span<const BaseText> known, const char* prefix,
              std::string& fileName, std::string& title) {
  // Known bases draw nothing from rng. With three known, index 3 and prefix "msg" give "msg004".
  if (index < static_cast<int>(known.size())) {
    fileName = known[static_cast<std::size_t>(index)].fileName;
    title = known[static_cast<std::size_t>(index)].title;
    return;
  }
  char name[24];
  std::snprintf(name, sizeof name, "%s%03d", prefix, index + 1);
  fileName = name;
  title = rng.Phrase(40);
}

void WriteBytes(const std::string& path, const std::vector<Byte>& bytes) {
  // An empty vector still leaves an empty file, and older content is discarded.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void AppendBytes(std::vector<Byte>& out, const std::vector<Byte>& record) {
  out.insert(out.end(), record.begin(), record.end());
}

void PutString(Byte* field, int capacity, std::string_view text) { PutText(field, capacity, text); }

}  // namespace korvel::sample
