// The base lists (mbases.dat and fbases.dat) as the conversions that walk the
// bases read them: each base's record number, its names and the scan settings
// a user without a scan record gets, nothing more of its record. A run reads
// each list once, at its start, and hands that reading to every conversion;
// a conversion called on its own reads the list itself, the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/record_file.h"

namespace korvel {

// A message or file base record, as far as the stages read it.
struct BaseRecord {
  std::int64_t number = 0;  // its record in mbases.dat or fbases.dat, from 1
  std::string fileName;
  std::string path;  // a message base's Path; DataPath for a file base
  bool plain = true;  // FileName and Path are plain names; else no file of the base is opened
  // The scan settings of a user whom the base's old scan file has no record
  // for: a message base's DefaultScanA and DefaultScanB, a file base's
  // DefaultScan (in the first).
  Byte defaultScanA = 0;
  Byte defaultScanB = 0;
};

// One reading of a base list: every whole record up to the first that could
// not be read. A list that does not exist is no bases, not a failure.
struct BaseList {
  std::string name;  // "mbases.dat" or "fbases.dat"
  std::string path;  // the file read
  bool exists = false;
  std::vector<BaseRecord> records;
  FileResult failure = kFileOk;  // of the open, the size or a read
  bool readFailed = false;       // the failure was a read after some records
  std::int64_t bytes = 0;        // the file's size
  std::int64_t count = 0;        // the whole records its size holds
  // The open the records were read through (kFileNotFound for a list that
  // does not exist).
  FileResult opened = kFileNotFound;
  // Whether the list was first opened for reading and writing, as a
  // conversion still to run opens it, and that open's result. When it
  // failed, the records were read through an open for reading only.
  bool readWrite = false;
  FileResult readWriteOpened = kFileOk;

  // Whether this reading tells what an open of the list in `mode` gives.
  [[nodiscard]] bool Covers(std::uint8_t mode) const;
  // What an open of the list in `mode` gives (one this reading covers).
  [[nodiscard]] FileResult OpenIn(std::uint8_t mode) const;
};

// One record of a base list, `record` (of the layout as ReadBaseList reads
// it), as base `number` (from 1); a file base's Path is `dataPath`. The
// list's reading and --verify DIR's reading of a kept list take each record
// so.
[[nodiscard]] BaseRecord BaseRecordOf(const Byte* record, std::int64_t number, bool messageBases,
                                      bool currentLayout, const std::string& dataPath);
// The size of one record of a base list in that layout.
[[nodiscard]] int BaseRecordSize(bool messageBases, bool currentLayout);

// Reads the base list at `path` (mbases.dat with `messageBases`, else
// fbases.dat) in the layout the stages up to the record conversion read, or
// with `currentLayout` in the one from 1.12 A39 on; a file base's Path is
// `dataPath`. With a `mode` for reading and writing the list is opened so,
// and only when that fails opened again for reading.
[[nodiscard]] BaseList ReadBaseList(const std::string& path, bool messageBases, bool currentLayout,
                                    const std::string& dataPath, std::uint8_t mode = kModeRead);

// The base lists of the run in hand, each read once when first asked for.
class BaseLists {
 public:
  [[nodiscard]] virtual const BaseList& MessageBases() const = 0;
  [[nodiscard]] virtual const BaseList& FileBases() const = 0;

 protected:
  BaseLists() = default;
  BaseLists(const BaseLists&) = default;
  BaseLists& operator=(const BaseLists&) = default;
  ~BaseLists() = default;
};

// The list under `dataPath` as a conversion that opens it in `mode` meets it:
// the reading of `lists` when there is one that covers that mode, else a
// reading of its own, kept in `own`.
[[nodiscard]] const BaseList& BaseListFor(const BaseLists* lists, bool messageBases, const std::string& dataPath,
                                          std::uint8_t mode, std::optional<BaseList>& own);

}  // namespace korvel
