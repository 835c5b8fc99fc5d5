#include "driver/verify_backup.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "convert/base_list.h"
#include "convert/base_names.h"
#include "convert/causes.h"
#include "convert/console.h"
#include "convert/file_names.h"
#include "convert/passwords.h"
#include "convert/record_conversion.h"
#include "convert/record_steps.h"
#include "convert/records/event_record.h"
#include "convert/records/file_base_record.h"
#include "convert/records/file_list_record.h"
#include "convert/records/group_record.h"
#include "convert/records/last_read_record.h"
#include "convert/records/msg_base_record.h"
#include "convert/records/scan_record.h"
#include "convert/records/server_record.h"
#include "convert/records/theme_record.h"
#include "convert/records/user_record.h"
#include "convert/scan_lookup.h"
#include "convert/signals.h"
#include "convert/user_lookup.h"
#include "driver/config.h"
#include "driver/config_record.h"
#include "driver/manifest.h"
#include "driver/privileges.h"
#include "driver/product.h"
#include "driver/restore.h"
#include "driver/backup.h"
#include "driver/start_up.h"
#include "hash/hash_registry.h"
#include "hash/sha512.h"
#include "hash/wipe.h"
#include "support/dates.h"
#include "support/file_ops.h"
#include "support/held_dirs.h"
#include "support/keep_files.h"
#include "support/record_file.h"
#include "support/run_lock.h"
#include "support/strings.h"

namespace korvel {
namespace {

using Bytes = std::vector<Byte>;

// A field the lines name; a byte outside every named field is named by its
// place in the record.
struct Field {
  const char* name;
  int offset;
  int size;
};

// The kinds of file the conversions write, in the order the comparison
// reports them: each with the words of its console line and its records.
enum Kind {
  kConfig,
  kUsers,
  kMsgBases,
  kFileBases,
  kServers,
  kEvents,
  kThemes,
  kGroups,
  kLastReads,
  kMsgScans,
  kFileScans,
  kIndexes,
  kKinds,
  kNotWritten = -1,
};

struct KindRow {
  const char* what;
  int recordSize;  // 0: the whole file is one record
  std::vector<Field> fields;
};

const KindRow& RowOf(int kind) {
  namespace ul = user_record::new_layout;
  namespace mb = msg_base_record::new_layout;
  namespace fb = file_base_record::new_layout;
  namespace sv = server_record::new_layout;
  namespace ev = event_record::new_layout;
  namespace sm = scan_record::new_msg;
  namespace sf = scan_record::new_file;
  static const KindRow rows[kKinds] = {
      {"Base configuration", 0, {{"DataVersion", kDataVersionOffset, kDataVersionCapacity + 1}}},
      {"User records",
       ul::kSize,
       {{"UserId", ul::kUserId, 4},
        {"PasswordHash", ul::kPasswordHash, ul::kPasswordHashSize},
        {"Password", ul::kPassword, ul::kPasswordCapacity + 1}}},
      {"Message Base records",
       mb::kSize,
       {{"FileName", mb::kFileName, msg_base_record::old_layout::kFileNameCapacity + 1},
        {"Path", mb::kPath, msg_base_record::old_layout::kPathCapacity + 1}}},
      {"File Base records",
       fb::kSize,
       {{"FileName", fb::kFileName, file_base_record::old_layout::kFileNameCapacity + 1}}},
      {"Server records", sv::kSize, {{"WebRoot", sv::kWebRoot, sv::kWebRootCapacity + 1}}},
      {"Event records", ev::kSize, {{"RecordNumber", ev::kRecordNumber, 4}}},
      {"Theme definitions", theme_record::new_layout::kSize, {}},
      {"group data", group_record::new_layout::kSize, {{"RecordNumber", group_record::new_layout::kRecordNumber, 4}}},
      {"Lastread pointers", last_read_record::kSize, {{"UserRef", last_read_record::kUserRef, 4}}},
      {"Msg/File scan settings", sm::kSize, {{"UserId", sm::kUserId, 4}, {"ScanA", sm::kScanA, 1}, {"ScanB", sm::kScanB, 1}}},
      {"Msg/File scan settings", sf::kSize, {{"UserId", sf::kUserId, 4}, {"Scan", sf::kScan, 1}, {"ScanDate", sf::kScanDate, 4}}},
      {"filebase list indexes", file_list_record::kIndexEntrySize, {{"NameCrc", file_list_record::kNameCrc, 8}}},
  };
  return rows[kind];
}

// The name of the field at `offset` of a record of `kind`.
std::string FieldAt(int kind, int offset) {
  for (const Field& f : RowOf(kind).fields) {
    if (offset >= f.offset && offset < f.offset + f.size) return f.name;
  }
  return "byte " + std::to_string(offset + 1);
}

// A file as the conversion of the originals leaves it.
struct Held {
  std::optional<Bytes> bytes;  // none: not there
  int kind = kNotWritten;      // the kind of file a conversion wrote there; kNotWritten: none did
  // File scans: whether record k's ScanDate came from the run's clock.
  std::vector<bool> clockDates;
  // users.dat: the password text, upper-cased, each record's PasswordHash is made of.
  std::map<std::size_t, Bytes> passwords;
};

// Reads the whole file at `path` into `out`; a file that is not there leaves
// `out` empty.
FileResult ReadWhole(const std::string& path, bool noFollow, std::optional<Bytes>& out) {
  out.reset();
  RecordFile file(path);
  file.SetNoFollow(noFollow);
  const FileResult opened = file.OpenExisting(1, kModeRead);
  if (opened == kFileNotFound) return kFileOk;
  if (opened != kFileOk) return opened;
  std::int64_t size = 0;
  if (const FileResult sized = file.SizeBytes(size); sized != kFileOk) return sized;
  Bytes bytes(static_cast<std::size_t>(size));
  std::size_t got = 0;
  FileResult code = file.ReadBytes(bytes.data(), bytes.size(), got);
  if (code == kFileOk && got != bytes.size()) code = kFileShortRead;
  if (code != kFileOk) return code;
  out = std::move(bytes);
  return kFileOk;
}

// The data files as the conversion of the originals leaves them, by their
// names with links followed (as the manifest names them): each starts as the
// original the run kept, or as the installed file where the run kept none.
// Only the files a later stage reads again are held; a per-base file is read
// once, converted and compared, and let go.
class Image {
 public:
  Image(const Manifest& m, const std::string& dir) : dir_(dir) {
    for (const ManifestEntry& e : m.entries) {
      // A file an older run left at a temporary name is no data file.
      if (!KeepsStaleTemporary(m, e)) entries_.emplace(e.path, &e);
    }
  }
  ~Image() {
    for (auto& [path, held] : files_) {
      if (held.bytes) Wipe(held.bytes->data(), held.bytes->size());
      for (auto& [record, text] : held.passwords) Wipe(text.data(), text.size());
    }
  }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  // Checks that every original the run kept is the file the manifest
  // records: a regular file of its size and SHA-512. False with the reason
  // and its cause.
  bool CheckKept(std::string& line, std::optional<Cause>& cause) const {
    for (const auto& [path, e] : entries_) {
      if (e->created) continue;
      const std::string kept = dir_ + "/" + e->kept;
      const NodeFacts facts = FactsOf(kept);
      std::string why, hash;
      if (facts.error != kFileOk) {
        why = FileCause(kept, facts.error).reason;
      } else if (!facts.exists) {
        why = "it is missing";
      } else if (facts.link || !facts.regular) {
        why = facts.link ? "it is a symbolic link" : "it is not a regular file";
      } else if (facts.identity.size != e->original.size) {
        why = "it is not the file recorded";
      } else if (const FileResult code = HashOfFile(kept, hash); code != kFileOk) {
        why = FileCause(kept, code).reason;
      } else if (hash != e->sha512) {
        why = "its SHA-512 is not the one recorded";
      }
      if (!why.empty()) {
        line = "THE KEPT FILE " + Printable(kept) + " OF " + Printable(path) + " CANNOT BE USED";
        cause = CauseInWords(kept, why);
        return false;
      }
    }
    return true;
  }

