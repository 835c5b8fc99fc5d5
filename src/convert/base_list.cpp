/*
 * Turns a base list on disk into a BaseList and decides when one reading can serve several
 * callers. ReadBaseList opens the list, falls back to reading only where it must, and passes each
 * whole record to BaseRecordOf, which picks the field offsets by list kind and layout. The results
 * of the opens are kept beside the records, so that Covers and OpenIn can later answer for an open
 * in a given mode without opening the file again. BaseListFor relies on that to choose between a
 * shared reading and a new one.
 */
#include "convert/base_list.h"

#include <cstddef>
#include <utility>

#include "convert/base_names.h"
#include "convert/records/file_base_record.h"
#include "convert/records/msg_base_record.h"
#include "support/strings.h"

namespace korvel {
namespace {

// Only the low two bits tell the kind of access; other bits of the mode are ignored.
bool ForReadingOnly(std::uint8_t mode) { return (mode & 3) == kModeRead; }

}  // namespace

// A reading made for reading only says nothing of whether the list can be written, so it does not
// cover a read-write mode.
bool BaseList::Covers(std::uint8_t mode) const {
  return ForReadingOnly(mode) || (readWrite && (mode & 3) == kModeReadWrite);
}

// Ask only after Covers: for a list read for reading only, readWriteOpened still has its default
// kFileOk, though no such open was tried.
FileResult BaseList::OpenIn(std::uint8_t mode) const { return ForReadingOnly(mode) ? opened : readWriteOpened; }

int BaseRecordSize(bool messageBases, bool currentLayout) {
  namespace mb = msg_base_record::old_layout;
  namespace fb = file_base_record::old_layout;
  namespace mbNew = msg_base_record::new_layout;
  namespace fbNew = file_base_record::new_layout;
  return currentLayout ? (messageBases ? mbNew::kSize : fbNew::kSize) : (messageBases ? mb::kSize : fb::kSize);
}

BaseRecord BaseRecordOf(const Byte* record, std::int64_t number, bool messageBases, bool currentLayout,
                        const std::string& dataPath) {
  namespace mb = msg_base_record::old_layout;
  namespace fb = file_base_record::old_layout;
  namespace mbNew = msg_base_record::new_layout;
  namespace fbNew = file_base_record::new_layout;
  // The names keep their capacities in the layout from 1.12 A39 on; only
  // the records and the fields' places differ.
  const int fileNameAt = currentLayout ? (messageBases ? mbNew::kFileName : fbNew::kFileName)
                                       : (messageBases ? mb::kFileName : fb::kFileName);
  // Means something for message bases only; for a file base neither this offset nor scanBAt is
  // used to read the record.
  const int pathAt = currentLayout ? mbNew::kPath : mb::kPath;
  const int scanAAt = currentLayout ? (messageBases ? mbNew::kDefaultScanA : fbNew::kDefaultScan)
                                    : (messageBases ? mb::kDefaultScanA : fb::kDefaultScan);
  const int scanBAt = currentLayout ? mbNew::kDefaultScanB : mb::kDefaultScanB;
  BaseRecord base;
  base.number = number;
  base.fileName = GetText(record + fileNameAt, messageBases ? mb::kFileNameCapacity : fb::kFileNameCapacity);
  base.path = messageBases ? GetText(record + pathAt, mb::kPathCapacity) : dataPath;
  // Judged after the path is settled, so for a file base it is dataPath that is checked along with
  // the name.
  base.plain = IsSafeBaseFileName(base.fileName) && IsSafeBasePath(base.path);
  base.defaultScanA = record[scanAAt];
  if (messageBases) base.defaultScanB = record[scanBAt];
  return base;
}

BaseList ReadBaseList(const std::string& path, bool messageBases, bool currentLayout, const std::string& dataPath,
                      std::uint8_t mode) {
  BaseList l;
  l.name = messageBases ? "mbases.dat" : "fbases.dat";
  l.path = path;
  const int recordSize = BaseRecordSize(messageBases, currentLayout);
  RecordFile file(l.path);
  l.readWrite = !ForReadingOnly(mode);
  FileResult opened = file.OpenExisting(recordSize, mode);
  if (l.readWrite) {
    // Kept before the second open can overwrite the result: a list that may only be read ends with
    // a failure here and kFileOk in opened.
    l.readWriteOpened = opened;
    // Without that, the names are still read as an open for reading finds them.
    if (opened != kFileOk && opened != kFileNotFound) opened = file.OpenExisting(recordSize, kModeRead);
  }
  l.opened = opened;
  if (opened != kFileOk) {
    // A missing list returns with exists false and failure kFileOk, which tells it apart from one
    // that is there but would not open.
    if (opened != kFileNotFound) {
      l.exists = true;
      l.failure = opened;
    }
    return l;
  }
  l.exists = true;
  if (const FileResult sized = file.SizeBytes(l.bytes); sized != kFileOk) {
    l.failure = sized;
    l.bytes = 0;
    return l;
  }
  // Division drops a partial record at the end: 250 bytes with records of 100 give a count of 2.
  l.count = l.bytes / recordSize;
  std::vector<Byte> record(static_cast<std::size_t>(recordSize));
  for (std::int64_t i = 0; i < l.count; ++i) {
    if (const FileResult read = file.Read(record.data(), 1); read != kFileOk) {
      // The records read so far stay in the list while count keeps the full number, so after a
      // failure at the third of five records holds 2 and count is 5.
      l.failure = read;
      l.readFailed = true;
      break;
    }
    l.records.push_back(BaseRecordOf(record.data(), i + 1, messageBases, currentLayout, dataPath));
  }
  return l;
}

const BaseList& BaseListFor(const BaseLists* lists, bool messageBases, const std::string& dataPath,
                            std::uint8_t mode, std::optional<BaseList>& own) {
  const std::string path = dataPath + (messageBases ? "mbases.dat" : "fbases.dat");
  if (lists != nullptr) {
    const BaseList& planned = messageBases ? lists->MessageBases() : lists->FileBases();
    // The path is compared too, since the shared reading may be of a list under another data path.
    if (planned.path == path && planned.Covers(mode)) return planned;
  }
  // Always reads the older layout. The result refers into own or lists, so it is valid only as
  // long as that object lives and is not changed.
  own = ReadBaseList(path, messageBases, false, dataPath, mode);
  return *own;
}

}  // namespace korvel
