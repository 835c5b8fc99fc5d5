// korvel-upgrade --restore DIR: puts back the installation as it was before
// a run with --backup DIR, from the files that run kept and its manifest.
//
// It works as the run does (with the rights of korvel.dat's owner, under the
// run lock) and treats DIR and its manifest as input: every path the manifest
// names must be one the stages from its starting revision write, every kept
// file must be the regular file recorded (identity, owner, mode, attributes,
// SHA-512), and every file the run put in place must still be the one it put
// there. Any of these failing refuses the restore before anything changes.
// Then each old file is put back (renamed back from DIR, or copied back with
// its attributes and time), the files the run created and its temporary
// files are removed, the run's journal is erased, and the manifest records
// the restore. Interrupted at any point, the restore is finished by running it
// again: a file already back is recognised as the original.
#pragma once

#include <optional>
#include <string>

#include "convert/causes.h"
#include "convert/config_prefix.h"
#include "driver/chain.h"
#include "driver/manifest.h"

namespace korvel {

// Takes the backup in `requested` (`dir` as backup::Normalized gives it) as
// a restore takes it, after the start's checks: false, with the upper-case
// line and its cause, when DIR is no directory of this account that only it
// may enter, lies where another account can rename it, holds no manifest
// this updater wrote, or is the backup of another installation. --restore
// and --verify DIR both take a backup so; `prefix` is the installation's.
[[nodiscard]] bool TakeBackupDirectory(const ConfigPrefix& prefix, const std::string& requested,
                                       const std::string& dir, Manifest& m, std::string& line,
                                       std::optional<Cause>& cause);

// With `checkOnly`, says whether a restore would go through and changes
// nothing. Exit status: 0 restored (a restore would go through); 1 refused,
// nothing changed; 2 it failed midway (run it again).
// The run being undone walked the stages of `chain`.
// korvel.dat's prefix is read into `prefix`, which must outlive the run log's
// entry.
[[nodiscard]] int RunRestore(const Chain& chain, ConfigPrefix& prefix, const std::string& dir, bool checkOnly);

}  // namespace korvel
