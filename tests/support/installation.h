// The installations the tests work in: one written in the test's own process
// (korvel.dat and data/ in a temporary directory that is the working
// directory), and one laid by the sample tool for the tests that run the
// built updater.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/test_util.h"

namespace korvel::test {

// A fresh temporary directory that is the working directory while the object
// lives. With a stamp it is an installation of that revision: korvel.dat
// (RootPath the directory, DataPath data/, made) is written and its
// configuration prefix read as the driver reads it. A fixture derives from it
// to have dir, data and msgs (made only by those that need it).
struct InstalledDir {
  InstalledDir();
  explicit InstalledDir(std::string_view stamp);

  // Writes korvel.dat of revision `stamp` (ConfigRecord, with DataPath data/,
  // made, and RootPath the directory).
  void WriteConfig(std::string_view stamp) const;
  // The stamp korvel.dat holds now.
  [[nodiscard]] std::string Stamp() const;

  TempDir dir;
  ScopedChdir cd{dir.Path()};
  std::string data = dir / "data/";
  std::string msgs = dir / "msgs/";
};

// The stamp of the configuration record in the file `path`.
[[nodiscard]] std::string StampOf(const std::string& path);

// The first record, from 1, of a users.dat in the current layout (`users`)
// that holds a PasswordHash; a failure of the test when none does.
[[nodiscard]] std::size_t FirstHashed(const Bytes& users);

// How the sample tool lays an installation.
struct SampleOptions {
  std::string scale = "0";  // the tool's --scale; empty: its own
  std::string seed;         // the tool's --seed; empty: its own
};

// Lays the sample tool's installation of `revision` at `root` (ending in
// '/'), running the tool in `cwd`. A failure of the tool fails the test with
// its output, and gives false.
[[nodiscard]] bool LaySample(const std::string& root, const std::string& cwd, const std::string& revision,
                             const SampleOptions& options = {});

// A sample installation of `revision` at tmp/bbs/, for the tests that run the
// updater in it.
struct Sample {
  explicit Sample(const std::string& revision, const SampleOptions& options = {});
  // Runs the updater in the installation.
  [[nodiscard]] ProgramResult Run(const std::vector<std::string>& args = {}) const;
  // The stamp of its korvel.dat.
  [[nodiscard]] std::string Stamp() const { return StampOf(root + "korvel.dat"); }

  TempDir tmp;
  std::string root = tmp / "bbs/";
  std::string data = root + "data/";
  std::string msgs = root + "msgs/";
};

}  // namespace korvel::test