  // The file `name` (as a conversion forms it), held for the stages that
  // read it again; null when it cannot be read (noted in Unread()).
  Held* At(const std::string& name) {
    const std::string key = Key(name);
    const auto it = files_.find(key);
    if (it != files_.end()) return &it->second;
    Held& held = files_[key];
    if (!Load(key, held.bytes)) return nullptr;
    return &held;
  }
  const Bytes* BytesOf(const std::string& name) {
    Held* held = At(name);
    return held != nullptr && held->bytes ? &*held->bytes : nullptr;
  }
  // The file `name` once, for a conversion that no later stage follows:
  // false when it cannot be read.
  bool Once(const std::string& name, std::optional<Bytes>& bytes) {
    const std::string key = Key(name);
    if (const auto it = files_.find(key); it != files_.end()) {
      bytes = it->second.bytes;
      return true;
    }
    return Load(key, bytes);
  }
  // The conversion of `name` writes `bytes` there.
  Held& Put(const std::string& name, Bytes bytes, int kind) {
    Held& held = files_[Key(name)];
    if (held.bytes) Wipe(held.bytes->data(), held.bytes->size());
    held.bytes = std::move(bytes);
    held.kind = kind;
    return held;
  }
  // The name with links followed, as the run's journal and manifest name it.
  std::string Key(const std::string& name) {
    const auto it = keys_.find(name);
    if (it != keys_.end()) return it->second;
    return keys_[name] = ResolveLinks(name);
  }
  // Where the original of `key` comes from, for the lines.
  std::string OriginOf(const std::string& key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return Printable(key);
    return it->second->created ? "nothing (the upgrade made it)" : Printable(dir_ + "/" + it->second->kept);
  }

  std::map<std::string, Held>& Files() { return files_; }
  // The files the run made where none stood.
  std::vector<std::string> Made() const {
    std::vector<std::string> made;
    for (const auto& [path, e] : entries_) {
      if (e->created) made.push_back(path);
    }
    return made;
  }
  // The installed files that could not be read, with their codes.
  const std::vector<std::pair<std::string, FileResult>>& Unread() const { return unread_; }

 private:
  // The original of `key`: the kept file, nothing where the run made it, or
  // the installed file where the run kept none.
  bool Load(const std::string& key, std::optional<Bytes>& bytes) {
    const auto it = entries_.find(key);
    const bool kept = it != entries_.end();
    if (kept && it->second->created) {
      bytes.reset();
      return true;
    }
    const std::string path = kept ? dir_ + "/" + it->second->kept : key;
    if (const FileResult code = ReadWhole(path, kept, bytes); code != kFileOk) {
      unread_.emplace_back(path, code);
      return false;
    }
    return true;
  }

