#include "driver/installation.h"

#include "driver/config.h"
#include "support/file_ops.h"

namespace korvel {

std::string InstallationRefusal() {
  const std::string root = RootPath();
  if (!root.empty() && root.front() == '/' && IsDirectory(root)) {
    const FileIdentity named = IdentityOf(root);
    const FileIdentity here = IdentityOf(".");
    if (named.device != here.device || named.inode != here.inode) {
      return "Error in KORVEL.DAT: its RootPath " + root +
             " is another directory than this one (a copy of the installation?); run korvel-upgrade there, "
             "or mend RootPath and DataPath; nothing was converted";
    }
  }
  const std::string data = DataPath();
  if (data.empty()) return {};  // the working directory
  // A DataPath may also be a prefix of the data files' names ("data/bbs_"):
  // then its directory is the one that must exist.
  const std::string directory = DirectoryPart(data);
  if (!directory.empty() && !IsDirectory(directory)) {
    return "Error in KORVEL.DAT: the data directory " + directory +
           " does not exist (is its disk mounted?); nothing was converted";
  }
  if (data.back() != '/' && IsDirectory(data)) {
    return "Error in KORVEL.DAT: its DataPath " + data +
           " names a directory but does not end with '/', so no data file would be found in it; "
           "nothing was converted";
  }
  return {};
}

std::string LockHeldText(long holderPid) {
  if (holderPid > 0) {
    return "another korvel-upgrade (pid " + std::to_string(holderPid) + ") is working on this installation";
  }
  return "another korvel-upgrade is working on this installation";
}

}  // namespace korvel
