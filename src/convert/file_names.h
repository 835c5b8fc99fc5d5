// The name of every file the updater reads, writes or creates, in one place:
// the conversions, the list of files a stage may put in place, --check and the
// journal all take their names from here. Each function joins a place (a
// directory with its trailing separator, or a file's stem: directory and base
// name) and the file's own ending; with an empty place it gives the bare name
// the error lines use.
#pragma once

#include <string>

namespace korvel {

// korvel.dat in the BBS root, and the file it is rewritten through.
inline constexpr const char* kConfigName = "korvel.dat";
inline constexpr const char* kNewConfigName = "korvel.dat.new";

// A data file "X.dat" and the new file "X.new" a conversion writes beside it
// to replace it, from the file's stem, or from the data directory `dir` and
// the base name "X".
[[nodiscard]] inline std::string DataFileOf(const std::string& stem) { return stem + ".dat"; }
[[nodiscard]] inline std::string NewDataFileOf(const std::string& stem) { return stem + ".new"; }
[[nodiscard]] inline std::string DataFileName(const std::string& dir, const std::string& base) {
  return DataFileOf(dir + base);
}
[[nodiscard]] inline std::string NewDataFileName(const std::string& dir, const std::string& base) {
  return NewDataFileOf(dir + base);
}

// A message base's last-read pointers, and their new file.
[[nodiscard]] inline std::string LastReadName(const std::string& stem) { return stem + ".jlr"; }
[[nodiscard]] inline std::string NewLastReadName(const std::string& stem) { return stem + ".jlr.new"; }

// A file base's list, the name index made from it, and the index's new file.
[[nodiscard]] inline std::string FileListName(const std::string& stem) { return stem + ".dir"; }
[[nodiscard]] inline std::string IndexName(const std::string& stem) { return stem + ".dfx"; }
[[nodiscard]] inline std::string NewIndexName(const std::string& stem) { return stem + ".dfx.new"; }

// A base's scan settings, and their new file.
[[nodiscard]] inline std::string ScanName(const std::string& stem) { return stem + ".scn"; }
[[nodiscard]] inline std::string NewScanName(const std::string& stem) { return stem + ".newscn"; }

// The file each group file is rewritten through, in the data directory.
[[nodiscard]] inline std::string NewGroupsName(const std::string& dir) { return dir + "newgroups.temp"; }

// The stage journal, in the data directory.
[[nodiscard]] inline std::string JournalName(const std::string& dir) { return dir + "korvel-upgrade.journal"; }

// The run log beside it, and the name it is rewritten through when its
// oldest entries are dropped. Neither is a file of any stage: a backup
// keeps neither, and a restore leaves the log as it stands.
[[nodiscard]] inline std::string RunLogName(const std::string& dir) { return dir + "korvel-upgrade.log"; }
[[nodiscard]] inline std::string NewRunLogName(const std::string& dir) { return dir + "korvel-upgrade.log.tmp"; }

}  // namespace korvel