  std::string dir_;
  std::map<std::string, const ManifestEntry*> entries_;
  std::map<std::string, Held> files_;
  std::map<std::string, std::string> keys_;
  std::vector<std::pair<std::string, FileResult>> unread_;
};

// The passwords of a user conversion in memory: the text of each record's
// password, kept to check the installed PasswordHash against; nothing is hashed.
class TextTaker final : public PasswordTaker {
 public:
  void NextRecord() override { ++records_; }
  HashResult Add(const Byte* field, int capacity, Byte* /*target*/) override {
    Byte text[255];
    const std::size_t length = PasswordText(field, capacity, text);
    Bytes& kept = texts[records_ - 1];
    Wipe(kept.data(), kept.size());
    kept.assign(text, text + length);
    Wipe(text, sizeof text);
    return HashResult::Ok;
  }
  std::map<std::size_t, Bytes> texts;

 private:
  std::size_t records_ = 0;
};

// The clock of a file base's scan records in memory: it notes that a record
// took its date from the clock, which the comparison then checks against the
// run's time.
class NotingClock final : public ScanClock {
 public:
  std::uint32_t Now() override {
    taken = true;
    return 0;
  }
  bool taken = false;
};

// The conversions of the stages on the image, through the run's own steps.
class Reconversion {
 public:
  // `finish` takes each file no later stage reads again, with its key.
  using Finish = std::function<void(const std::string& key, Held& converted)>;
  Reconversion(const ConfigPrefix& prefix, Image& image, Finish finish)
      : prefix_(prefix), image_(image), finish_(std::move(finish)) {}

  // Runs the stage of `revision`; false when this updater has no conversion
  // in memory for it.
  bool Stage(const std::string& revision) {
    if (revision == "1.10 A11") {
      LastReads();
      Groups();
      Indexes();
    } else if (revision == "1.12 A3") {
      Themes();
    } else if (revision == "1.12 A19") {
      Scans();
    } else if (revision == "1.12 A37") {
      ConfigRecord(config_record::ApplyA39);
      Users(UserStep());
      Records(FileBaseStep(), kFileBases);
      Records(MsgBaseStep(), kMsgBases);
      Records(ServerStep(prefix_.RootPath()), kServers);
      Records(EventStep(), kEvents);
    } else if (revision == "1.12 A39") {
      Users(PasswordHashingStep());
      ConfigRecord(config_record::ApplyA40);
    } else {
      return false;
    }
    return true;
  }
  // PASSWORD mode: users.dat only.
  void PasswordMode() { Users(PasswordHashingStep()); }
  // The stamp a stage writes at its end: the stamp field of korvel.dat, as
  // the stamp write leaves it (its rewrites of the record keep the field).
  void Stamp(const std::string& revision) {
    Held* config = image_.At(kConfigFileName);
    if (config == nullptr || !config->bytes || config->bytes->size() < static_cast<std::size_t>(kConfigPrefixSize)) {
      return;
    }
    Bytes bytes = *config->bytes;
    PutText(bytes.data() + kDataVersionOffset, kDataVersionCapacity, revision);
    image_.Put(kConfigFileName, std::move(bytes), kConfig);
  }

 private:
  static std::size_t Whole(const Bytes& bytes, int size) { return bytes.size() / static_cast<std::size_t>(size); }

  // A file no later stage reads again: compared at once and let go.
  void Done(const std::string& name, Bytes bytes, int kind, std::vector<bool> clockDates = {}) {
    Held held;
    held.bytes = std::move(bytes);
    held.kind = kind;
    held.clockDates = std::move(clockDates);
    finish_(image_.Key(name), held);
    Wipe(held.bytes->data(), held.bytes->size());
  }

  void LastReads() {
    namespace mb = msg_base_record::old_layout;
    namespace lr = last_read_record;
    const Bytes* bases = image_.BytesOf(DataFileName(prefix_.DataPath(), "mbases"));
    if (bases == nullptr) return;
    UserIds users;
    const Bytes* usersFile = image_.BytesOf(DataFileName(prefix_.DataPath(), "users"));
    users.TakeFrom(usersFile != nullptr ? std::span<const Byte>(*usersFile) : std::span<const Byte>());
    std::set<std::string> done;  // bases that share a file convert it once
    for (std::size_t i = 0; i < Whole(*bases, mb::kSize); ++i) {
      const BaseRecord base = BaseRecordOf(bases->data() + i * mb::kSize, static_cast<std::int64_t>(i + 1), true,
                                           false, prefix_.DataPath());
      if (!base.plain) continue;
      const std::string name = LastReadName(base.path + base.fileName);
      if (!done.insert(image_.Key(name)).second) continue;
      std::optional<Bytes> old;
      if (!image_.Once(name, old) || !old) continue;
      // A fragment behind the last whole record is kept as it is.
      Bytes pointers = std::move(*old);
      for (std::size_t k = 0; k < Whole(pointers, lr::kSize); ++k) RepointLastRead(pointers.data() + k * lr::kSize, users);
      Done(name, std::move(pointers), kLastReads);
    }
  }

