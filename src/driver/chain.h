// The chain of conversion stages as one table. Each stage is one row that
// says everything about it: the stamp it runs on, its conversions in call
// order with the files each only reads and the files each puts in place of
// old ones (with the mode it opens them in and their record sizes), the files
// the driver swaps after the stage's commit, and the stamp that records it.
// The run, the journal's list of a stage's files (StageFilesOf), --check's
// report and its disk-space estimate all read this one description.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "convert/run_context.h"

namespace korvel {

inline constexpr const char* LatestRevision = "1.12 A40";

// A file's name from its stem (its directory and base name).
using Naming = std::string (*)(const std::string& stem);

// Which files of the installation a replacement walks.
enum class Walk {
  DataFiles,     // the data files `bases` of DataPath (stem: DataPath + base)
  MessageBases,  // one file of each message base with plain names (stem: Path + FileName)
  FileBases,     // one file of each file base with plain names (stem: DataPath + FileName)
  Config,        // korvel.dat, rewritten at once through korvel.dat.new outside the journal
};

// A kind of file a conversion writes anew and puts in place of the old one.
struct Replaced {
  Walk walk = Walk::DataFiles;
  std::vector<std::string> bases = {};  // for DataFiles
  Naming target = nullptr;         // the file replaced
  Naming newFile = nullptr;        // the new file written beside it
  Naming source = nullptr;         // the file whose existence obliges the conversion; the target when null
  bool sourceIsDirectory = false;  // the source is the directory the new file is made in
  std::uint8_t mode = 0;           // how the conversion opens the old file (the source, when there is one)
  int oldRecord = 1;               // record sizes of the old and the new file
  int newRecord = 1;
  bool swapped = false;            // left beside the old file for the stage's swaps
};

// A file under DataPath a conversion only reads, and how it opens it.
struct Read {
  std::string name;
  std::uint8_t mode = 0;
  int recordSize = 1;
};

// How --check follows a conversion through its files: what a missing file
// means and how large the new files grow differ from one frame to the next.
enum class Frame { LastReads, Groups, Indexes, Theme, Scans, Record, Config };

// A conversion as a stage calls it, handed the run. True lets the stage go on.
using Conversion = std::function<bool(RunContext& run)>;

struct ConversionStep {
  std::string name;
  // Conversions whose result the stage does not use are wrapped to return
  // true.
  Conversion run;
  Frame frame = Frame::Record;
  std::vector<Read> reads = {};
  std::vector<Replaced> replaces = {};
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
