#include "driver/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "convert/causes.h"
#include "convert/console.h"
#include "driver/config.h"
#include "driver/product.h"
#include "support/identity.h"
#include "support/strings.h"
#include "support/sys.h"

namespace korvel {
namespace {

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The owner whose rights a root run takes: that of a symbolic link the
// account made (its target may be any file, root's own included), else that
// of the file itself. 0, or the errno of the look that failed.
int ConfigOwner(Owner& owner) {
  struct stat st {};
  // These look at names only; no file is opened or read here.
  if (Sys().lstat(kConfigFileName, &st) != 0) return errno;
  if (!S_ISLNK(st.st_mode) || st.st_uid == 0) {
    if (Sys().stat(kConfigFileName, &st) != 0) return errno;
  }
  owner.uid = st.st_uid;
  owner.gid = st.st_gid;
  return 0;
}

std::string Reason(int err) { return err == 0 ? std::string("unknown error") : std::string(std::strerror(err)); }

// A run that is not root's is the owner's own: every file the run makes
// belongs to the account that runs it, so an account that may write the
// data files through their group (a sysop's login in the BBS's group) would
// leave files that the BBS's account can no longer write. Looks at the name
// only; a korvel.dat that cannot be looked at, or that this account may not
// read and write anyway, is reported by its open, with the same remedy.
bool RunByOwner() {
  struct stat st {};
  if (Sys().stat(kConfigFileName, &st) != 0) return true;
  const uid_t self = ::geteuid();
  if (st.st_uid == self || Sys().access(kConfigFileName, R_OK | W_OK) != 0) return true;
  const std::string owner = AccountText(st.st_uid);
  SayLine("Error: korvel.dat belongs to " + owner + ", not to this account, " + AccountText(self) +
          "; run korvel-upgrade as " + owner + ", or as root, which takes on its rights; " + NothingDone());
  ReportCause(CauseInWords(kConfigFileName, "owned by " + owner + ": every file a run makes would belong to " +
                                                AccountText(self) + ", which the BBS's account may not write"));
  return false;
}

}  // namespace

std::string AccountText(uid_t uid) {
  std::string text = "user " + std::to_string(uid);
  if (const passwd* account = ::getpwuid(uid); account != nullptr) text += " (" + Printable(account->pw_name) + ")";
  return text;
}

namespace {

bool TakeOnOwner() {
  if (::geteuid() != 0) return RunByOwner();
  Owner owner;
  // A missing korvel.dat (or a link of root's to nothing) is reported by its
  // open; any other failure leaves the owner unknown, and root must not go on.
  if (const int err = ConfigOwner(owner); err == ENOENT) {
    return true;
  } else if (err != 0) {
    SayLine("Error looking at KORVEL.DAT to take on its owner's rights: " + Reason(err) +
            "; " + NothingDone());
    return false;
  }
  if (owner.uid == 0) return true;

  std::string who = "user " + std::to_string(owner.uid);
  gid_t gid = owner.gid;
  std::vector<gid_t> groups;
  errno = 0;
  if (const passwd* account = ::getpwuid(owner.uid); account != nullptr) {
    const std::string name = account->pw_name;
    gid = account->pw_gid;
    who += " (" + name + ")";
    int count = 32;
    for (int attempt = 0; attempt < 8; ++attempt) {
      groups.assign(static_cast<std::size_t>(count), 0);
      int n = count;
      if (::getgrouplist(name.c_str(), gid, groups.data(), &n) >= 0) {
        groups.resize(static_cast<std::size_t>(n));
        break;
      }
      count = n > count ? n : count * 2;
      groups.clear();
    }
    if (groups.empty()) groups.push_back(gid);
  } else {
    groups.push_back(gid);
  }
  who += ", group " + std::to_string(gid);

  // Groups first: once the user id is given up, they can no longer change.
  int err = 0;
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(owner.uid, owner.uid, owner.uid) != 0) {
    err = errno;
  } else {
    uid_t r = 0, e = 0, s = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    // Root's rights must be gone for good, not only set aside.
    const bool dropped = ::getresuid(&r, &e, &s) == 0 && r == owner.uid && e == owner.uid &&
                         s == owner.uid && ::getresgid(&rg, &eg, &sg) == 0 && rg == gid && eg == gid &&
                         sg == gid && ::setuid(0) != 0;
    if (!dropped) err = EPERM;
  }
  if (err != 0) {
    SayLine("Error taking on the rights of korvel.dat's owner, " + who + ": " + Reason(err) +
            "; " + NothingDone());
    return false;
  }
  // On standard error, so that standard output reads as for any other run.
  SayError("korvel-upgrade: running with the rights of korvel.dat's owner, " + who);
  return true;
}

}  // namespace

bool TakeOnOwnerOfConfig() {
  if (!TakeOnOwner()) return false;
  // The account the run acts as from here on, for good.
  SettleEffectiveUser();
  return true;
}

}  // namespace korvel
