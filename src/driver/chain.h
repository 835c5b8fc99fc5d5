// The chain of conversion stages as one table: for each known revision, the
// conversions in call order, whether their results decide the stage, the
// files the driver swaps afterwards, and the stamp that records the stage.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace korvel {

inline constexpr const char* LatestRevision = "1.12 A40";

struct ConversionStep {
  std::string name;
  // True lets the stage go on. Conversions whose result the stage does not use
  // are wrapped to return true.
  std::function<bool()> run;
};

struct Stage {
  std::string revision;              // the stamp the stage runs on
  std::vector<ConversionStep> steps; // called in order
  bool resultsDecide = false;        // a false result ends the stage without a stamp
  std::vector<std::string> swapped;  // base names: "X.new" replaces "X.dat" in DataPath
  std::string nextRevision;          // the stamp written when the stage succeeded
  std::vector<std::string> failureLines;  // written when a result ended the stage
  bool available = true;             // false: this build cannot run the stage
  bool baseDirectories = false;      // its conversions read and write files in the message bases' directories
};

using Chain = std::vector<Stage>;

// The updater's five stages, "1.10 A11" to "1.12 A40".
[[nodiscard]] Chain DefaultChain();

// What the PASSWORD mode runs on a current installation: the conversion, and
// the file it leaves to be swapped.
struct PasswordMode {
  std::function<bool()> run;
  std::string swapped;  // base name, "users"
};
[[nodiscard]] PasswordMode DefaultPasswordMode();

}  // namespace korvel
