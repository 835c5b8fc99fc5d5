#include <gtest/gtest.h>

#include <span>
#include <string>

#include "convert/records/event_record.h"
#include "convert/records/field_moves.h"
#include "convert/records/file_base_record.h"
#include "convert/records/group_record.h"
#include "convert/records/msg_base_record.h"
#include "convert/records/server_record.h"
#include "convert/records/theme_record.h"
#include "convert/records/user_record.h"

namespace korvel {
namespace {

// Why a move reaches past the old record it reads or the new record it writes
// (a text field of capacity N takes N + 1 bytes with its length byte); empty
// when it lies inside both.
std::string Outside(const FieldMove& m, std::size_t oldSize, std::size_t newSize) {
  std::size_t reads = m.size, writes = m.size;
  switch (m.kind) {
    case MoveKind::Bytes: break;
    case MoveKind::Text: reads = 1, writes = m.size + 1u; break;
    case MoveKind::Widen16To32: reads = 2, writes = 4; break;
    case MoveKind::DosTimeToUnix: reads = 4, writes = 4; break;
    case MoveKind::DateTextToDay: reads = m.size + 1u, writes = 4; break;
  }
  std::string why;
  if (m.from + reads > oldSize) why += " reads to " + std::to_string(m.from + reads) + " of " + std::to_string(oldSize);
  if (m.to + writes > newSize) why += " writes to " + std::to_string(m.to + writes) + " of " + std::to_string(newSize);
  return why;
}

// ApplyMoves checks its moves only where assertions are compiled in; in the
// build that is shipped a row that reached past a record would read or write
// beyond it. Every row of every conversion's table lies inside both records.
TEST(FieldMoves, EveryTableRowLiesInsideItsRecords) {
  const struct {
    const char* name;
    std::span<const FieldMove> moves;
    std::size_t oldSize, newSize;
  } tables[] = {
      {"users", user_record::kOldToNewMoves, user_record::old_layout::kSize, user_record::new_layout::kSize},
      {"groups", group_record::kMoves, group_record::old_layout::kSize, group_record::new_layout::kSize},
      {"themes", theme_record::kMoves, theme_record::old_layout::kSize, theme_record::new_layout::kSize},
      {"message bases", msg_base_record::kMovesToNew, msg_base_record::old_layout::kSize,
       msg_base_record::new_layout::kSize},
      {"file bases", file_base_record::kMovesToNew, file_base_record::old_layout::kSize,
       file_base_record::new_layout::kSize},
      {"servers", server_record::kMovesToNew, server_record::old_layout::kSize, server_record::new_layout::kSize},
      {"events", event_record::kMovesToNew, event_record::old_layout::kSize, event_record::new_layout::kSize},
  };
  for (const auto& t : tables) {
    for (std::size_t i = 0; i < t.moves.size(); ++i) {
      EXPECT_EQ(Outside(t.moves[i], t.oldSize, t.newSize), "") << t.name << ", row " << i + 1;
    }
  }
  // The rule itself: a text field of capacity 9 at 0 fits a 10-byte record, of 10 does not.
  EXPECT_EQ(Outside(CopyText(0, 0, 9), 8, 10), "");
  EXPECT_NE(Outside(CopyText(0, 0, 10), 8, 10), "");
}

}  // namespace
}  // namespace korvel
