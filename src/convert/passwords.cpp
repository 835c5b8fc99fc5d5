// HashPassword and the password conversion: any text still held in a new user
// record's Password field becomes a PasswordHash, and the field is cleared.
#include "convert/passwords.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "convert/conversions.h"
#include "convert/record_conversion.h"
#include "convert/record_steps.h"
#include "convert/records/user_record.h"
#include "convert/signals.h"
#include "hash/hash_registry.h"
#include "hash/sha512.h"
#include "hash/wipe.h"

namespace korvel {
namespace {

// Fills the whole buffer from the random source. EINTR is retried, a short
// return asks for the rest; a failure, a source that delivers nothing or more
// than it was asked for, or one that is interrupted again and again, gives false.
bool FillRandom(Byte* buffer, std::size_t length) {
  constexpr int kMaxInterrupts = 100;
  int interrupts = 0;
  std::size_t got = 0;
  while (got < length) {
    const std::size_t wanted = length - got;
    const ssize_t n = SaltRandomSource()(buffer + got, wanted, 0);
    if (n < 0 && errno == EINTR && ++interrupts <= kMaxInterrupts) continue;
    if (n <= 0 || static_cast<std::size_t>(n) > wanted) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

RandomSource& SaltRandomSource() {
  static RandomSource source = ::getrandom;
  return source;
}

bool DrawSalt(std::span<Byte> salt) {
  // A drawn 255 is thrown away, so every kept byte is uniform over 0 to 254.
  // Sixteen pools hold 1024 bytes; a working source fills a 32-byte salt from
  // the first one all but always, a source stuck at 255 fails here.
  constexpr int kMaxPools = 16;
  Byte pool[64];
  std::size_t filled = 0;
  for (int p = 0; p < kMaxPools && filled < salt.size(); ++p) {
    if (!FillRandom(pool, sizeof pool)) break;
    for (Byte b : pool) {
      if (b != 255 && filled < salt.size()) salt[filled++] = b;
    }
  }
  Wipe(pool, sizeof pool);
  return filled == salt.size();
}

namespace {

// Salt bytes drawn ahead for the passwords of a batch: one request to the
// source brings the bytes of all the salts the batch still needs (with room
// for the 255s thrown away); what is left over serves the next batch. The bytes
// are used in the order drawn, so every salt is drawn as DrawSalt draws one.
class SaltPool {
 public:
  SaltPool() = default;
  ~SaltPool() { Wipe(bytes_, sizeof bytes_); }
  SaltPool(const SaltPool&) = delete;
  SaltPool& operator=(const SaltPool&) = delete;

  // Fills `salt` (32 bytes) with bytes uniform over 0 to 254; `salts` is how
  // many salts, this one included, the batch still needs. False when the
  // source cannot deliver, or delivers nothing but 255 again and again.
  bool Draw(Byte* salt, std::size_t salts) {
    constexpr int kMaxRefills = 16;
    int refills = 0;
    for (std::size_t filled = 0; filled < password_hash::kSaltSize;) {
      if (at_ == end_) {
        const std::size_t bytes = salts * password_hash::kSaltSize;
        const std::size_t wanted = std::min(sizeof bytes_, bytes + bytes / 128 + 16);
        if (++refills > kMaxRefills || !FillRandom(bytes_, wanted)) {
          at_ = end_ = 0;
          return false;
        }
        at_ = 0;
        end_ = wanted;
      }
      const Byte b = bytes_[at_++];
      if (b != 255) salt[filled++] = b;
    }
    return true;
  }

 private:
  Byte bytes_[PasswordBatch::kRecords * (password_hash::kSaltSize + 1)];
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

HashResult HashPassword(std::string_view text, std::int32_t iterations, PasswordHash& hash) {
  const HashDescriptor* sha512 = FindHashDescriptor(password_hash::kHashAlgorithm);
  if (sha512 == nullptr) return HashResult::NoHashAlgorithm;
  Byte salt[password_hash::kSaltSize];
  if (!DrawSalt(salt)) return HashResult::NoRandomBytes;

  // The text is a string[255]: at most 255 characters take part.
  if (text.size() > 255) text = text.substr(0, 255);
  Byte digest[kSha512DigestSize];
  Sha512Digest(digest, text.data(), static_cast<std::int32_t>(text.size()));
  Byte key[password_hash::kKeySize];
  const std::int32_t code =
      Pbkdf2String(sha512, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                   salt, sizeof salt, iterations, key, sizeof key);
  Wipe(digest, sizeof digest);
  if (code != kPbkdf2Ok) {
    Wipe(key, sizeof key);
    return HashResult::DerivationFailed;
  }
  hash[password_hash::kKind] = password_hash::kKindPbkdf2Sha512;
  Put32(hash.data() + password_hash::kIterations, static_cast<std::uint32_t>(iterations));
  std::copy_n(salt, sizeof salt, hash.begin() + password_hash::kSalt);
  std::copy_n(key, sizeof key, hash.begin() + password_hash::kKey);
  Wipe(key, sizeof key);
  return HashResult::Ok;
}

std::size_t PasswordText(const Byte* field, int capacity, Byte (&text)[255]) {
  const std::size_t length = std::min<std::size_t>({field[0], static_cast<std::size_t>(capacity), sizeof text});
  for (std::size_t i = 0; i < length; ++i) {
    const Byte c = field[1 + i];
    text[i] = c >= 'a' && c <= 'z' ? static_cast<Byte>(c - 'a' + 'A') : c;
  }
  return length;
}

const char* HashResultText(HashResult result) {
  switch (result) {
    case HashResult::Ok:
      return "";
    case HashResult::NoRandomBytes:
      return "UNABLE TO GET RANDOM BYTES FOR PASSWORD SALT";
    case HashResult::NoHashAlgorithm:
      return "SHA512 HASH NOT AVAILABLE";
    case HashResult::DerivationFailed:
      return "UNABLE TO HASH PASSWORD";
  }
  return "UNABLE TO HASH PASSWORD";
}

bool WellFormedPasswordHash(std::span<const Byte, password_hash::kSize> hash, std::string& why) {
  namespace ph = password_hash;
  if (std::all_of(hash.begin(), hash.end(), [](Byte b) { return b == 0; })) return true;
  if (hash[ph::kKind] != ph::kKindPbkdf2Sha512) {
    why = "kind " + std::to_string(hash[ph::kKind]) + ", not " + std::to_string(ph::kKindPbkdf2Sha512) +
          " (PBKDF2-HMAC-SHA-512)";
    return false;
  }
  if (const std::uint32_t iterations = Get32(hash.data() + ph::kIterations);
      iterations != static_cast<std::uint32_t>(kPasswordIterations)) {
    why = "iteration count " + std::to_string(iterations) + ", not " + std::to_string(kPasswordIterations);
    return false;
  }
  const auto salt = hash.subspan<ph::kSalt, ph::kSaltSize>();
  if (const auto at = std::find(salt.begin(), salt.end(), Byte{255}); at != salt.end()) {
    why = "salt byte " + std::to_string(at - salt.begin() + 1) + " of " + std::to_string(ph::kSaltSize) +
          " is 255, which no drawn salt holds";
    return false;
  }
  const auto key = hash.subspan<ph::kKey, ph::kKeySize>();
  if (std::all_of(key.begin(), key.end(), [](Byte b) { return b == 0; })) {
    why = "no derived key (all " + std::to_string(ph::kKeySize) + " bytes zero)";
    return false;
  }
  return true;
}

// ---- Batches on every processor ----------------------------------------------

namespace {
int g_hashThreads = 0;  // 0: one per processor available
}  // namespace

void SetPasswordHashThreads(int threads) { g_hashThreads = threads > 0 ? threads : 0; }

int PasswordHashThreads() {
  if (g_hashThreads > 0) return g_hashThreads;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

// One password of the batch, from its salt to its finished structure.
struct PasswordBatch::Job {
  std::size_t record;  // its record's place in the batch
  Byte* target;        // the 101 bytes in that record
  const HashDescriptor* descriptor;
  Byte text[255];
  std::int32_t length;
  Byte salt[password_hash::kSaltSize];
  Byte digest[kSha512DigestSize];
  Byte key[password_hash::kKeySize];
  std::int32_t code;
};

namespace {

// Derives the keys of jobs[0 .. count-1] (at most one run of lanes) side by side
// and writes each structure into its record.
void DeriveKeys(PasswordBatch::Job* jobs, std::size_t count) {
  Sha512Message messages[kSha512MaxChainLanes] = {};
  Pbkdf2Job derivations[kSha512MaxChainLanes] = {};
  for (std::size_t i = 0; i < count; ++i) {
    messages[i] = {jobs[i].text, static_cast<std::size_t>(jobs[i].length), jobs[i].digest};
    derivations[i] = {jobs[i].digest, kSha512DigestSize, jobs[i].salt, password_hash::kSaltSize,
                      kPasswordIterations, jobs[i].key, password_hash::kKeySize, kPbkdf2Ok};
  }
  Sha512DigestMany(messages, count);
  if (jobs[0].descriptor == &Sha512Descriptor) {
    Pbkdf2Sha512Many(derivations, count);
  } else {
    // Another record stands in the registry under SHA-512's id: derive through
    // it, as HashPassword would.
    for (std::size_t i = 0; i < count; ++i) {
      Pbkdf2Job& d = derivations[i];
      d.result = Pbkdf2(jobs[i].descriptor, d.password, d.passwordLength, d.salt, d.saltLength,
                        d.iterations, d.output, d.outputLength);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    PasswordBatch::Job& job = jobs[i];
    job.code = derivations[i].result;
    if (job.code != kPbkdf2Ok) continue;
    Byte* hash = job.target;
    hash[password_hash::kKind] = password_hash::kKindPbkdf2Sha512;
    Put32(hash + password_hash::kIterations, static_cast<std::uint32_t>(kPasswordIterations));
    std::copy_n(job.salt, sizeof job.salt, hash + password_hash::kSalt);
    std::copy_n(job.key, sizeof job.key, hash + password_hash::kKey);
  }
}

}  // namespace

// The batches in hand and the worker threads. A started batch is cut into chunks of
// one run of lanes each; every thread takes the next chunk of the earliest
// started batch that has one left.
struct PasswordBatch::State {
  struct Batch {
    std::vector<Job> jobs;
    std::size_t lanes = 1;   // jobs a chunk
    std::size_t chunks = 0;  // of a started batch
    std::size_t taken = 0;
    std::size_t done = 0;
    bool started = false;
    std::int64_t saltFailedAt = -1;  // the record whose salt could not be drawn
  };

  Batch batches[kInHand];
  int filling = 0;  // the batch that takes the next passwords
  int oldest = 0;   // the earliest started batch, when one is
  int inFlight = 0;  // batches started and not yet finished
  std::size_t record = 0;  // records of the filling batch begun so far
  SaltPool salts;

  std::vector<pthread_t> threads;
  std::mutex mutex;
  std::condition_variable wake;      // a batch was started, or the threads are to stop
  std::condition_variable finished;  // a batch's last chunk is done
  bool stop = false;
  bool halted = false;  // the run was interrupted: no chunk is begun any more

  State() {
    for (Batch& b : batches) b.jobs.reserve(kRecords);
  }

  ~State() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_all();
    for (pthread_t thread : threads) ::pthread_join(thread, nullptr);
    for (Batch& b : batches) {
      for (Job& job : b.jobs) Wipe(&job, sizeof job);
    }
  }

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void StartThreads(int extra) {
    // The workers block every signal (they inherit the mask), so that signals
    // reach the thread that does the file work, as in a run without workers.
    sigset_t all, saved;
    ::sigfillset(&all);
    const bool masked = ::pthread_sigmask(SIG_SETMASK, &all, &saved) == 0;
    for (int i = 0; i < extra; ++i) {
      pthread_t thread;
      // A thread that cannot be started leaves its share to the others.
      if (::pthread_create(&thread, nullptr, &State::ThreadMain, this) != 0) break;
      threads.push_back(thread);
    }
    if (masked) ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }

  static void* ThreadMain(void* self) {
    static_cast<State*>(self)->Work();
    return nullptr;
  }

  // With the mutex held: the earliest started batch with a chunk left.
  Batch* WithChunkLeft() {
    if (halted) return nullptr;
    for (int k = 0; k < kInHand; ++k) {
      Batch& b = batches[(oldest + k) % kInHand];
      if (b.started && b.taken < b.chunks) return &b;
    }
    return nullptr;
  }

  // Runs chunk `chunk` of `b` with the mutex released, and counts it done.
  void RunChunk(Batch& b, std::size_t chunk, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    const std::size_t first = chunk * b.lanes;
    DeriveKeys(b.jobs.data() + first, std::min(b.lanes, b.jobs.size() - first));
    lock.lock();
    if (++b.done == b.chunks) finished.notify_all();
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stop || WithChunkLeft() != nullptr; });
      if (stop) return;
      Batch& b = *WithChunkLeft();
      RunChunk(b, b.taken++, lock);
    }
  }
};

PasswordBatch::PasswordBatch() : state_(std::make_unique<State>()) {}

PasswordBatch::~PasswordBatch() = default;

void PasswordBatch::NextRecord() { ++state_->record; }

HashResult PasswordBatch::Add(const Byte* field, int capacity, Byte* target) {
  // As HashPassword: the algorithm first; the salt is drawn when the batch starts.
  const HashDescriptor* sha512 = FindHashDescriptor(password_hash::kHashAlgorithm);
  if (sha512 == nullptr) return HashResult::NoHashAlgorithm;
  Job& job = state_->batches[state_->filling].jobs.emplace_back();
  job.record = state_->record - 1;
  job.target = target;
  job.descriptor = sha512;
  // The text upper-cased as UpperCaseString does, straight into the job.
  job.length = static_cast<std::int32_t>(PasswordText(field, capacity, job.text));
  job.code = kPbkdf2Ok;
  return HashResult::Ok;
}

void PasswordBatch::Start() {
  State& s = *state_;
  State::Batch& b = s.batches[s.filling];
  // The salts, in record order. A password without one is not hashed: it and
  // every record after it stay unwritten.
  b.saltFailedAt = -1;
  for (std::size_t i = 0; i < b.jobs.size(); ++i) {
    if (!s.salts.Draw(b.jobs[i].salt, b.jobs.size() - i)) {
      b.saltFailedAt = static_cast<std::int64_t>(b.jobs[i].record);
      for (std::size_t k = i; k < b.jobs.size(); ++k) Wipe(&b.jobs[k], sizeof b.jobs[k]);
      b.jobs.resize(i);
      break;
    }
  }
  // The engine is chosen here, before any worker uses it.
  const auto lanes = static_cast<std::size_t>(Sha512ChainLaneCount());
  const int threads = PasswordHashThreads();
  if (threads > 1 && s.threads.empty() && !b.jobs.empty()) s.StartThreads(threads - 1);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    b.lanes = lanes;
    b.chunks = (b.jobs.size() + lanes - 1) / lanes;
    b.taken = 0;
    b.done = 0;
    if (s.inFlight++ == 0) s.oldest = s.filling;
    b.started = true;
  }
  // As many workers as there are chunks: a batch with a few passwords among
  // many records wakes one or two, not every thread.
  if (b.chunks >= s.threads.size()) {
    s.wake.notify_all();
  } else {
    for (std::size_t i = 0; i < b.chunks; ++i) s.wake.notify_one();
  }
  s.filling = (s.filling + 1) % kInHand;
  s.record = 0;
}

std::size_t PasswordBatch::Finish(std::size_t records, std::string& error) {
  State& s = *state_;
  State::Batch& b = s.batches[s.oldest];
  bool interrupted = false;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    while (b.done < b.chunks) {
      // Once the run is interrupted no thread begins another key.
      if (Interrupted()) s.halted = true;
      if (s.halted && b.taken < b.chunks) {
        // The keys not yet begun are not derived, and the frame writes none
        // of this batch's records.
        b.done += b.chunks - b.taken;
        b.taken = b.chunks;
        interrupted = true;
      } else if (State::Batch* next = s.WithChunkLeft(); next != nullptr) {
        // While the last chunks of this batch are with the workers, this
        // thread works on the next batches rather than wait idle.
        s.RunChunk(*next, next->taken++, lock);
      } else {
        s.finished.wait(lock);
      }
    }
    b.started = false;
    s.oldest = (s.oldest + 1) % kInHand;
    --s.inFlight;
  }
  std::size_t complete = interrupted ? 0 : records;
  bool failed = false;
  for (const Job& job : b.jobs) {
    if (interrupted) break;
    if (job.code != kPbkdf2Ok) {
      complete = job.record;
      error = HashResultText(HashResult::DerivationFailed);
      failed = true;
      break;
    }
  }
  // The jobs of the batch all come before a record whose salt failed.
  if (!interrupted && !failed && b.saltFailedAt >= 0 && static_cast<std::size_t>(b.saltFailedAt) < complete) {
    complete = static_cast<std::size_t>(b.saltFailedAt);
    error = HashResultText(HashResult::NoRandomBytes);
  }
  for (Job& job : b.jobs) Wipe(&job, sizeof job);
  b.jobs.clear();
  return complete;
}

std::size_t ConvertPasswordRecords(const RecordConversion& c, const PasswordConverter& convert,
                                   const Byte* oldRecords, Byte* newRecords, std::size_t count, PasswordTaker& taker,
                                   std::string& error) {
  const auto oldSize = static_cast<std::size_t>(c.oldRecordSize);
  const auto newSize = static_cast<std::size_t>(c.newRecordSize);
  for (std::size_t k = 0; k < count; ++k) {
    taker.NextRecord();
    const std::span<Byte> newRecord(newRecords + k * newSize, newSize);
    std::fill(newRecord.begin(), newRecord.end(), Byte{0});
    if (!convert(std::span<const Byte>(oldRecords + k * oldSize, oldSize), newRecord, taker, error)) return k;
  }
  return count;
}

bool ConvertPasswordRecordsInMemory(const RecordConversion& c, const PasswordConverter& convert,
                                    std::span<const Byte> oldFile, std::vector<Byte>& newFile, PasswordTaker& taker,
                                    std::string& error) {
  const std::size_t records = oldFile.size() / static_cast<std::size_t>(c.oldRecordSize);
  newFile.assign(records * static_cast<std::size_t>(c.newRecordSize), Byte{0});
  const std::size_t done = ConvertPasswordRecords(c, convert, oldFile.data(), newFile.data(), records, taker, error);
  newFile.resize(done * static_cast<std::size_t>(c.newRecordSize));
  return done == records;
}

bool RunPasswordConversion(RunContext& run, const RecordConversion& conversion, const PasswordConverter& convert) {
  RecordPass pass(run, conversion);
  if (!pass.Open()) return pass.Result();
  // One batch of records from reading to writing. Several are in hand: the
  // next ones are read and converted while the keys of the earlier ones are
  // derived, so a worker that falls behind on one batch holds up no other. The
  // blocks live longer than the batch, whose workers write into them until it
  // is gone.
  struct Slot {
    Slot(const RecordConversion& c, std::size_t records)
        : oldRecords(records, c.oldRecordSize), newRecords(records, c.newRecordSize) {}
    RecordBlock oldRecords, newRecords;
    std::int64_t first = 0;  // the index of its first record in the file
    std::size_t converted = 0;
  };
  // A small file needs no more blocks, nor larger ones, than it has records.
  const std::size_t perBatch = static_cast<std::size_t>(
      std::clamp<std::int64_t>(pass.Records(), 1, static_cast<std::int64_t>(PasswordBatch::kRecords)));
  const auto batches = static_cast<std::size_t>(std::clamp<std::int64_t>(
      (pass.Records() + static_cast<std::int64_t>(perBatch) - 1) / static_cast<std::int64_t>(perBatch), 1,
      PasswordBatch::kInHand));
  std::vector<std::unique_ptr<Slot>> slots;
  for (std::size_t i = 0; i < batches; ++i) slots.push_back(std::make_unique<Slot>(conversion, perBatch));
  PasswordBatch batch;

  // Reads and converts the next batch into `s` and starts its hashing.
  auto fill = [&](Slot& s) {
    s.first = pass.NextRecord();
    const std::size_t got = pass.Read(s.oldRecords.Data(), perBatch);
    std::string error;
    s.converted = ConvertPasswordRecords(conversion, convert, s.oldRecords.Data(), s.newRecords.Data(), got, batch,
                                         error);
    if (s.converted < got) pass.Stop(s.first + static_cast<std::int64_t>(s.converted), error);
    batch.Start();
  };
  // Completes the batch in `s` and writes its records; false when a write failed.
  auto complete = [&](Slot& s) {
    std::string error;
    const std::size_t done = batch.Finish(s.converted, error);
    if (done < s.converted && !Interrupted()) pass.Stop(s.first + static_cast<std::int64_t>(done), error);
    return pass.Write(s.newRecords.Data(), done);
  };

  // An interrupt ends the conversion between two batches, the new file
  // unfinished and erased. The file work goes in one order whatever the number
  // of threads: the first batches are read, then each write of the earliest
  // is followed by the read of the next.
  std::size_t earliest = 0;  // the slot of the earliest batch in hand
  std::size_t inHand = 0;
  for (;;) {
    while (inHand < slots.size() && pass.More() && !Interrupted()) {
      fill(*slots[(earliest + inHand) % slots.size()]);
      ++inHand;
    }
    if (inHand == 0) break;
    if (!complete(*slots[earliest])) return false;
    earliest = (earliest + 1) % slots.size();
    --inHand;
  }
  return pass.End();
}

PasswordStep PasswordHashingStep() {
  namespace nl = user_record::new_layout;
  const RecordConversion conversion{"Updating User records to 1.12 : ",
                                    "users",
                                    nl::kSize,
                                    nl::kSize,
                                    "No database found",
                                    "UNABLE TO OPEN USERS.DAT",
                                    "UNABLE TO CREATE USERS.NEW"};
  return {conversion, [](std::span<const Byte> oldRecord, std::span<Byte> newRecord, PasswordTaker& batch,
                         std::string& error) {
            std::copy(oldRecord.begin(), oldRecord.end(), newRecord.begin());
            Byte* password = newRecord.data() + nl::kPassword;
            if (password[0] == 0) return true;  // no text: the record stays as it was
            const HashResult result =
                batch.Add(password, nl::kPasswordCapacity, newRecord.data() + nl::kPasswordHash);
            if (result != HashResult::Ok) {
              error = HashResultText(result);
              return false;
            }
            // The batch keeps its own copy of the text until the hash is made.
            std::fill_n(password, nl::kPasswordCapacity + 1, Byte{0});
            return true;
          }};
}

bool ConvertPasswords(RunContext& run) {
  const PasswordStep step = PasswordHashingStep();
  return RunPasswordConversion(run, step.conversion, step.convert);
}

}  // namespace korvel
