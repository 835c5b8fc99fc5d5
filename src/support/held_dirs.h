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

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel {

// A held directory: its descriptor (opened O_PATH, so that a directory the
// run may only search is held too) and the spelling the run names it by, with
// its trailing '/' (empty for the working directory). A spelling the start
// could not open is held as unreachable: `fd` is -1 and `error` the errno of
// that open, which every call on a name in it fails with (the name never goes
// to the system to be resolved anew).
struct Dir {
  int fd = -1;
  std::string display;
  // The file system it lies on, looked at once as it is held: its device
  // number and identifier (see FileIdentity; 0 when it could not be had).
  std::uint64_t device = 0;
  std::uint64_t fileSystem = 0;
  int error = 0;
};

// The descriptors a run keeps free for its own files beside the held
// directories: the journal, the lock, the files of a conversion and a
// backup's directories.
inline constexpr int kSpareDescriptors = 64;

// Holds the directory `display` names (empty: the working directory, which is
// never followed through a link). A name that is no directory, or cannot be
// opened, is not held and its files are named as before. With `spare`, a hold
// that would leave fewer than `spare` descriptors below the soft limit is let
// go again and fails with EMFILE. True when the directory is held (by this
// call or an earlier one); else errno says why, and so does `error` when
// given.
bool HoldDirectory(const std::string& display, int spare = 0, int* error = nullptr);
// Holds `display` as unreachable, failing every call on a name in it with
// `error` (unless it is held already).
void HoldUnreachable(const std::string& display, int error);
// Holds `display` as another spelling of the held directory `of`, when it
// names that very directory (the root directory by its absolute RootPath).
bool HoldDirectoryAlias(const std::string& display, const std::string& of);
// Lets go of every held directory.
void ReleaseDirectories();
// Raises the soft limit on open descriptors so that `more` directories can be
// held beside `spare` free ones, as far as the hard limit lets it.
void MakeRoomToHold(std::size_t more, int spare);
// The held directory whose spelling begins `path` the longest way; for a
// relative path, at least the working directory when that is held. Looks up
// the path's own spelling as a directory and then its prefixes up to each
// '/', from the longest down: O(depth x log held), with no copy of a name.
[[nodiscard]] const Dir* HeldDirectoryOf(std::string_view path);
// Whether `display` is itself a held spelling.
[[nodiscard]] bool IsHeldSpelling(std::string_view display);

// Where a name goes to the system: a directory descriptor (AT_FDCWD when the
// name lies in no held directory) and the name relative to it ("." for the
// directory itself); with `error` set, the name lies in a directory held as
// unreachable and no call on it is to be made.
struct Located {
  int dir;
  std::string name;
  int error = 0;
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
// The attributes statx reports of the node at `path` (a link not followed),
// only those its file system knows (STATX_ATTR_IMMUTABLE, _APPEND, ...).
[[nodiscard]] int AttributesOfName(const std::string& path, std::uint64_t& attributes);
// Sets the modification time; the access time becomes the current time.
[[nodiscard]] int SetModTimeName(const std::string& path, time_t modified);
// The name by which the extended attributes of `path` are read: the system
// has no call that reads them relative to a directory, so a name in a held
// directory is reached through that directory's descriptor in /proc.
[[nodiscard]] std::string AttributeName(const std::string& path);

}  // namespace korvel
