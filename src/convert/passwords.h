// Stored passwords as salted hashes: the 101-byte PasswordHash structure of the
// new user record, HashPassword that makes one, and the random source of the
// salts.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/record_conversion.h"
#include "support/bytes.h"

namespace korvel {

namespace password_hash {
inline constexpr int kSize = 101;
inline constexpr int kKind = 0;        // uint8
inline constexpr int kIterations = 1;  // uint32
inline constexpr int kSalt = 5;        // bytes[32], each 0 to 254
inline constexpr int kSaltSize = 32;
inline constexpr int kKey = 37;        // bytes[64], the derived key
inline constexpr int kKeySize = 64;

// The kind of a structure made by HashPassword: PBKDF2-HMAC-SHA-512 over the
// SHA-512 digest of the password text. All 101 bytes zero stand for no password.
inline constexpr Byte kKindPbkdf2Sha512 = 2;
// The hash registry's id of SHA-512.
inline constexpr std::int32_t kHashAlgorithm = 7;
}  // namespace password_hash

// The iteration count both user conversions use.
inline constexpr std::int32_t kPasswordIterations = 1000;

using PasswordHash = std::array<Byte, password_hash::kSize>;

enum class HashResult {
  Ok,
  NoRandomBytes,    // the random source could not deliver a salt
  NoHashAlgorithm,  // SHA-512 is not in the hash registry
  DerivationFailed, // the key derivation refused its arguments
};

// Turns a password text (the caller upper-cases it) into a PasswordHash with a
// fresh salt: SHA-512 of the text's characters, then PBKDF2-HMAC-SHA-512 of
// that digest with the salt, `iterations` rounds and a 64-byte key. On any
// result but Ok `hash` is left as it was, so a structure is never stored
// without its key.
[[nodiscard]] HashResult HashPassword(std::string_view text, std::int32_t iterations,
                                      PasswordHash& hash);

// Whether the 101 bytes at `hash` hold what the user conversions store: all
// zero (no password), or a structure of kind kKindPbkdf2Sha512 with
// kPasswordIterations rounds, a salt of kSaltSize bytes each 0 to 254, and a
// key that is not all zero. When not, `why` names the field that is wrong.
[[nodiscard]] bool WellFormedPasswordHash(std::span<const Byte, password_hash::kSize> hash, std::string& why);

// The text a password field (string[capacity]) is hashed from, into `text`:
// its characters upper-cased as UpperCaseString does, at most 255 of them.
// Returns how many.
[[nodiscard]] std::size_t PasswordText(const Byte* field, int capacity, Byte (&text)[255]);

// The upper-case text that ends a conversion's console line when hashing failed.
[[nodiscard]] const char* HashResultText(HashResult result);

// What takes the passwords of the records a user conversion builds: the run's
// batches, which hash them, or --verify DIR, which checks each stored hash
// against its text.
class PasswordTaker {
 public:
  // Marks the start of the next record; called once for every record.
  virtual void NextRecord() = 0;
  // Takes the password field (string[capacity]) of the current record, whose
  // PasswordHash lies at `target` (101 bytes, which stay in place while the
  // taker needs them). On any result but Ok nothing is kept.
  [[nodiscard]] virtual HashResult Add(const Byte* field, int capacity, Byte* target) = 0;

 protected:
  ~PasswordTaker() = default;
};

// The password hashing of both user conversions, a batch of records at a time.
// On the conversion's own thread, in record order, each record's password field
// is taken: SHA-512 is looked up, as HashPassword does, and the upper-cased
// text is kept; starting the batch draws the salts of all its passwords, in
// record order, from one request to the random source. Worker threads (one per
// processor available to the process, the conversion's own thread among them
// while it waits) then derive its keys, each thread several at once on the
// lanes of the SHA-512 engine, while the conversion reads the next batch;
// finishing a batch waits for its keys and writes every structure into its
// record. The bytes stored are those HashPassword would store with the same
// salts, whatever the number of threads.
class PasswordBatch final : public PasswordTaker {
 public:
  // Records of a batch, and batches held at a time: fixed numbers, so that the
  // file work does not depend on the number of threads.
  static constexpr int kRecords = 512;
  static constexpr int kInHand = 4;

