/*
 * Checks that the configured paths fit the directory the updater was started in, and words the
 * messages that refuse a run. The path check looks at the file system but changes nothing; it
 * tests RootPath before DataPath and returns the first objection, or an empty string when there is
 * none. The other functions only format what their caller has already found out.
 */
#include "driver/installation.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "convert/base_names.h"
#include "convert/records/msg_base_record.h"
#include "driver/config.h"
#include "driver/product.h"
#include "support/file_ops.h"
#include "support/record_file.h"
#include "support/strings.h"
#include "support/sys.h"

namespace korvel {

std::string InstallationRefusal(const ConfigPrefix& prefix) {
  const std::string root = prefix.RootPath();
  // RootPath is compared only when it is absolute and names an existing directory; an empty,
  // relative or dangling one raises no objection here.
  if (!root.empty() && root.front() == '/' && IsDirectory(root)) {
    const FileIdentity named = IdentityOf(root);
    const FileIdentity here = IdentityOf(".");
    // Device and inode are compared instead of the text, so a symbolic link or another spelling of
    // this same directory is accepted.
    if (named.device != here.device || named.inode != here.inode) {
      return "Error in KORVEL.DAT: its RootPath " + root +
             " is another directory than this one (a copy of the installation?); run korvel-upgrade there, "
             "or mend RootPath and DataPath; " + NothingDone();
    }
  }
  const std::string data = prefix.DataPath();
  if (data.empty()) return {};  // the working directory
  // A DataPath may also be a prefix of the data files' names ("data/bbs_"):
  // then its directory is the one that must exist.
  const std::string directory = DirectoryPart(data);
  if (!directory.empty() && !IsDirectory(directory)) {
    return "Error in KORVEL.DAT: the data directory " + directory +
           " does not exist (is its disk mounted?); " + NothingDone();
  }
  // File names are appended directly to DataPath: with "data", users.dat would be sought as
  // "datausers.dat" beside the directory, not inside it.
  if (data.back() != '/' && IsDirectory(data)) {
    return "Error in KORVEL.DAT: its DataPath " + data +
           " names a directory but does not end with '/', so no data file would be found in it; " +
           NothingDone();
  }
  return {};
}

// Expects at least one entry, since an empty list would still produce an error, about 0 message
// bases. The singular wording carries its count in the first literal, so the second piece is then
// empty.
std::string MissingBaseDirectoriesText(const std::vector<MissingBaseDirectory>& missing) {
  const bool one = missing.size() == 1;
  std::string text = std::string(one ? "Error: the directory of 1 message base" : "Error: the directories of ") +
                     (one ? "" : std::to_string(missing.size()) + " message bases") + " named in MBASES.DAT " +
                     (one ? "does not exist (is its disk mounted?)" : "do not exist (are their disks mounted?)") +
                     "; " + NothingDone() + ":";
  for (const MissingBaseDirectory& m : missing) {
    text += "\n  message base " + std::to_string(m.record) + " (" + Printable(m.name) + "): " +
            Printable(m.directory) + ": " + m.reason;
  }
  text += "\nMount the disk that holds each directory named; for a base that has no files yet, create its "
          "directory empty. Then run korvel-upgrade again.";
  return text;
}

std::string LockHeldText(long holderPid) {
  // A pid of zero or below is left out of the message.
  if (holderPid > 0) {
    return "another korvel-upgrade (pid " + std::to_string(holderPid) + ") is working on this installation";
  }
  return "another korvel-upgrade is working on this installation";
}

}  // namespace korvel