  void Groups() {
    namespace gr = group_record;
    for (const char* fileName : gr::kGroupFiles) {
      const std::string name = prefix_.DataPath() + fileName;
      std::optional<Bytes> old;
      if (!image_.Once(name, old) || !old) continue;
      const std::size_t records = Whole(*old, gr::old_layout::kSize);
      Bytes groups(records * gr::new_layout::kSize, Byte{0});
      for (std::size_t k = 0; k < records; ++k) {
        gr::BuildNewRecord(std::span<const Byte>(old->data() + k * gr::old_layout::kSize, gr::old_layout::kSize),
                           std::span<Byte>(groups.data() + k * gr::new_layout::kSize, gr::new_layout::kSize),
                           static_cast<std::int32_t>(k + 1));
      }
      Done(name, std::move(groups), kGroups);
    }
  }

  void Indexes() {
    namespace fb = file_base_record::old_layout;
    namespace fl = file_list_record;
    const Bytes* bases = image_.BytesOf(DataFileName(prefix_.DataPath(), "fbases"));
    if (bases == nullptr) return;
    std::set<std::string> done;
    for (std::size_t i = 0; i < Whole(*bases, fb::kSize); ++i) {
      const std::string fileName = BaseRecordOf(bases->data() + i * fb::kSize, static_cast<std::int64_t>(i + 1), false,
                                                false, prefix_.DataPath())
                                       .fileName;
      if (!IsSafeBaseFileName(fileName)) continue;
      const std::string name = IndexName(prefix_.DataPath() + fileName);
      if (!done.insert(image_.Key(name)).second) continue;
      std::optional<Bytes> list;
      if (!image_.Once(FileListName(prefix_.DataPath() + fileName), list) || !list) continue;
      // A trailing fragment gives one more entry, read as if its missing bytes were zero.
      const std::size_t entries = (list->size() + fl::kEntrySize - 1) / fl::kEntrySize;
      Bytes index(entries * fl::kIndexEntrySize, Byte{0});
      std::array<Byte, fl::kEntrySize> entry{};
      for (std::size_t k = 0; k < entries; ++k) {
        entry.fill(0);
        const std::size_t from = k * fl::kEntrySize;
        std::copy_n(list->data() + from, std::min<std::size_t>(fl::kEntrySize, list->size() - from), entry.begin());
        Put64(index.data() + k * fl::kIndexEntrySize + fl::kNameCrc, fl::IndexKeyOf(entry.data()));
      }
      Done(name, std::move(index), kIndexes);
    }
  }

  void Themes() {
    namespace th = theme_record;
    const std::string name = DataFileName(prefix_.DataPath(), "theme");
    std::optional<Bytes> old;
    if (!image_.Once(name, old) || !old) return;
    const std::size_t records = Whole(*old, th::old_layout::kSize);
    Bytes themes(records * th::new_layout::kSize, Byte{0});
    for (std::size_t k = 0; k < records; ++k) {
      th::BuildNewRecord(std::span<const Byte>(old->data() + k * th::old_layout::kSize, th::old_layout::kSize),
                         std::span<Byte>(themes.data() + k * th::new_layout::kSize, th::new_layout::kSize));
    }
    Done(name, std::move(themes), kThemes);
  }

  void Scans() {
    namespace msg = msg_base_record::old_layout;
    namespace file = file_base_record::old_layout;
    const Bytes* users = image_.BytesOf(DataFileName(prefix_.DataPath(), "users"));
    const Bytes* msgBases = image_.BytesOf(DataFileName(prefix_.DataPath(), "mbases"));
    const Bytes* fileBases = image_.BytesOf(DataFileName(prefix_.DataPath(), "fbases"));
    // Without all three the run's conversion converts nothing.
    if (users == nullptr || msgBases == nullptr || fileBases == nullptr) return;
    UserIds ids;
    ids.TakeFrom(*users);
    const auto userCount = static_cast<std::size_t>(ids.Count());
    std::set<std::string> done;
    const auto base = [&](std::span<const Byte> bytes, std::int64_t number, bool isMsg) {
      const BaseRecord record = BaseRecordOf(bytes.data(), number, isMsg, false, prefix_.DataPath());
      if (!record.plain) return;
      const std::string name = ScanName(record.path + record.fileName);
      if (!done.insert(image_.Key(name)).second) return;
      // A base whose directory is not there has nothing to convert.
      const std::string directory = DirectoryPart(name);
      if (!IsDirectory(directory.empty() ? "." : directory)) return;
      const int oldSize = isMsg ? scan_record::old_msg::kSize : scan_record::old_file::kSize;
      const int newSize = isMsg ? scan_record::new_msg::kSize : scan_record::new_file::kSize;
      std::optional<Bytes> oldFile;
      if (userCount > 0 && !image_.Once(name, oldFile)) return;
      const Bytes* old = oldFile ? &*oldFile : nullptr;
      const std::size_t oldRecords = old != nullptr ? Whole(*old, oldSize) : 0;
      Bytes scans(userCount * static_cast<std::size_t>(newSize), Byte{0});
      std::vector<bool> clockDates(isMsg ? 0 : userCount);
      for (std::size_t i = 0; i < userCount; ++i) {
        const Byte* oldRecord = i < oldRecords ? old->data() + i * static_cast<std::size_t>(oldSize) : nullptr;
        Byte* out = scans.data() + i * static_cast<std::size_t>(newSize);
        if (isMsg) {
          BuildMsgScanRecord(record, oldRecord, ids.At(static_cast<std::int64_t>(i)), out);
        } else {
          clock_.taken = false;
          BuildFileScanRecord(record, oldRecord, ids.At(static_cast<std::int64_t>(i)), clock_, out);
          clockDates[i] = clock_.taken;
        }
      }
      Done(name, std::move(scans), isMsg ? kMsgScans : kFileScans, std::move(clockDates));
    };
    // The list of each kind is copied first: the scan files read on the way
    // do not move it, but a base list is no scan file either way.
    const Bytes msgList = *msgBases;
    const Bytes fileList = *fileBases;
    for (std::size_t i = 0; i < Whole(msgList, msg::kSize); ++i) {
      base(std::span<const Byte>(msgList.data() + i * msg::kSize, msg::kSize), static_cast<std::int64_t>(i + 1), true);
    }
    for (std::size_t i = 0; i < Whole(fileList, file::kSize); ++i) {
      base(std::span<const Byte>(fileList.data() + i * file::kSize, file::kSize), static_cast<std::int64_t>(i + 1),
           false);
    }
  }