  PasswordBatch();
  ~PasswordBatch();  // stops the workers and wipes every text, salt, digest and key
  PasswordBatch(const PasswordBatch&) = delete;
  PasswordBatch& operator=(const PasswordBatch&) = delete;

  // Marks the start of the next record of the batch being filled; call once for
  // every record.
  void NextRecord() override;
  // Takes the password field (string[capacity]) of the current record, to be
  // hashed into the 101 bytes at `target`, which must stay in place until the
  // batch is finished. On any result but Ok nothing is kept (`target` is not
  // written).
  [[nodiscard]] HashResult Add(const Byte* field, int capacity, Byte* target) override;
  // Draws the salts of the batch being filled, hands it to the workers and
  // returns at once; the next records go into a new batch. At most kInHand
  // batches may be started and not yet finished.
  void Start();
  // Waits for the keys of the earliest started batch (deriving some itself) and
  // writes its structures; returns how many of its first `records` records are
  // complete, from the first on (all of them unless a salt could not be drawn
  // or a derivation failed; `error` then holds its text). Once the run is
  // interrupted, the keys not yet begun are left out and none of the batch's
  // records is complete.
  [[nodiscard]] std::size_t Finish(std::size_t records, std::string& error);

  struct Job;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Builds the new record (zero-filled on entry) from the old one, handing any
// password to `taker`; as RecordConverter otherwise.
using PasswordConverter = std::function<bool(std::span<const Byte> oldRecord, std::span<Byte> newRecord,
                                             PasswordTaker& taker, std::string& error)>;

// Converts `count` old records into new ones as ConvertRecords does, telling
// `taker` of each record before it is built. Returns how many were converted
// before the converter refused one (`error` then holds its text).
[[nodiscard]] std::size_t ConvertPasswordRecords(const RecordConversion& conversion,
                                                 const PasswordConverter& convert, const Byte* oldRecords,
                                                 Byte* newRecords, std::size_t count, PasswordTaker& taker,
                                                 std::string& error);

// The conversion on the bytes of an old users file in memory, as
// ConvertRecordsInMemory; the passwords go to `taker`, which may keep
// pointers into `newFile` (it is sized once, before the first record).
[[nodiscard]] bool ConvertPasswordRecordsInMemory(const RecordConversion& conversion,
                                                  const PasswordConverter& convert, std::span<const Byte> oldFile,
                                                  std::vector<Byte>& newFile, PasswordTaker& taker,
                                                  std::string& error);

// The record frame of the user conversions: as RunRecordConversion, with the
// passwords of a batch of records hashed on other threads while the next
// batches are read and converted. The file work is that of one thread, in the
// same order whatever the number of threads.
[[nodiscard]] bool RunPasswordConversion(RunContext& run, const RecordConversion& conversion,
                                         const PasswordConverter& convert);

// How many threads derive the keys: 0 (the default) means one per processor
// available to the process (sched_getaffinity); tests and benchmarks set a count.
void SetPasswordHashThreads(int threads);
[[nodiscard]] int PasswordHashThreads();

// Where salts come from: getrandom(2) by default. A source has getrandom's
// shape: it fills up to `length` bytes and returns how many, or -1 with errno
// set. EINTR and short returns are retried; any other failure, or a source that
// stops delivering, means no salt. Tests swap it to reach the failure paths.
using RandomSource = ssize_t (*)(void* buffer, std::size_t length, unsigned int flags);
RandomSource& SaltRandomSource();

// Fills `salt` with bytes drawn independently and uniformly from 0 to 254 (a
// drawn 255 is thrown away). False when the source cannot deliver.
[[nodiscard]] bool DrawSalt(std::span<Byte> salt);

}  // namespace korvel
