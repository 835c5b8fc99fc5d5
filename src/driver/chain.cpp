#include "driver/chain.h"

#include "convert/conversions.h"

namespace korvel {
namespace {

// A conversion whose result the stage does not use.
ConversionStep Unchecked(std::string name, void (*run)()) {
  return {std::move(name), [run] {
            run();
            return true;
          }};
}

ConversionStep Checked(std::string name, bool (*run)()) { return {std::move(name), run}; }

}  // namespace

Chain DefaultChain() {
  Chain chain;
  chain.push_back({
      .revision = "1.10 A11",
      .steps = {Unchecked("last-read pointers", ConvertLastReadPointers),
                Unchecked("groups", ConvertGroups),
                Unchecked("file list indexes", CreateFileListIndexes)},
      .resultsDecide = false,
      .swapped = {},
      .nextRevision = "1.12 A3",
      .failureLines = {},
      .available = true,
      .baseDirectories = true,
  });
  chain.push_back({
      .revision = "1.12 A3",
      .steps = {Unchecked("themes", ConvertThemes)},
      .resultsDecide = false,
      .swapped = {},
      .nextRevision = "1.12 A19",
      .failureLines = {},
      .available = true,
  });
  chain.push_back({
      .revision = "1.12 A19",
      .steps = {Checked("scan settings", ConvertScanSettings)},
      .resultsDecide = true,
      .swapped = {},
      .nextRevision = "1.12 A37",
      .failureLines = {"An error occured during conversion.",
                       "You may need to delete *.scn in the DATA directory", "and MSGS directory"},
      .available = true,
      .baseDirectories = true,
  });
  chain.push_back({
      .revision = "1.12 A37",
      .steps = {Checked("configuration", ConvertConfigToA39), Checked("users", ConvertUsers),
                Checked("file bases", ConvertFileBases), Checked("message bases", ConvertMsgBases),
                Checked("servers", ConvertServers), Checked("events", ConvertEvents)},
      .resultsDecide = true,
      .swapped = {"fbases", "mbases", "users", "event", "servers"},
      .nextRevision = "1.12 A39",
      .failureLines = {},
      .available = true,
  });
  chain.push_back({
      .revision = "1.12 A39",
      .steps = {Checked("passwords", ConvertPasswords), Checked("configuration", ConvertConfigToA40)},
      .resultsDecide = true,
      .swapped = {"users"},
      .nextRevision = "1.12 A40",
      .failureLines = {},
      .available = true,
  });
  return chain;
}

PasswordMode DefaultPasswordMode() {
  return {.run = ConvertPasswords, .swapped = "users"};
}

}  // namespace korvel
