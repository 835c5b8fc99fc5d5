// korvel-upgrade: brings the data files of a Korvel BBS installation up to the
// current revision. Run from the system's root directory.
#include <string>
#include <vector>

#include "convert/signals.h"
#include "driver/chain.h"
#include "driver/driver.h"
#include "hash/hash_registry.h"

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would otherwise
  // be the number of the first file opened, the journal say, and console
  // text would go into it.
  if (!korvel::OpenClosedStandardDescriptors()) return korvel::kExitNoConfig;
  // The hash registry holds SHA-512 under id 7 before the driver runs.
  korvel::InitHashRegistry();
  korvel::InstallSignalHandlers();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return korvel::RunUpgrade(args, korvel::DefaultChain(), korvel::DefaultPasswordMode());
}
