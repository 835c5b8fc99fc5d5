// The conversions the upgrade driver calls. Each takes no arguments, prints its
// own progress text and outcome, and works on the files named by DataPath (or,
// for a message base's own files, by the base's Path).
#pragma once

#include <string>

namespace korvel {

// "1.10 A11": files rewritten in place by the conversions themselves.
void ConvertLastReadPointers();
void ConvertGroups();
void ConvertGroupFile(const std::string& fileName);
void CreateFileListIndexes();

// "1.12 A3": theme.dat rewritten in place. A theme.dat that cannot be opened
// ends the run (RequestStop).
void ConvertThemes();

// "1.12 A19": every base's scan file rebuilt and put in place.
[[nodiscard]] bool ConvertScanSettings();

// "1.12 A37": X.dat to X.new; the driver swaps the files when all succeeded.
[[nodiscard]] bool ConvertUsers();
[[nodiscard]] bool ConvertFileBases();
[[nodiscard]] bool ConvertMsgBases();
[[nodiscard]] bool ConvertServers();
[[nodiscard]] bool ConvertEvents();

// "1.12 A39" and the PASSWORD mode: users.dat to users.new.
[[nodiscard]] bool ConvertPasswords();

// The configuration record in korvel.dat, rewritten at once.
[[nodiscard]] bool ConvertConfigToA39();
[[nodiscard]] bool ConvertConfigToA40();

}  // namespace korvel
