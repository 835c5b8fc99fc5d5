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

#include <string>

#include "driver/chain.h"

namespace korvel {

// With `checkOnly`, says whether a restore would go through and changes
// nothing. Exit status: 0 restored (a restore would go through); 1 refused,
// nothing changed; 2 it failed midway (run it again).
// The run being undone walked the stages of `chain`.
[[nodiscard]] int RunRestore(const Chain& chain, const std::string& dir, bool checkOnly);

}  // namespace korvel
