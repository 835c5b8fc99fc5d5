// The directories a run works in, opened once at its start: the root
// directory, the data directory and each base directory. Every name the file
// layer hands to the system is taken relative to the held directory it lies
// in, so a rename of the installation while the run works (or a directory put
// in place of one it uses) changes nothing the run does: it goes on in the
// directories it opened. Names keep their spelling everywhere else (messages
// name files as the run builds them from DataPath and the base Paths).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

#include <cstdint>
#include <string>

namespace korvel {

// A held directory: its descriptor (opened O_PATH, so that a directory the
// run may only search is held too) and the spelling the run names it by, with
// its trailing '/' (empty for the working directory).
struct Dir {
  int fd = -1;
  std::string display;
  // The file system it lies on, looked at once as it is held: its device
  // number and identifier (see FileIdentity; 0 when it could not be had).
  std::uint64_t device = 0;
  std::uint64_t fileSystem = 0;
};

// Holds the directory `display` names (empty: the working directory, which is
// never followed through a link). A name that is no directory, or cannot be
// opened, is not held and its files are named as before. True when the
// directory is held (by this call or an earlier one).
bool HoldDirectory(const std::string& display);
// Holds `display` as another spelling of the held directory `of`, when it
// names that very directory (the root directory by its absolute RootPath).
bool HoldDirectoryAlias(const std::string& display, const std::string& of);
// Lets go of every held directory.
void ReleaseDirectories();
// The held directory whose spelling begins `path` the longest way; for a
// relative path, at least the working directory when that is held.
[[nodiscard]] const Dir* HeldDirectoryOf(const std::string& path);

// Where a name goes to the system: a directory descriptor (AT_FDCWD when the
// name lies in no held directory) and the name relative to it ("." for the
// directory itself).
struct Located {
  int dir;
  std::string name;
};
[[nodiscard]] Located Locate(const std::string& path);

// The seam's calls on a name, made relative to the held directory it lies in
// (a name in none goes to the system as it stands). They set errno as the
// system calls do.
[[nodiscard]] int OpenName(const std::string& path, int flags, mode_t mode);
[[nodiscard]] int StatName(const std::string& path, struct stat* st);   // follows links
[[nodiscard]] int LstatName(const std::string& path, struct stat* st);  // does not
[[nodiscard]] int UnlinkName(const std::string& path);
[[nodiscard]] int RenameName(const std::string& from, const std::string& to);
[[nodiscard]] int AccessName(const std::string& path, int how);
[[nodiscard]] ssize_t ReadlinkName(const std::string& path, char* buf, std::size_t size);
// The identifier of the file system (statvfs's f_fsid) of the node that
// `st` describes, which a stat or lstat of `path` just gave: the held
// directory's, when the node lies on its file system, else looked up by the
// name. 0 when unknown: for a symbolic link (the name's look would follow
// it), or when the look fails. Whoever could put another file at the name
// between the two looks could as well have put it there before the first.
[[nodiscard]] std::uint64_t FileSystemOfName(const std::string& path, const struct stat& st);
// Sets the modification time; the access time becomes the current time.
[[nodiscard]] int SetModTimeName(const std::string& path, time_t modified);
// The name by which the extended attributes of `path` are read: the system
// has no call that reads them relative to a directory, so a name in a held
// directory is reached through that directory's descriptor in /proc.
[[nodiscard]] std::string AttributeName(const std::string& path);

}  // namespace korvel