  void ConfigRecord(void (*change)(std::span<Byte, config_record::kSize>)) {
    const Bytes* old = image_.BytesOf(kConfigFileName);
    if (old == nullptr) return;
    // A shorter file leaves zeros in the positions it lacks; the record is
    // written whole.
    std::array<Byte, config_record::kSize> record{};
    std::copy_n(old->begin(), std::min(old->size(), record.size()), record.begin());
    change(record);
    image_.Put(kConfigFileName, Bytes(record.begin(), record.end()), kConfig);
  }

  void Users(const PasswordStep& step) {
    const std::string name = DataFileName(prefix_.DataPath(), step.conversion.base);
    Held* held = image_.At(name);
    if (held == nullptr || !held->bytes) return;
    // The texts an earlier stage took stay, unless this one takes another.
    std::map<std::size_t, Bytes> passwords = std::move(held->passwords);
    TextTaker taker;
    Bytes users;
    std::string error;
    (void)ConvertPasswordRecordsInMemory(step.conversion, step.convert, *held->bytes, users, taker, error);
    for (auto& [record, text] : taker.texts) {
      Wipe(passwords[record].data(), passwords[record].size());
      passwords[record] = std::move(text);
    }
    image_.Put(name, std::move(users), kUsers).passwords = std::move(passwords);
  }

  void Records(const RecordStep& step, int kind) {
    const std::string name = DataFileName(prefix_.DataPath(), step.conversion.base);
    const Bytes* old = image_.BytesOf(name);
    if (old == nullptr) return;  // the conversion has nothing to convert
    Bytes records;
    std::string error;
    (void)ConvertRecordsInMemory(step.conversion, step.convert, *old, records, error);
    image_.Put(name, std::move(records), kind);
  }

  const ConfigPrefix& prefix_;
  Image& image_;
  Finish finish_;
  NotingClock clock_;
};

// What does not hold in one file: its first record (from 0) that is not the
// conversion of its original, the line that names it and the cause.
struct Difference {
  std::size_t record = 0;
  std::string line;
  Cause cause;
};

// A PasswordHash to check: the key of the text with the stored salt and
// iteration count must be the stored key.
struct KeyCheck {
  std::string path;
  std::size_t record;
  const Bytes* text;
  Byte salt[password_hash::kSaltSize];
  Byte stored[password_hash::kKeySize];
  Byte digest[kSha512DigestSize];
  Byte key[password_hash::kKeySize];
  std::int32_t result;
};

// Derives the keys of `checks`, a run of lanes at a time, on every processor
// the run's own hashing would use.
void DeriveKeys(std::vector<KeyCheck>& checks) {
  const auto lanes = static_cast<std::size_t>(std::max(1, Sha512ChainLaneCount()));
  const auto runs = (checks.size() + lanes - 1) / lanes;
  const auto deriveRun = [&](std::size_t run) {
    const std::size_t first = run * lanes;
    const std::size_t count = std::min(lanes, checks.size() - first);
    Sha512Message messages[kSha512MaxChainLanes] = {};
    Pbkdf2Job jobs[kSha512MaxChainLanes] = {};
    for (std::size_t i = 0; i < count; ++i) {
      KeyCheck& c = checks[first + i];
      messages[i] = {c.text->data(), c.text->size(), c.digest};
      jobs[i] = {c.digest, kSha512DigestSize, c.salt, password_hash::kSaltSize, kPasswordIterations,
                 c.key, password_hash::kKeySize, kPbkdf2Ok};
    }
    Sha512DigestMany(messages, count);
    Pbkdf2Sha512Many(jobs, count);
    for (std::size_t i = 0; i < count; ++i) checks[first + i].result = jobs[i].result;
  };
  const auto threads = static_cast<std::size_t>(std::clamp<std::size_t>(
      static_cast<std::size_t>(PasswordHashThreads()), 1, std::max<std::size_t>(1, runs)));
  if (threads <= 1) {
    for (std::size_t run = 0; run < runs && !Interrupted(); ++run) deriveRun(run);
    return;
  }
  // The workers block every signal, so that signals reach this thread.
  sigset_t all, saved;
  ::sigfillset(&all);
  const bool masked = ::pthread_sigmask(SIG_SETMASK, &all, &saved) == 0;
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t run = t; run < runs && !Interrupted(); run += threads) deriveRun(run);
    });
  }
  if (masked) ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  for (std::size_t run = 0; run < runs && !Interrupted(); run += threads) deriveRun(run);
  for (std::thread& worker : workers) worker.join();
}

std::string HexOf(const Byte* bytes, std::size_t count) {
  return Hex(std::string_view(reinterpret_cast<const char*>(bytes), count));
}

