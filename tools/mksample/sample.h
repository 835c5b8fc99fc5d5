// korvel-mksample: writes a realistic sample installation of a given data
// revision, deterministic for a seed. Each data file kind has its own writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"

namespace korvel::sample {

// The data revisions in chain order; a sample of revision index r holds every
// file in the layout that revision has.
inline constexpr const char* kRevisions[] = {"1.10 A11", "1.12 A3", "1.12 A19",
                                             "1.12 A37", "1.12 A39", "1.12 A40"};
enum Revision : int { k110A11 = 0, k112A3, k112A19, k112A37, k112A39, k112A40 };

// A small deterministic generator (splitmix64), independent of the library's
// distributions so a seed gives the same files everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  int Between(int lo, int hi) {
    return lo + static_cast<int>(Next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  Byte AnyByte() { return static_cast<Byte>(Next()); }
  bool Chance(int percent) { return Between(1, 100) <= percent; }
  // A word of lower- and upper-case letters.
  std::string Word(int minLength, int maxLength);
  // A few words separated by blanks, at most maxLength characters.
  std::string Phrase(int maxLength);
  // A DOS packed date and time between 1992 and 2006.
  std::uint32_t DosTime();
  // A text date "MM/DD/YY", now and then empty or damaged.
  std::string DateText();

 private:
  std::uint64_t state_;
};

struct Sample {
  std::string root;      // the installation directory, with a trailing '/'
  std::string dataPath;  // root + "data/"
  std::string msgsPath;  // root + "msgs/": the message bases' own directory
  int revision = k110A11;
  int scale = 1;
  Rng rng{1};

  // Sizes that follow the scale knob.
  int userCount = 0;
  int msgBaseCount = 0;
  int fileBaseCount = 0;
  int filesPerBase = 0;

  // Names chosen by the base writers, used by the per-base files.
  std::vector<std::string> msgBaseNames;
  std::vector<std::string> fileBaseNames;
  std::vector<std::uint32_t> userIds;  // in users.dat order

  [[nodiscard]] bool AtLeast(int r) const { return revision >= r; }
};

// A base's file name and title: the well-known bases first, then `prefix`
// and the base's number ("msg007") with a made-up title.
struct BaseText {
  const char* fileName;
  const char* title;
};
void NameBase(Rng& rng, int index, std::span<const BaseText> known, const char* prefix,
              std::string& fileName, std::string& title);

void WriteBytes(const std::string& path, const std::vector<Byte>& bytes);
void AppendBytes(std::vector<Byte>& out, const std::vector<Byte>& record);
void PutString(Byte* field, int capacity, std::string_view text);

// The writers, called in this order. Each writes its files in the layouts of
// sample.revision.
void WriteConfig(Sample& sample);          // korvel.dat
void WriteUsers(Sample& sample);           // users.dat (fills userIds)
void WriteMsgBases(Sample& sample);        // mbases.dat (fills msgBaseNames)
void WriteFileBases(Sample& sample);       // fbases.dat (fills fileBaseNames)
void WriteServers(Sample& sample);         // servers.dat
void WriteEvents(Sample& sample);          // event.dat
void WriteThemes(Sample& sample);          // theme.dat
void WriteGroups(Sample& sample);          // groups_g.dat, groups_f.dat
void WriteLastReadFiles(Sample& sample);   // each message base's .jlr
void WriteScanFiles(Sample& sample);       // each base's .scn
void WriteFileLists(Sample& sample);       // each file base's .dir (and .dfx from 1.12 A3 on)

}  // namespace korvel::sample
