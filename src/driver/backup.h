// korvel-upgrade --backup DIR: the run keeps in DIR, before each file is
// replaced, the old file (a hard link where DIR lies on the same file system,
// else a copy flushed to disk) and a manifest of everything it replaced and
// created, so that --restore DIR can put the installation back exactly.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/start_up.h"
#include "support/journal.h"

namespace korvel::backup {

// The base lists as the run first found them, kept in DIR beside the manifest.
inline constexpr const char* kStartMsgBases = "mbases.dat.at-start";
inline constexpr const char* kStartFileBases = "fbases.dat.at-start";
// A plain-text index of the kept files, for a person who takes one back by hand.
inline constexpr const char* kIndexName = "index.txt";

struct State;

// The keeping of one run: the backup directory, its manifest and the old
// files read ahead for it. The driver makes one for the run; it keeps
// nothing until Begin succeeds, and a session that goes without End leaves
// the manifest open (as a run stopped between two stages does).
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts keeping for the run, after the run lock is taken, before an
  // interrupted run is taken up; `journal` is the run's, which records the
  // backup directory in every stage journal it begins. `requested` is the
  // DIR of --backup (empty without it). A journal of an interrupted run that
  // records a backup directory makes the run go on keeping into it, and refuses
  // another. DIR must not exist, unless it holds the open backup of an earlier
  // run on this installation that nothing has changed since (a run resumed
  // after it stopped between two stages). A refusal changes nothing.
  // The files it may keep are those of `chain`'s stages from the stamp on;
  // `prefix` is the run's, which it reads while the run goes on.
  [[nodiscard]] std::optional<Refusal> Begin(const Chain& chain, const ConfigPrefix& prefix,
                                           const std::string& requested, journal::Journal& journal);

  // True while the run keeps its old files.
  [[nodiscard]] bool Active() const;

  // Ends the keeping: the manifest records whether the run completed, and the
  // one line says where the old files are and how to put them back.
  void End(bool complete);

 private:
  std::unique_ptr<State> state_;
};

// For --check --backup DIR: whether DIR can be made, and the space the backup
// needs. Writes its lines; a reason the run would be refused is added to
// `refusals`, one a run would not go through to `blockers`.
void Check(const Chain& chain, const ConfigPrefix& prefix, const std::string& requested,
           std::vector<std::string>& refusals, std::vector<std::string>& blockers);

// DIR as the run names it: absolute, without a trailing '/'.
[[nodiscard]] std::string Normalized(const std::string& dir);

}  // namespace korvel::backup
