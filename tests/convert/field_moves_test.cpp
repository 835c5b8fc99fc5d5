#include <gtest/gtest.h>

#include <vector>

#include "convert/records/field_moves.h"

namespace korvel {
namespace {

#ifndef NDEBUG
// A text field of capacity N needs N + 1 bytes: one that would end on the
// record's last byte plus one is refused even when its text is empty.
TEST(FieldMovesDeathTest, TextFieldMustFitWithItsLengthByte) {
  const std::vector<Byte> oldRecord(8, 0);
  std::vector<Byte> newRecord(10, 0);
  CopyTextField(oldRecord, 0, newRecord, 0, 9);  // bytes 0 to 9: fits
  EXPECT_DEATH(CopyTextField(oldRecord, 0, newRecord, 0, 10), "");
}
#endif

}  // namespace
}  // namespace korvel
