// users.dat of the sample: the user accounts, in the old layout before 1.12 A39
// and in the 1.12 layout from then on. About four users in five have a
// password: as text in the old layout; at 1.12 A39 either still as text in the
// new Password field or already hashed; at 1.12 A40 only hashed.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/passwords.h"
#include "convert/records/user_record.h"
#include "sample.h"
#include "support/strings.h"

namespace korvel::sample {

namespace {

// Salts of the sample come from its own generator, so one seed gives the same
// files every time.
Rng* gSaltRng = nullptr;

ssize_t SampleSaltBytes(void* buffer, std::size_t length, unsigned int /*flags*/) {
  auto* b = static_cast<Byte*>(buffer);
  for (std::size_t i = 0; i < length; ++i) b[i] = gSaltRng->AnyByte();
  return static_cast<ssize_t>(length);
}

std::string Digits(Rng& rng, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += static_cast<char>('0' + rng.Between(0, 9));
  return s;
}

std::string Phone(Rng& rng) { return Digits(rng, 3) + "-" + Digits(rng, 3) + "-" + Digits(rng, 4); }

// A password as users typed them: a word, now and then with digits behind it.
std::string PasswordText(Rng& rng) {
  std::string p = rng.Word(4, 10);
  if (rng.Chance(40)) p += Digits(rng, rng.Between(1, 4));
  if (rng.Chance(30)) p = UpperCaseString(p);
  return p.substr(0, user_record::old_layout::kPasswordCapacity);
}

std::vector<Byte> OldUserRecord(Rng& rng, std::uint32_t id, const std::string& password) {
  namespace o = user_record::old_layout;
  // Bytes the updater carries over without knowing their purpose, and the ones
  // it drops, hold whatever an old installation left there.
  std::vector<Byte> r(o::kSize);
  for (Byte& b : r) b = rng.AnyByte();
  Put32(&r[o::kUserId], id);
  const std::string name = rng.Word(3, 8) + " " + rng.Word(4, 10);
  PutString(&r[o::kText8], 30, name);
  PutString(&r[o::kText39], 30, rng.Chance(50) ? rng.Word(3, 12) : name);
  PutString(&r[o::kPassword], o::kPasswordCapacity, password);
  PutString(&r[o::kText86], 30, Digits(rng, rng.Between(1, 4)) + " " + rng.Phrase(24));
  PutString(&r[o::kText117], 25, rng.Phrase(25));
  PutString(&r[o::kText143], 9, Digits(rng, 5));
  PutString(&r[o::kText153], 15, Phone(rng));
  PutString(&r[o::kText169], 15, rng.Chance(60) ? Phone(rng) : "");
  PutString(&r[o::kText190], 60, rng.Phrase(60));
  for (int i = 0; i < user_record::kTexts251Count; ++i) {
    PutString(&r[static_cast<std::size_t>(user_record::OldTexts251(i))], 60,
              rng.Chance(40) ? rng.Phrase(60) : "");
  }
  PutString(&r[o::kText861], 30, rng.Phrase(30));
  PutString(&r[o::kText892], 20, rng.Word(0, 20));
  PutString(&r[o::kDate923], 8, rng.DateText());
  r[o::kByte932] = static_cast<Byte>(rng.Between(0, 255));
  PutString(&r[o::kDate933], 8, rng.DateText());
  PutString(&r[o::kText942], 20, rng.Phrase(20));
  PutString(&r[o::kText963], 4, rng.Word(0, 4));
  PutString(&r[o::kText972], 20, rng.Phrase(20));
  PutString(&r[o::kText993], 50, rng.Phrase(50));
  Put32(&r[o::kTime1044], rng.DosTime());
  Put32(&r[o::kTime1048], rng.DosTime());
  return r;
}

// The record as the 1.12 software keeps it: converted from the old layout, with
// the fields after the conversion filled by later use.
std::vector<Byte> NewUserRecord(Sample& sample, std::uint32_t id, const std::string& password) {
  namespace n = user_record::new_layout;
  Rng& rng = sample.rng;
  const std::vector<Byte> old = OldUserRecord(rng, id, "");
  std::vector<Byte> r(n::kSize, 0);
  ApplyMoves(old, r, user_record::kOldToNewMoves);
  for (auto [from, to] : {std::pair{1174, 1235}, std::pair{1309, 1388}, std::pair{1408, 1412},
                          std::pair{1428, 1536}}) {
    for (int at = from; at < to; ++at) r[static_cast<std::size_t>(at)] = rng.AnyByte();
  }
  if (password.empty()) return r;
  const bool stillText = !sample.AtLeast(k112A40) && rng.Chance(40);
  if (stillText) {
    PutString(&r[n::kPassword], n::kPasswordCapacity, password);
    return r;
  }
  PasswordHash hash{};
  if (HashPassword(UpperCaseString(password), kPasswordIterations, hash) != HashResult::Ok) {
    throw std::runtime_error("cannot hash the sample passwords");
  }
  std::copy(hash.begin(), hash.end(), r.begin() + n::kPasswordHash);
  return r;
}

}  // namespace

void WriteUsers(Sample& sample) {
  Rng& rng = sample.rng;
  gSaltRng = &rng;
  const RandomSource savedSource = SaltRandomSource();
  SaltRandomSource() = SampleSaltBytes;

  std::vector<Byte> file;
  sample.userIds.clear();
  std::uint32_t id = 1000;
  for (int i = 0; i < sample.userCount; ++i) {
    id += static_cast<std::uint32_t>(rng.Between(1, 9));  // accounts deleted in between leave gaps
    const std::string password = rng.Chance(80) ? PasswordText(rng) : "";
    AppendBytes(file, sample.AtLeast(k112A39) ? NewUserRecord(sample, id, password)
                                              : OldUserRecord(rng, id, password));
    sample.userIds.push_back(id);
  }

  SaltRandomSource() = savedSource;
  gSaltRng = nullptr;
  WriteBytes(sample.dataPath + "users.dat", file);
}

}  // namespace korvel::sample
