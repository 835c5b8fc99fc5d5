// The run log: korvel-upgrade.log in the data directory, beside the journal.
// One entry per run and per restore, written as it ends, while the
// installation's lock is held:
//
//   korvel-upgrade run, started 2027-01-04 03:00:01 UTC
//   command: korvel-upgrade --backup /srv/before-1.12
//   account: user 1001 (bbs)
//   revision before: 1.10 A11
//   replaced /srv/bbs/data/users.dat: 7680 bytes, SHA-512 9f86...(128 digits) -> 7680 bytes, SHA-512 2c26...
//   created /srv/bbs/msgs/general.scn: 45 bytes, SHA-512 e3b0...
//   warning: /srv/bbs/msgs/sysop.jlr: missing; passed over (a base nobody has read yet)
//   error: /srv/bbs/msgs/general.jlr.new: No space left on device
//   revision after: 1.12 A40
//   ended 2027-01-04 03:00:03 UTC, status 0: Complete!
//
// Entries are separated by an empty line; the "ended" line is each one's
// last, so an entry a crash cut short is known by its lack of one. The log
// never grows past kRunLogLimit: the oldest entries are dropped first. An
// entry lists at most kEntryLimit bytes of files and lines, and says how many
// more there were. Its writes never fail the run: a write that fails, or a
// log name that is a link, a FIFO or a directory, is one warning on standard
// error, and the status stays as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/config_prefix.h"

namespace korvel::run_log {

inline constexpr std::int64_t kRunLogLimit = 1 << 20;
inline constexpr std::size_t kEntryLimit = 512 * 1024;

// The command line, as given (after the program's name).
void SetCommand(const std::vector<std::string>& args);

// Begins the entry of a run ("run") or a restore ("restore") once it holds the
// installation's directories: its start, account and revision, and from here
// on the digests of the files it replaces and what it says on standard error.
// `prefix` is the run's: the entry names its stamp and lies in its data
// directory, and it must outlive End.
void Begin(std::string_view kind, const ConfigPrefix& prefix);
[[nodiscard]] bool Begun();
// The run's verdict (its closing line); without one, the last line it wrote
// on standard output.
void Verdict(std::string_view line);
// What a restore did to one file: put back (its size and SHA-512, as the
// restore checked them) or removed.
void PutBack(const std::string& path, std::int64_t size, const std::string& sha512);
void Removed(const std::string& path);
// The revision the data files are of once a restore put them back (a run's
// is the stamp it leaves).
void RevisionAfter(std::string_view revision);

// Ends the entry and writes it, when one was begun; returns `status`.
int End(int status);

// The entry as End would write it now (for the tests).
[[nodiscard]] std::string EntryText(int status);

// The last whole entry's "ended" line, for --check: empty when the log has
// none or cannot be read; the log is the one in `prefix`'s data directory.
[[nodiscard]] std::string LastEnded(const ConfigPrefix& prefix);

}  // namespace korvel::run_log
