// The chain of conversion stages as one table. Each stage is one row that
// says everything about it: the stamp it runs on, its conversions in call
// order with the files each touches (FileStep: the files it only reads and
// those it puts in place of old ones, with the mode it opens them in, their
// record sizes, what a missing file means and how large the new file grows),
// the files the driver swaps after the stage's commit, and the stamp that
// records it. The run, the journal's list of a stage's files (StageFilesOf),
// --check's probe of every file and its disk-space estimate all read this one
// description.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "convert/record_conversion.h"
#include "convert/run_context.h"
#include "support/bytes.h"

namespace korvel {

inline constexpr const char* LatestRevision = "1.12 A40";

// A file's name from its stem (its directory and base name).
using Naming = std::string (*)(const std::string& stem);

// Which files of the installation a step's file walks.
enum class Walk {
  DataFiles,     // the data files `bases` of DataPath (stem: DataPath + base)
  MessageBases,  // one file of each message base with plain names (stem: Path + FileName)
  FileBases,     // one file of each file base with plain names (stem: DataPath + FileName)
  Config,        // korvel.dat (stem: its name), rewritten at once through korvel.dat.new outside the journal
};

// How large the new file of a replacement grows, from the file it is made of.
enum class Growth {
  Same,           // as many bytes as the old file: a trailing fragment is kept as it is
  Records,        // one new record for each whole old record: a trailing fragment is not converted
  RoundedUp,      // the same, a trailing fragment giving one more new record
  PerUser,        // one new record for each user of users.dat, whatever the old file holds
  AtLeastRecord,  // the old file's bytes, and at least one new record (a shorter file is filled out)
};

// When the run opens a file of a step.
enum class When {
  Always,
  Asked,          // only once a record of a file the step replaces asks for it (FileStep::asks)
  ThereAreUsers,  // only when users.dat holds a user
};

// What --check's line of a step counts the records of a file it only reads
// as. A base list the line counts stands apart from the files it counts: its
// problems are named on lines of their own, not counted on the line.
enum class Count { Nothing, MessageBases, FileBases, Users };

// One kind of file a step touches, in the order the step touches it: a file
// it only reads (no newFile), or one it writes anew and puts in place of the
// old one. Besides the names, the mode the run opens it in and the record
// sizes, it says what the run makes of the file: what a missing one means,
// when it is opened at all, and how large the new file grows. The run, the
// journal's list of a stage's files, the backup and --check all read it.
struct FileStep {
  Walk walk = Walk::DataFiles;
  std::vector<std::string> bases = {};  // for DataFiles
  Naming target = nullptr;         // the file replaced, or the file only read
  Naming newFile = nullptr;        // the new file written beside it; null for a file only read
  Naming source = nullptr;         // the file whose existence obliges the conversion; the target when null
  bool sourceIsDirectory = false;  // the source is the directory the new file is made in: a base whose
                                   // directory does not exist is passed over
  std::uint8_t mode = 0;           // how the run opens the file it reads (the source, when it is a file)
  int oldRecord = 1;               // record sizes of the old and the new file
  int newRecord = 1;
  bool swapped = false;            // left beside the old file for the stage's swaps
  std::optional<Missing> missing = std::nullopt;  // what the run does in place of a missing file read
  When when = When::Always;
  Growth grows = Growth::Records;
  bool createdFirst = false;       // the new file is made before the old one is opened
  bool onceEach = false;           // bases that share a file (another spelling, a link) have it converted once
  // For a file replaced: whether one of its records asks for the step's
  // files opened When::Asked.
  bool (*asks)(std::span<const Byte> record) = nullptr;
  Count counts = Count::Nothing;   // for a file only read

  [[nodiscard]] bool Replaces() const { return newFile != nullptr; }
  // Whether the new file is made of the old one's records, and so only when
  // the old file can be read.
  [[nodiscard]] bool MadeOfRecords() const {
    return grows == Growth::Same || grows == Growth::Records || grows == Growth::RoundedUp;
  }
  // The bytes of the new file made of an old one of `oldBytes`, with `users`
  // users in users.dat.
  [[nodiscard]] std::int64_t NewBytes(std::int64_t oldBytes, std::int64_t users) const;
  // The file the run reads to make the new one: the source when that is a file.
  [[nodiscard]] std::string ReadFrom(const std::string& stem) const {
    return source != nullptr && !sourceIsDirectory ? source(stem) : target(stem);
  }
};

// A conversion as a stage calls it, handed the run. True lets the stage go on.
using Conversion = std::function<bool(RunContext& run)>;

struct ConversionStep {
  std::string name;
  // Conversions whose result the stage does not use are wrapped to return
  // true.
  Conversion run;
  std::vector<FileStep> files = {};  // in the order the conversion touches them
  std::string label = {};            // what --check's line calls it; its name when empty
};

struct Stage {
  std::string revision;              // the stamp the stage runs on
  std::vector<ConversionStep> steps; // called in order
  bool resultsDecide = false;        // a false result ends the stage without a stamp
  std::vector<std::string> swapped;  // base names, in swap order: "X.new" replaces "X.dat" in DataPath
  std::string nextRevision;          // the stamp written when the stage succeeded
  std::vector<std::string> failureLines;  // written when a result ended the stage
  bool available = true;             // false: this build cannot run the stage
};

// Whether the stage's conversions read and write files in the message bases'
// own directories.
[[nodiscard]] bool WorksInMessageBaseDirectories(const Stage& stage);

using Chain = std::vector<Stage>;

// The updater's five stages, "1.10 A11" to "1.12 A40".
[[nodiscard]] Chain DefaultChain();

// What the PASSWORD mode runs on a current installation: the conversion, and
// the file it leaves to be swapped.
struct PasswordMode {
  Conversion run;
  std::string swapped;  // base name, "users"
};
[[nodiscard]] PasswordMode DefaultPasswordMode();
// The files PASSWORD mode reads and replaces, as a step of a stage describes
// them (users.dat, through users.new), for --check PASSWORD.
[[nodiscard]] ConversionStep PasswordModeFiles();

}  // namespace korvel
