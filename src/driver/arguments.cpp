/*
 * Turns the words of the command line into an Arguments value and builds the lines of the usage
 * text. ParseArguments first takes out the options that may stand anywhere and the directory
 * behind --verify, then hands the remaining words to ParseWords, which goes by the first word and
 * what may follow it. The values set aside are put into that result before the combinations are
 * checked. A command line that cannot be accepted comes back with its reason in `refused`, and
 * other fields may be filled in even then.
 */
#include "driver/arguments.h"

#include "driver/chain.h"
#include "driver/product.h"
#include "support/strings.h"
#include "support/sys.h"

namespace korvel {
namespace {

// One row per word the command line knows: a first argument (`after` empty),
// or a word that may stand behind the first argument `after`. `take` records
// it; `help` is its text in the usage, the first line beside its names. The
// parser and the usage both read this table, so every option the parser
// takes is listed by --help.
struct ArgumentRow {
  std::vector<std::string> names;  // the first is the one the usage's synopsis shows
  // Compared with the first name in the leading word's row, not with the word as typed, so it has
  // to be spelled like that name.
  std::string after;
  bool anyCase = false;            // matched in any letter case (PASSWORD)
  bool anywhere = false;           // may stand anywhere, taken out before the others (--quiet)
  // An option that stands anywhere with a value behind it (--backup DIR):
  // the value's name in the usage, and where it is kept.
  const char* value = nullptr;
  // Set together with `value`: ParseArguments stores through it whenever `value` is set and does
  // not call `take` then. A row without a value needs `take` instead, which is called without a
  // null check.
  std::string Arguments::*into = nullptr;
  void (*take)(Arguments&) = nullptr;
  std::vector<std::string> help;
};

const std::vector<ArgumentRow>& ArgumentTable() {
  using Mode = Arguments::Mode;
  // Built once and kept for the life of the process, so the row pointers FindArgument returns stay
  // valid.
  static const std::vector<ArgumentRow> rows = {
      {.names = {"PASSWORD"},
       .after = "",
       .anyCase = true,
       .take = [](Arguments& a) { a.password = true; },
       .help = {"on a current installation, hash any password text left in",
                "users.dat (any letter case)"}},
      {.names = {"--check"},
       .after = "",
       .anyCase = false,
       .take = [](Arguments& a) { a.mode = Mode::Check; },
       .help = {"open every file a run would touch, as the run would, and say",
                "whether the run would go through; nothing is written. Its",
                "exit status is the one the run would end with."}},
      {.names = {"--verbose"},
       .after = "--check",
       .anyCase = false,
       .take = [](Arguments& a) { a.verbose = true; },
       .help = {"(after --check) list every file of every warning, not only", "the first three"}},
      {.names = {"PASSWORD"},
       .after = "--check",
       .anyCase = true,
       .take = [](Arguments& a) { a.password = true; },
       .help = {"(after --check) answer for PASSWORD mode in place of a run"}},
      {.names = {"--verify"},
       .after = "",
       .anyCase = false,
       .take = [](Arguments& a) { a.mode = Mode::Verify; },
       .help = {"on a current installation, check what a complete conversion",
                "always gives (the stamp, whole records, last-read pointers,",
                "scan records, list indexes, password hashes); nothing is",
                "written. Exit status 0 when all holds, 2 when a file does not.",
                "--verify DIR, after a run with --backup DIR: convert again in",
                "memory each original it kept and compare it with the installed",
                "file record by record (password hashes against their texts,",
                "scan dates from the clock against the run's time); nothing is",
                "written. Exit status 0 every file holds, 2 one does not."}},
      {.names = {"--quiet"},
       .after = "",
       .anyCase = false,
       .anywhere = true,
       .take = [](Arguments& a) { a.quiet = true; },
       .help = {"(may stand anywhere) with a run, PASSWORD, --backup, --restore",
                "or --verify: no standard output for exit status 0; for any",
                "other status all of it, at the end"}},
      {.names = {"--help", "-h"},
       .after = "",
       .anyCase = false,
       .take = [](Arguments& a) { a.mode = Mode::Help; },
       .help = {"show this text and exit"}},
      {.names = {"--version"},
       .after = "",
       .anyCase = false,
       .take = [](Arguments& a) { a.mode = Mode::Version; },
       .help = {"show the version, the revisions it converts and writes, the",
                "source commit it was built from and its SHA-512 engine, and exit"}},
      {.names = {"--backup"},
       .after = "",
       .anyCase = false,
       .anywhere = true,
       .value = "DIR",
       .into = &Arguments::backup,
       .help = {"run, and keep every file it replaces in the new directory",
                "DIR (no copying where DIR is on the same file system)"}},
      {.names = {"--restore"},
       .after = "",
       .anyCase = false,
       .anywhere = true,
       .value = "DIR",
       .into = &Arguments::restore,
       .help = {"put back what the run with --backup DIR changed; refused",
                "when a file changed since (did the BBS run again?)"}},
  };
  return rows;
}

// Finds the row for a word in one given position, or null. Both `after` and `anywhere` must match,
// so --quiet is not found by a lookup that leaves `anywhere` false, and --verbose is found only
// behind --check.
const ArgumentRow* FindArgument(const std::string& word, const std::string& after, bool anywhere = false) {
  for (const ArgumentRow& row : ArgumentTable()) {
    if (row.after != after || row.anywhere != anywhere) continue;
    for (const std::string& name : row.names) {
      // Only the typed word is put in upper case, so the names of an anyCase row must be upper
      // case themselves. "password" matches PASSWORD, while "--CHECK" does not match --check.
      if (row.anyCase ? UpperCaseString(word) == name : word == name) return &row;
    }
  }
  return nullptr;
}

// Looks the word up in the position of each row in turn, so it tells whether the word is valid
// somewhere, not whether it is valid where it stands. --verbose counts as known although it cannot
// come first.
bool KnownAnywhere(const std::string& word) {
  for (const ArgumentRow& row : ArgumentTable()) {
    if (FindArgument(word, row.after, row.anywhere) != nullptr) return true;
  }
  return false;
}

// Why `word` is refused where it stands (`after` is the first argument it
// follows, empty for the first argument itself).
std::string RefusalOf(const std::string& word, const std::string& after) {
  // The order of the tests picks the message. "-x" is an unknown option wherever it stands;
  // "--check" behind PASSWORD is known, so it "cannot follow" it; "--verbose" as the first word
  // "cannot be the first argument". Only an unknown first word without a dash reaches the end.
  if (word.starts_with("-") && !KnownAnywhere(word)) return "unknown option " + Printable(word);
  if (!after.empty()) return Printable(word) + " cannot follow " + Printable(after);
  if (KnownAnywhere(word)) return Printable(word) + " cannot be the first argument";
  std::string text = "unknown argument " + Printable(word);
  // A slash is enough for the hint, even when no such path exists; a plain name gets it only if it
  // is a directory.
  if (word.find('/') != std::string::npos || IsDirectory(word)) {
    text += "; korvel-upgrade takes no directory: run it in the root directory of the BBS "
            "(cd " + Printable(word) + " && korvel-upgrade)";
  }
  return text;
}

}  // namespace

// The words of the command line other than --backup DIR and --restore DIR.
Arguments ParseWords(const std::vector<std::string>& args) {
  Arguments a;
  // No words at all is not an error: the defaults of Arguments stand and `refused` stays empty.
  if (args.empty()) return a;
  const ArgumentRow* first = FindArgument(args[0], "");
  if (first == nullptr) {
    a.refused = RefusalOf(args[0], "");
    return a;
  }
  first->take(a);
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Each later word is matched against the first word, not the one before it, so --verbose and
    // PASSWORD may follow --check in either order. The row's first name is used because the typed
    // form may be an alias or in another letter case: behind "-h" the lookup goes by "--help".
    const ArgumentRow* row = FindArgument(args[i], first->names.front());
    if (row == nullptr) {
      a.refused = RefusalOf(args[i], args[0]);
      // What the earlier words set stays in the result, so a caller has to look at `refused`
      // before using the other fields.
      return a;
    }
    row->take(a);
  }
  return a;
}

