// users.dat in the layout up to 1.12 A37 to users.new in the 1.12 layout. The
// fields move as the layout table says; a password text becomes a PasswordHash
// and never reaches the new file.
#include <string>

#include "convert/conversions.h"
#include "convert/passwords.h"
#include "convert/record_conversion.h"
#include "convert/record_steps.h"
#include "convert/records/user_record.h"

namespace korvel {

PasswordStep UserStep() {
  namespace ol = user_record::old_layout;
  namespace nl = user_record::new_layout;
  const RecordConversion conversion{"Updating User records to 1.12 : ",
                                    "users",
                                    ol::kSize,
                                    nl::kSize,
                                    "No database found",
                                    "UNABLE TO OPEN USERS.DAT",
                                    "UNABLE TO CREATE USERS.NEW"};
  return {conversion, [](std::span<const Byte> oldRecord, std::span<Byte> newRecord, PasswordTaker& batch,
                         std::string& error) {
            ApplyMoves(oldRecord, newRecord, user_record::kOldToNewMoves);
            const Byte* password = oldRecord.data() + ol::kPassword;
            if (password[0] == 0) return true;  // no password: PasswordHash stays zero
            const HashResult result =
                batch.Add(password, ol::kPasswordCapacity, newRecord.data() + nl::kPasswordHash);
            if (result != HashResult::Ok) error = HashResultText(result);
            return result == HashResult::Ok;
          }};
}

bool ConvertUsers(RunContext& run) {
  // The passwords are hashed a batch of records at a time, on every processor.
  const PasswordStep step = UserStep();
  return RunPasswordConversion(run, step.conversion, step.convert);
}

}  // namespace korvel
