// Least privilege for a run started as root. The data files belong to the
// BBS account, which can write them, so nothing in them may decide what root
// does: before any data file is read, the updater takes on the identity of
// korvel.dat's owner (user, group and supplementary groups), and every file it
// writes is then written with exactly the rights that account has.
#pragma once

#include <sys/types.h>

#include <string>

namespace korvel {

// Started by another account than root, refuses (false, after one line
// saying whose korvel.dat is and how to run it, and its cause on standard
// error) unless korvel.dat belongs to that account, or the account may not
// read and write it at all (its open then says so).
// Started with root's effective user id and with korvel.dat (in the working
// directory) owned by another user, takes on that user: the account's primary
// group and its supplementary groups, or, for an owner with no account entry,
// the file's user and group numbers alone. The owner is that of korvel.dat
// itself when it is a symbolic link that root did not make, else that of the
// file it names. A root-owned korvel.dat, a process that is not root, or a
// missing korvel.dat (its open reports that) keeps the identity as it is; a
// korvel.dat that cannot be looked at for another reason is a refusal. Writes
// one line on standard error saying whose rights the run has taken; false,
// after one line saying why, when the change did not succeed completely:
// nothing may be read or written then.
[[nodiscard]] bool TakeOnOwnerOfConfig();

// "user N (name)", or "user N" for a number without an account entry.
[[nodiscard]] std::string AccountText(uid_t uid);

}  // namespace korvel
