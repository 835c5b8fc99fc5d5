// The stage journal's records as they lie on disk, one line each: the one
// codec that the journal's writer and reader, --check's look ahead, the fuzz
// target and the tests all use.
//
// Paths are written in hexadecimal so that any byte of a name survives,
// identities as four words: "device:fileSystem" (see FileIdentity), inode,
// size and modification time, all in decimal (a file that does not exist as
// "0 0 -1 0"; a journal written before the file system's identifier was
// recorded has the bare device number as its first word, and is read so).
// A line counts only when it is complete (ends in a line end), so a record
// torn by a crash is ignored.
//   begin <revision> <next>      the stage the journal belongs to (first line)
//   backup <directory>           the run's backup directory (second line, when kept)
//   replace <new> <target> <id of new> [<id of target>]
//                                a file a conversion is about to put in place
//   swap <new> <target> <id of new>
//                                one the driver swaps after the stage's commit,
//                                which counts only once the commit is recorded
//   done <target> <id of target> either is in place
//   cancel <target>              voids the last replacement of the file (with
//                                its "done", if any) that was not made after all
//   commit                       the stage succeeded
#pragma once

#include <string>
#include <string_view>

#include "support/file_ops.h"
#include "support/strings.h"

namespace korvel::journal {

struct Record {
  enum class Kind { Replace, Swap, Done, Cancel, Begin, Backup, Commit } kind = Kind::Commit;
  std::string newFile = {};    // Replace, Swap
  std::string target = {};     // Replace, Swap, Done, Cancel
  FileIdentity identity = {};  // Replace, Swap: of the new file; Done: of the target in place
  FileIdentity old = {};       // Replace: of the target it replaces, when haveOld
  bool haveOld = false;
  std::string revision = {};   // Begin
  std::string next = {};       // Begin
  std::string directory = {};  // Backup
};

// The record as its line, without the line end.
[[nodiscard]] std::string Encode(const Record& record);
// False when the line is no record.
[[nodiscard]] bool Decode(std::string_view line, Record& record);
// A record of the journal's older form, with names but without identities.
[[nodiscard]] bool IsOlderForm(std::string_view line);

// The pieces of a line.
using ::korvel::Hex;
using ::korvel::Unhex;
[[nodiscard]] std::string IdentityText(const FileIdentity& id);
[[nodiscard]] bool ParseIdentity(std::string_view text, FileIdentity& id);

}  // namespace korvel::journal
