// korvel-upgrade --verify DIR: the proof that the installed files are the
// conversion of the originals a run with --backup DIR kept. Each kept original
// is converted again in memory, through the conversions' own per-record steps
// and record loops, stage after stage from the revision the manifest records
// up to the latest, and the result is compared with the installed file record
// by record. A file the run did not replace is read where it stands. Two
// fields cannot be compared byte for byte and are checked instead: a
// PasswordHash must derive from the original's password text with the salt
// and iteration count stored in it, and a scan date the run took from the
// clock must lie within the run's time, which the manifest records.
// It starts as --verify starts (the owner's rights, korvel.dat's prefix, the
// shared lock, the same refusals), takes DIR as --restore takes it, and
// writes nothing.
#pragma once

#include <string>

#include "convert/config_prefix.h"
#include "driver/chain.h"

namespace korvel {

// One line per kind of file with its outcome ("OK"), or one upper-case line
// for each file that is not the conversion of its original, naming the file,
// its first record that is not and the field; the cause follows on standard
// error. Exit status: 0 every file holds, 2 one does not, 1 refused at the
// start (as --verify would be, a DIR that is no backup of this installation
// as --restore refuses it, a backup that was restored or whose run did not
// complete, a kept original that is not the file recorded).
// korvel.dat's prefix is read into `prefix`.
[[nodiscard]] int RunVerifyBackup(const Chain& chain, ConfigPrefix& prefix, const std::string& dir);

}  // namespace korvel