// Works in two passes: the loop sorts the given words, and ParseWords then reads those left in
// `args` in their original order. `refused` holds the first problem the loop met and does not stop
// it, so the remaining words are still sorted.
Arguments ParseArguments(const std::vector<std::string>& given) {
  // --backup DIR and --restore DIR may stand anywhere; each needs its DIR,
  // once, and they do not go together. The other words are taken as without
  // them.
  std::vector<std::string> args;
  std::string refused;
  std::string verifyDir;
  Arguments anywhere;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const std::string& arg = given[i];
    // --verify DIR: the word behind a first --verify that is no option and
    // no word the table knows is its DIR.
    if (arg == "--verify" && args.empty() && i + 1 < given.size() && !given[i + 1].empty() &&
        !given[i + 1].starts_with("-") && !KnownAnywhere(given[i + 1])) {
      // The option itself goes on to ParseWords, which sets the mode; its directory is kept apart
      // because ParseWords would refuse it as a word that cannot follow --verify. As --quiet never
      // enters `args`, "--quiet --verify DIR" works too. In "--verify PASSWORD" the second word is
      // known to the table, so it is not taken as a directory and is refused later.
      args.push_back(arg);
      verifyDir = given[++i];
      continue;
    }
    // Finds only the options that may stand anywhere; every other word, known or not, is left for
    // ParseWords to judge.
    const ArgumentRow* row = FindArgument(arg, "", true);
    if (row == nullptr) {
      args.push_back(arg);
      continue;
    }
    if (row->value == nullptr) {
      row->take(anywhere);
      continue;
    }
    std::string& dir = anywhere.*(row->into);
    // The next word is not consumed here, so in "--backup --quiet" the missing directory is noted
    // and --quiet still takes effect on its own turn. A directory whose name begins with a dash
    // has to be given as "./-name".
    if (i + 1 >= given.size() || given[i + 1].empty() || given[i + 1].starts_with("-")) {
      if (refused.empty()) refused = arg + " needs a directory (" + arg + " " + row->value + ")";
      continue;
    }
    // The second directory overwrites the first, but the refusal is already noted. An empty string
    // means not given, which holds because an empty value was turned away above.
    if (!dir.empty() && refused.empty()) refused = arg + " is given twice";
    dir = given[++i];
  }
  // ParseWords starts from a fresh Arguments, so what the loop gathered in `anywhere` has to be
  // copied over after this call.
  Arguments a = ParseWords(args);
  const std::string& backup = a.backup = anywhere.backup;
  const std::string& restore = a.restore = anywhere.restore;
  a.verifyDir = verifyDir;
  a.quiet = anywhere.quiet;
  // A refusal from ParseWords takes precedence over one from the loop. Each check below runs only
  // while nothing is refused, so the user sees one reason, the first in this order.
  if (a.refused.empty()) a.refused = refused;
  if (a.refused.empty() && !backup.empty() && !restore.empty()) a.refused = "--backup and --restore do not go together";
  if (a.refused.empty() && !restore.empty() && a.password) a.refused = "PASSWORD does not go with --restore";
  if (a.refused.empty() && a.mode == Arguments::Mode::Verify && (!backup.empty() || !restore.empty())) {
    // Exactly one of the two directories is set here, since the pair was refused above; testing
    // `backup` alone is enough to name the right option.
    a.refused = std::string(backup.empty() ? "--restore" : "--backup") + " does not go with --verify";
  }
  if (a.refused.empty() && a.quiet && a.mode != Arguments::Mode::Upgrade && a.mode != Arguments::Mode::Verify) {
    a.refused = std::string("--quiet does not go with ") + (a.mode == Arguments::Mode::Check  ? "--check"
                                                            : a.mode == Arguments::Mode::Help ? "--help"
                                                                                              : "--version");
  }
  return a;
}