// A packed DOS date and time as a person reads it.
std::string DosText(std::uint32_t packed) {
  const CalendarDateTime dt = UnpackDosDateTime(packed);
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{dt.year}, unsigned{dt.month},
                unsigned{dt.day}, unsigned{dt.hour}, unsigned{dt.minute}, unsigned{dt.second});
  return text;
}

class BackupVerifier {
 public:
  BackupVerifier(const Chain& chain, ConfigPrefix& prefix, const std::string& requested)
      : chain_(chain), prefix_(prefix), requested_(requested), dir_(backup::Normalized(requested)) {}
  int Run();

 private:
  bool Compare(const std::string& path, Held& held, const std::string& origin);
  void Fault(const std::string& line, const Cause& cause) {
    ReportProblem(line, cause);
    failed_ = true;
  }
  std::string Bare(const std::string& path) const {
    const std::size_t slash = path.rfind('/');
    return UpperCaseString(Printable(slash == std::string::npos ? path : path.substr(slash + 1)));
  }

  const Chain& chain_;
  // korvel.dat's prefix, which the start reads.
  ConfigPrefix& prefix_;
  std::string requested_;
  std::string dir_;
  Manifest m_;
  bool failed_ = false;
  // The run's time as packed local dates, where the manifest records it.
  bool timeKnown_ = false;
  std::uint32_t earliest_ = 0;
  std::uint32_t latest_ = 0;
  std::int64_t uncheckedDates_ = 0;
  // Per file: what does not hold, and the hashes still to check.
  std::map<std::string, Difference> differences_;
  std::vector<KeyCheck> checks_;
};

// Compares the installed file at `path` with the conversion of its original
// record by record; the first record that does not hold goes to
// differences_, a PasswordHash before it to checks_.
bool BackupVerifier::Compare(const std::string& path, Held& held, const std::string& origin) {
  std::optional<Bytes> installed;
  if (const FileResult code = ReadWhole(path, false, installed); code != kFileOk) {
    differences_[path] = {0, ReadErrorText(Bare(path)), FileCause(path, code)};
    return false;
  }
  const std::string bare = Bare(path);
  const std::string from = "converting " + origin;
  if (!held.bytes && !installed) return true;
  if (!installed) {
    differences_[path] = {0, bare + " IS GONE",
                          CauseInWords(path, "the file is not there; " + from + " gives " +
                                                 std::to_string(held.bytes->size()) + " bytes")};
    return false;
  }
  if (!held.bytes) {
    differences_[path] = {0, bare + " IS THERE, WHERE THE CONVERSION OF THE ORIGINALS MAKES NO FILE",
                          CauseInWords(path, "the file holds " + std::to_string(installed->size()) + " bytes; " + from +
                                                 " gives no file")};
    return false;
  }
  const Bytes& want = *held.bytes;
  const Bytes& have = *installed;
  const int kind = held.kind;
  // korvel.dat is one record, the configuration record as the conversion writes it.
  const std::size_t size = RowOf(kind).recordSize > 0   ? static_cast<std::size_t>(RowOf(kind).recordSize)
                           : !want.empty()              ? want.size()
                                                        : std::max<std::size_t>(1, have.size());
  const std::size_t common = std::min(want.size(), have.size()) / std::max<std::size_t>(1, size);
  namespace sf = scan_record::new_file;
  namespace ul = user_record::new_layout;
  const auto differs = [&](std::size_t record, int offset, const std::string& why) {
    const std::string field = FieldAt(kind, offset);
    const bool named = !field.starts_with("byte ");
    differences_[path] = {record,
                          bare + " RECORD " + std::to_string(record + 1) + ", " + UpperCaseString(field) +
                              ": NOT THE CONVERSION OF ITS ORIGINAL",
                          CauseInWords(path, "record " + std::to_string(record + 1) + ", " +
                                                 (named ? "field " : "") + field + ": " + why)};
  };
  // Where no field is checked in place of its bytes, the whole records are
  // compared at once, and record by record only when they differ.
  const bool checked = kind == kUsers || kind == kFileScans;
  const bool same = !checked && std::memcmp(want.data(), have.data(), common * size) == 0;
  for (std::size_t k = same ? common : 0; k < common; ++k) {
    const Byte* w = want.data() + k * size;
    const Byte* h = have.data() + k * size;
    // The bytes compared as they stand; a PasswordHash made of a text and a
    // date from the clock are checked instead.
    int skipFrom = -1, skipTo = -1;
    if (kind == kUsers && held.passwords.count(k) != 0) {
      skipFrom = ul::kPasswordHash;
      skipTo = ul::kPasswordHash + ul::kPasswordHashSize;
    } else if (kind == kFileScans && k < held.clockDates.size() && held.clockDates[k]) {
      skipFrom = sf::kScanDate;
      skipTo = sf::kScanDate + 4;
    }
    const bool whole = skipFrom < 0 ? std::memcmp(w, h, size) == 0
                                    : std::memcmp(w, h, static_cast<std::size_t>(skipFrom)) == 0 &&
                                          std::memcmp(w + skipTo, h + skipTo, size - static_cast<std::size_t>(skipTo)) == 0;
    for (std::size_t b = whole ? size : 0; b < size; ++b) {
      if (static_cast<int>(b) >= skipFrom && static_cast<int>(b) < skipTo) continue;
      if (w[b] == h[b]) continue;
      const int offset = static_cast<int>(b);
      // The whole field, as far as the lines name fields.
      int fieldFrom = offset, fieldSize = 1;
      for (const Field& f : RowOf(kind).fields) {
        if (offset >= f.offset && offset < f.offset + f.size) fieldFrom = f.offset, fieldSize = f.size;
      }
      fieldSize = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(fieldSize), size - static_cast<std::size_t>(fieldFrom)));
      const std::size_t shown = std::min(fieldSize, 16);
      const std::string more = static_cast<int>(shown) < fieldSize ? "..." : "";
      differs(k, offset,
              "the file holds " + HexOf(h + fieldFrom, shown) + more +
                  (fieldSize > 1 ? " from byte " + std::to_string(fieldFrom + 1) : std::string()) + ", where " +
                  from + " gives " + HexOf(w + fieldFrom, shown) + more);
      return false;
    }
    if (skipFrom == sf::kScanDate) {
      const std::uint32_t date = Get32(h + sf::kScanDate);
      if (!timeKnown_) {
        ++uncheckedDates_;
      } else if (date < earliest_ || date > latest_) {
        differs(k, sf::kScanDate,
                "the run took it from the clock, and it holds " + DosText(date) + ", outside the run's time, " +
                    DosText(earliest_) + " to " + DosText(latest_));
        return false;
      }
    } else if (skipFrom == ul::kPasswordHash) {
      const std::span<const Byte, password_hash::kSize> hash(h + ul::kPasswordHash, password_hash::kSize);
      std::string why;
      const bool zero = std::all_of(hash.begin(), hash.end(), [](Byte b) { return b == 0; });
      if (zero || !WellFormedPasswordHash(hash, why)) {
        differs(k, ul::kPasswordHash,
                zero ? "no hash, where " + from + " hashes a password" : "the structure has " + why);
        return false;
      }
      KeyCheck& c = checks_.emplace_back();
      c.path = path;
      c.record = k;
      c.text = &held.passwords[k];
      std::copy_n(h + ul::kPasswordHash + password_hash::kSalt, password_hash::kSaltSize, c.salt);
      std::copy_n(h + ul::kPasswordHash + password_hash::kKey, password_hash::kKeySize, c.stored);
      c.result = kPbkdf2Ok;
    }
  }
  if (want.size() == have.size()) {
    // A fragment behind the last whole record (kept in a last-read file).
    if (!std::equal(want.begin() + static_cast<std::ptrdiff_t>(common * size), want.end(),
                    have.begin() + static_cast<std::ptrdiff_t>(common * size))) {
      differences_[path] = {common, bare + " RECORD " + std::to_string(common + 1) + ": NOT THE CONVERSION OF ITS ORIGINAL",
                            CauseInWords(path, "the bytes behind the last whole record are not those " + from +
                                                   " keeps")};
      return false;
    }
    return true;
  }
  const std::string counts = "the file holds " + std::to_string(have.size()) + " bytes, where " + from + " gives " +
                             std::to_string(want.size()) + " (records of " + std::to_string(size) + " bytes)";
  differences_[path] = {common,
                        bare + " RECORD " + std::to_string(common + 1) +
                            (have.size() > want.size() ? ": ONE MORE THAN THE CONVERSION OF ITS ORIGINAL HAS"
                                                       : ": MISSING, THE CONVERSION OF ITS ORIGINAL HAS IT"),
                        CauseInWords(path, counts)};
  return false;
}

