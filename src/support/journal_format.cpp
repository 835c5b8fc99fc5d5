/*
 * Turns journal records into single lines of text and back. Encode writes a keyword, then names in
 * hex and file identities, separated by single spaces; Decode takes the line apart at those
 * spaces, so no encoded field may contain one. Neither deals with the line break, which the writer
 * of the journal adds. The functions share no state, and a change to what Encode writes needs the
 * same change in Decode.
 */
#include "support/journal_format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace korvel::journal {
namespace {

// Splits "a rest" at its first space.
bool Split(std::string_view text, std::string_view& first, std::string_view& rest) {
  // With no space the outputs stay untouched. The text is passed by value, so a caller may give
  // the same variable as input and output, as Decode does with `second`.
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return false;
  first = text.substr(0, space);
  rest = text.substr(space + 1);
  return true;
}

}  // namespace

std::string IdentityText(const FileIdentity& id) {
  if (!id.exists) return "0 0 -1 0";
  // Three spaces, three numbers of at most 20 characters and the closing zero take 64 bytes, so
  // the text is never cut.
  char text[80];
  std::snprintf(text, sizeof text, " %" PRIu64 " %" PRId64 " %" PRId64, id.inode, id.size, id.mtimeNs);
  return DeviceWord(id) + text;
}

// True means the text is well formed, not that the file exists: check `exists` for that. On
// failure `id` is left blank.
bool ParseIdentity(std::string_view text, FileIdentity& id) {
  id = FileIdentity{};
  if (text == "0 0 -1 0") return true;  // no such file
  std::string_view device, rest;
  if (!Split(text, device, rest) || !ParseDeviceWord(device, id)) {
    id = FileIdentity{};
    return false;
  }
  const std::string copy(rest);
  char end = 0;
  // The final %c catches trailing text: a fourth conversion makes the count 4 instead of 3.
  if (std::sscanf(copy.c_str(), "%" SCNu64 " %" SCNd64 " %" SCNd64 "%c", &id.inode, &id.size, &id.mtimeNs, &end) !=
          3 ||
      id.size < 0) {
    id = FileIdentity{};
    return false;
  }
  id.exists = true;
  // Only the one way of writing each identity is taken.
  if (IdentityText(id) != text) {
    id = FileIdentity{};
    return false;
  }
  return true;
}

std::string Encode(const Record& r) {
  using K = Record::Kind;
  switch (r.kind) {
    case K::Begin:
      return "begin " + Hex(r.revision) + " " + Hex(r.next);
    case K::Backup:
      return "backup " + Hex(r.directory);
    case K::Replace:
    case K::Swap: {
      std::string line = std::string(r.kind == K::Swap ? "swap " : "replace ") + Hex(r.newFile) + " " +
                         Hex(r.target) + " " + IdentityText(r.identity);
      if (r.haveOld) {
        // Appended, not " " + text: GCC 12 at -O3 takes that form for an
        // overlapping copy and warns.
        line += ' ';
        line += IdentityText(r.old);
      }
      return line;
    }
    case K::Done:
      return "done " + Hex(r.target) + " " + IdentityText(r.identity);
    case K::Cancel:
      return "cancel " + Hex(r.target);
    case K::Commit:
      break;
  }
  return "commit";
}

// On false, `r` may be partly filled and must not be used.
bool Decode(std::string_view line, Record& r) {
  using K = Record::Kind;
  r = Record{};
  // The kind stays the one a fresh Record has.
  if (line == "commit") return true;
  if (line.starts_with("backup ")) {
    r.kind = K::Backup;
    return Unhex(line.substr(7), r.directory);
  }
  std::string_view word, rest, first, second, third;
  if (!Split(line, word, rest)) return false;
  if (word == "begin") {
    r.kind = K::Begin;
    return Split(rest, first, second) && Unhex(first, r.revision) && Unhex(second, r.next);
  }
  if (word == "replace" || word == "swap") {
    r.kind = word == "swap" ? K::Swap : K::Replace;
    if (!Split(rest, first, second) || !Split(second, second, third) || !Unhex(first, r.newFile) ||
        !Unhex(second, r.target)) {
      return false;
    }
    // The identity of the new file, and maybe that of the file it replaces.
    std::size_t spaces = 0, cut = std::string_view::npos;
    // An identity is four words with three spaces inside, so in "D 12 300 5 D 11 290 4" the fourth
    // space, after the 5, divides new from old.
    for (std::size_t i = 0; i < third.size(); ++i) {
      if (third[i] == ' ' && ++spaces == 4) cut = i;
    }
    r.haveOld = cut != std::string_view::npos;
    return r.haveOld ? ParseIdentity(third.substr(0, cut), r.identity) && ParseIdentity(third.substr(cut + 1), r.old)
                     : ParseIdentity(third, r.identity);
  }
  if (word == "done") {
    r.kind = K::Done;
    return Split(rest, first, third) && Unhex(first, r.target) && ParseIdentity(third, r.identity);
  }
  if (word == "cancel") {
    r.kind = K::Cancel;
    return Unhex(rest, r.target);
  }
  return false;
}

// Matches by shape alone, without decoding the names: "done" with one field, or "replace" and
// "swap" with two, and no identities. A "done" line from Encode has five spaces, not one.
bool IsOlderForm(std::string_view line) {
  std::string_view word, rest;
  if (!Split(line, word, rest)) return false;
  return (word == "replace" || word == "swap" || word == "done") &&
         line.find_first_not_of("abcdefghilnoprstw0123456789 ") == std::string_view::npos &&
         std::count(line.begin(), line.end(), ' ') == (word == "done" ? 1 : 2);
}

}  // namespace korvel::journal
