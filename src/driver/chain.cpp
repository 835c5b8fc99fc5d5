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
  chain.push_back({"1.10 A11",
                   {Unchecked("last-read pointers", ConvertLastReadPointers),
                    Unchecked("groups", ConvertGroups),
                    Unchecked("file list indexes", CreateFileListIndexes)},
                   false,
                   {},
                   "1.12 A3",
                   {},
                   true});
  chain.push_back({"1.12 A3", {Unchecked("themes", ConvertThemes)}, false, {}, "1.12 A19", {}, true});
  chain.push_back({"1.12 A19",
                   {Checked("scan settings", ConvertScanSettings)},
                   true,
                   {},
                   "1.12 A37",
                   {"An error occured during conversion.",
                    "You may need to delete *.scn in the DATA directory", "and MSGS directory"},
                   true});
  chain.push_back({"1.12 A37",
                   {Checked("configuration", ConvertConfigToA39), Checked("users", ConvertUsers),
                    Checked("file bases", ConvertFileBases), Checked("message bases", ConvertMsgBases),
                    Checked("servers", ConvertServers), Checked("events", ConvertEvents)},
                   true,
                   {"fbases", "mbases", "users", "event", "servers"},
                   "1.12 A39",
                   {},
                   true});
  chain.push_back({"1.12 A39",
                   {Checked("passwords", ConvertPasswords),
                    Checked("configuration", ConvertConfigToA40)},
                   true,
                   {"users"},
                   "1.12 A40",
                   {},
                   true});
  return chain;
}

PasswordMode DefaultPasswordMode() { return {ConvertPasswords, "users"}; }

}  // namespace korvel
