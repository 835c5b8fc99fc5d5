// fbases.dat of the sample: the file base definitions, in the old 495-byte
// layout before 1.12 A39 and in the converted 640-byte layout from then on.
#include <cstdio>
#include <iterator>
#include <vector>

#include "convert/records/file_base_record.h"
#include "sample.h"

namespace korvel::sample {

namespace {

constexpr BaseText kKnownBases[] = {
    {"uploads", "New Uploads"},
    {"utils", "DOS and Linux Utilities"},
    {"games", "Shareware Games"},
    {"docs", "Text Files and Documents"},
};

}  // namespace

// Builds each definition in the old layout first and converts it only when the revision asks for
// it. It also fills fileBaseNames, which WriteFileLists reads, so it has to run before that.
void WriteFileBases(Sample& sample) {
  namespace o = file_base_record::old_layout;
  Rng& rng = sample.rng;
  std::vector<Byte> file;
  // Without this, a second call on the same sample would append its names to the earlier ones.
  sample.fileBaseNames.clear();
  for (int i = 0; i < sample.fileBaseCount; ++i) {
    std::string fileName;
    std::string title;
    NameBase(rng, i, kKnownBases, "file", fileName, title);
    std::vector<Byte> record(o::kSize);
    for (Byte& b : record) b = rng.AnyByte();
    // Bases are numbered from 1 in a 16-bit field, so numbers above 65535 would wrap.
    Put16(&record[o::kWord0], static_cast<std::uint16_t>(i + 1));
    PutString(&record[o::kText2], o::kText2Capacity, title);
    PutString(&record[o::kText43], 60, rng.Phrase(60));
    PutString(&record[o::kFileName], o::kFileNameCapacity, fileName);
    PutString(&record[o::kText145], 20, rng.Word(0, 12));
    PutString(&record[o::kText166], 20, rng.Word(0, 12));
    for (int text : {o::kText187, o::kText218, o::kText249, o::kText280, o::kText311, o::kText342}) {
      PutString(&record[text], 30, rng.Chance(30) ? "" : rng.Phrase(30));
    }
    // Nothing is inserted after the root, so it must already end in a slash: root "/bbs/" and name
    // "utils" give "/bbs/files/utils/".
    PutString(&record[o::kText373], 80, sample.root + "files/" + fileName + "/");
    record[o::kDefaultScan] = static_cast<Byte>(rng.Between(0, 2));
    Put32(&record[o::kTime459], rng.DosTime());
    PutString(&record[o::kText464], o::kText464Capacity, rng.Phrase(30));

    if (sample.AtLeast(k112A39)) {
      // Starts zeroed, so bytes that no move fills stay zero.
      std::vector<Byte> converted(file_base_record::new_layout::kSize, 0);
      ApplyMoves(record, converted, file_base_record::kMovesToNew);
      AppendBytes(file, converted);
    } else {
      AppendBytes(file, record);
    }
    // Keeps names in record order, including the last base, which gets no list.
    sample.fileBaseNames.push_back(fileName);
  }
  WriteBytes(sample.dataPath + "fbases.dat", file);
}

}  // namespace korvel::sample