// The synopsis and the option list come from the table. The first usage line reads "[--quiet]
// [PASSWORD | --check [--verbose] [PASSWORD] | --verify | --help | --version]", in table order, so
// moving a row changes the text. The other usage lines are written out by hand.
std::vector<std::string> UsageLines() {
  std::string synopsis;
  std::string anywhere;
  for (const ArgumentRow& row : ArgumentTable()) {
    if (row.anywhere && row.value == nullptr) anywhere += "[" + row.names.front() + "] ";
    if (!row.after.empty() || row.anywhere) continue;
    synopsis += (synopsis.empty() ? "" : " | ") + row.names.front();
    for (const ArgumentRow& follower : ArgumentTable()) {
      // Followers are shown inside the alternative of the word they follow, each in its own
      // brackets because it is optional.
      if (follower.after == row.names.front()) synopsis += " [" + follower.names.front() + "]";
    }
  }
  std::vector<std::string> lines = {
      kProductName,
      "",
      "Usage: korvel-upgrade " + anywhere + "[" + synopsis + "]",
      "       korvel-upgrade " + anywhere + "[--check] [PASSWORD] --backup DIR",
      "       korvel-upgrade " + anywhere + "[--check] --restore DIR",
      "       korvel-upgrade " + anywhere + "--verify DIR",
      "",
      "Run it from the root directory of the BBS, where korvel.dat lies, after",
      "installing new program files. It converts the data files from the installed",
      "revision up to " + std::string(LatestRevision) + ".",
      "",
      "  (no argument)  convert the data files from the installed revision",
  };
  // Must agree with the hand-written "(no argument)" line above, whose text also starts after 17
  // characters.
  constexpr std::size_t kHelpColumn = 17;
  for (const ArgumentRow& row : ArgumentTable()) {
    std::string label = "  ";
    for (std::size_t i = 0; i < row.names.size(); ++i) label += (i == 0 ? "" : ", ") + row.names[i];
    if (row.value != nullptr) label += std::string(" ") + row.value;
    for (std::size_t i = 0; i < row.help.size(); ++i) {
      std::string line = i == 0 ? label : std::string();
      // Pads the label to the help column: "  --check" is 9 characters long and gets 8 spaces. A
      // label of 16 or more gets a single space, so a longer one pushes its text to the right
      // instead of running into it. Continuation lines start empty and get all 17 spaces.
      line += std::string(line.size() + 1 < kHelpColumn ? kHelpColumn - line.size() : 1, ' ');
      lines.push_back(line + row.help[i]);
    }
  }
  // This part is fixed text, not read from the table: a new option that may stand anywhere or
  // follow another, or a changed exit status, has to be worked in here by hand.
  for (const char* line : {
           "",
           "Besides --backup DIR, --restore DIR and --quiet, which may stand anywhere,",
           "the first argument is PASSWORD or one of these options, and only --verbose",
           "and PASSWORD may follow --check. Any other argument (a word, a path, anything",
           "behind an option) is refused before anything is read (exit status 1).",
           "",
           "Exit status: 0 the run succeeded or there was nothing to do; the last lines",
           "               say \"Complete!\" (--check: a run would go through;",
           "               --verify: every check holds);",
           "             1 refused at the start: a wrong argument; korvel.dat cannot be",
           "               opened or read, or is too short or too large; a data or message",
           "               base directory is missing; another run holds the installation;",
           "               the installation is a copy, or a base lies in another one; a",
           "               root run would act on a name another account can change; the",
           "               backup directory or the restore is refused. Nothing was",
           "               converted or written;",
           "             2 the upgrade is not complete: a conversion, a file replacement or",
           "               a stamp write failed, the run stopped or was interrupted, or the",
           "               data revision is not one this updater converts; the last lines",
           "               say \"NOT complete\" and the error lines name the cause; or a",
           "               restore stopped midway (run it again) (--check: a run would not",
           "               go through; --verify: a check does not hold, or the stamp is",
           "               not the latest revision).",
           "",
           "Error lines name the file in upper case on standard output; its full path and",
           "the system's reason follow on standard error. A run after mending the cause",
           "resumes the upgrade where it stopped.",
           "",
           "Back up the whole installation before a run. See korvel-upgrade(1).",
       }) {
    lines.emplace_back(line);
  }
  return lines;
}

}  // namespace korvel