int BackupVerifier::Run() {
  // With the rights the run would have, and with every refusal of --verify.
  const std::string purpose = "Verifying the upgrade against the originals kept in " +
                              Printable(dir_.empty() ? requested_ : dir_) + "; no file is changed.";
  RunLock lock;
  if (const std::optional<int> refused =
          StartMode({.purpose = purpose, .refusedVerdict = "NOT verified: refused at the start."}, chain_, lock,
                    prefix_)) {
    return *refused;
  }
  SayLine("");

  const std::string manifestPath = dir_ + "/" + kManifestName;
  const auto refuse = [&](const std::string& line, const std::optional<Cause>& cause) {
    if (cause) {
      ReportProblem(line, *cause);
    } else {
      ReportProblem(line);
    }
    SayLine("");
    SayLine("NOT verified: refused at the start.");
    return kExitNoConfig;
  };
  BeginPass("Reading the originals kept in " + Printable(dir_.empty() ? requested_ : dir_) + " : ");
  {
    std::string line;
    std::optional<Cause> cause;
    if (!TakeBackupDirectory(prefix_, requested_, dir_, m_, line, cause)) return refuse(line, cause);
  }
  if (m_.state == Manifest::State::Restored) {
    return refuse("THE FILES KEPT IN " + Printable(dir_) + " WERE PUT BACK BY A RESTORE",
                  CauseInWords(manifestPath, "the manifest records a restore: the installation went back to v" +
                                                 Printable(m_.fromRevision) +
                                                 " and the kept files are gone; there is no upgrade to verify"));
  }
  if (m_.state == Manifest::State::Open) {
    return refuse("THE RUN THAT KEPT ITS FILES IN " + Printable(dir_) + " DID NOT COMPLETE",
                  CauseInWords(manifestPath, "the manifest is still open: the run stopped before its end; "
                                             "korvel-upgrade --backup " +
                                                 Printable(dir_) + " completes it"));
  }
  const bool passwordMode = m_.fromRevision == LatestRevision;
  if (!passwordMode && !KnownRevision(chain_, m_.fromRevision)) {
    return refuse("THE MANIFEST " + Printable(manifestPath) + " NAMES NO REVISION OF THIS UPDATER", std::nullopt);
  }
  Image image(m_, dir_);
  {
    std::string line;
    std::optional<Cause> cause;
    if (!image.CheckKept(line, cause)) return refuse(line, cause);
  }
  Outcome("OK");

  timeKnown_ = m_.began != Manifest::kNoTime && m_.ended != Manifest::kNoTime;
  if (timeKnown_) {
    earliest_ = LocalDosDateTime(m_.began);
    latest_ = LocalDosDateTime(m_.ended);
  }
  // Every file a conversion wrote, and every file the run made, is compared:
  // those no later stage reads again as soon as they are converted.
  std::map<std::string, int> compared;  // by name, with the kind of file
  const auto compare = [&](const std::string& key, Held& converted) {
    if (compared.count(key) != 0 || Interrupted()) return;
    (void)Compare(key, converted, image.OriginOf(key));
    compared[key] = converted.kind;
  };

  // The kept originals, converted again stage by stage as the run converted them.
  BeginPass("Converting them again, v" + Printable(m_.fromRevision) + " to v" + std::string(LatestRevision) + " : ");
  Reconversion again(prefix_, image, compare);
  if (passwordMode) {
    // A run at the latest revision that replaced files ran in PASSWORD mode.
    if (!m_.entries.empty()) again.PasswordMode();
  } else {
    std::string revision = m_.fromRevision;
    for (const Stage& stage : chain_) {
      if (stage.revision != revision || Interrupted()) continue;
      if (!again.Stage(stage.revision)) {
        return refuse("THE STAGE OF V" + UpperCaseString(Printable(stage.revision)) + " CANNOT BE CONVERTED IN MEMORY",
                      std::nullopt);
      }
      again.Stamp(stage.nextRevision);
      revision = stage.nextRevision;
    }
  }
  for (auto& [path, held] : image.Files()) {
    if (held.kind != kNotWritten) compare(path, held);
  }
  for (const std::string& path : image.Made()) {
    Held none;
    compare(path, none);
  }
  for (const auto& [path, code] : image.Unread()) Fault(ReadErrorText(Bare(path)), FileCause(path, code));
  Outcome("OK");
  if (!Interrupted()) DeriveKeys(checks_);
  for (const KeyCheck& c : checks_) {
    if (Interrupted()) break;
    const bool holds = c.result == kPbkdf2Ok && std::equal(c.key, c.key + password_hash::kKeySize, c.stored);
    const auto it = differences_.find(c.path);
    if (holds || (it != differences_.end() && it->second.record <= c.record)) continue;
    differences_[c.path] = {
        c.record,
        Bare(c.path) + " RECORD " + std::to_string(c.record + 1) + ", PASSWORDHASH: NOT THE CONVERSION OF ITS ORIGINAL",
        CauseInWords(c.path, "record " + std::to_string(c.record + 1) +
                                 ", field PasswordHash: its key is not the one the original's password text gives "
                                 "with the salt and the " +
                                 std::to_string(kPasswordIterations) + " iterations stored in it")};
  }
  for (KeyCheck& c : checks_) Wipe(c.key, sizeof c.key), Wipe(c.digest, sizeof c.digest);

  // One line for each kind of file, in the order of the run's conversions.
  for (int kind = 0; kind < kKinds && !Interrupted(); ++kind) {
    if (kind == kFileScans) continue;  // on the line of the message bases' scan files
    bool any = false;
    for (const auto& [path, of_] : compared) {
      const int of = of_ == kFileScans ? kMsgScans : of_;
      if (of != kind) continue;
      if (!any) BeginPass("Comparing " + std::string(RowOf(kind).what) + " : ");
      any = true;
      if (const auto it = differences_.find(path); it != differences_.end()) Fault(it->second.line, it->second.cause);
    }
    if (any) Outcome("OK");
  }
  // Files the run made that no conversion of the originals makes.
  bool others = false;
  for (const auto& [path, kind] : compared) {
    if (kind != kNotWritten) continue;
    if (!others) BeginPass("Comparing the other files the upgrade made : ");
    others = true;
    if (const auto it = differences_.find(path); it != differences_.end()) Fault(it->second.line, it->second.cause);
  }
  if (others) Outcome("OK");

  SayLine("");
  if (Interrupted()) {
    SayLine("NOT verified: interrupted by " + InterruptName() + " before every file was compared.");
    return kExitFailed;
  }
  if (failed_) {
    SayLine("NOT verified. Each line above in upper case names a file, its first record and the field that is");
    SayLine("not the conversion of its original; standard error says why.");
    return kExitFailed;
  }
  SayLine("Holds: every file the upgrade from v" + Printable(m_.fromRevision) +
          " replaced or made is the conversion of its original.");
  if (uncheckedDates_ > 0) {
    SayLine("The " + std::to_string(uncheckedDates_) +
            " scan date(s) the run took from the clock are not checked: the manifest does not record the run's time.");
    ReportWarning(manifestPath, "records no time of the run (an earlier korvel-upgrade wrote it); the scan dates the "
                                "run took from the clock cannot be checked");
  }
  return kExitOk;
}

}  // namespace

int RunVerifyBackup(const Chain& chain, ConfigPrefix& prefix, const std::string& dir) {
  int status;
  {
    BackupVerifier verifier(chain, prefix, dir);
    status = verifier.Run();
  }
  ReleaseDirectories();
  FlushCauses();
  return status;
}

}  // namespace korvel
