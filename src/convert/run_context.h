// What a run hands down to its stages and their conversions: the run's
// journal, the configuration prefix it read, and its own account of failures
// and of a conversion that ends the run. The driver makes one for the run; a
// conversion called on its own (as the tests call them) gets one without a
// journal. Every file name a conversion forms starts from the prefix held
// here.
#pragma once

#include <string>
#include <string_view>

#include "convert/causes.h"
#include "convert/config_prefix.h"
#include "support/journal.h"

namespace korvel {

class BaseLists;

class RunContext {
 public:
  // A run without a journal on the installation `prefix` describes:
  // replacements are plain moves and no file counts as already converted.
  explicit RunContext(ConfigPrefix& prefix) : prefix_(&prefix), journal_(&unjournaled_) {}
  RunContext(journal::Journal& journal, ConfigPrefix& prefix) : prefix_(&prefix), journal_(&journal) {}
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  [[nodiscard]] journal::Journal& Journal() const { return *journal_; }
  // What the run knows of the files it replaces: the made files, the noted
  // targets, the keeper of a backup and the fence, held by the run's journal.
  [[nodiscard]] Replacements& Files() const { return journal_->Files(); }

  // The configuration prefix the driver read at start-up, held for the run;
  // the stamp a stage writes goes into it too.
  [[nodiscard]] const ConfigPrefix& Prefix() const { return *prefix_; }
  [[nodiscard]] ConfigPrefix& Prefix() { return *prefix_; }
  [[nodiscard]] std::string DataPath() const { return Prefix().DataPath(); }
  [[nodiscard]] std::string RootPath() const { return Prefix().RootPath(); }

  // The base lists as the run read them at its start, which the conversions
  // that walk the bases take their names from; null for a conversion called
  // on its own, which reads them itself.
  [[nodiscard]] const BaseLists* Bases() const { return bases_; }
  void UseBases(const BaseLists* bases) { bases_ = bases; }

  // A failure the chain does not see in a conversion's result (a failed
  // replacement, a failed read or write in a conversion without a result).
  // It fails the stage it arose in and the run.
  void NoteFailure() { ++failures_; }
  // The same, reported first: the text ends the console line, and the cause
  // follows on standard error.
  void Fail(std::string_view text) {
    ReportProblem(text);
    NoteFailure();
  }
  void Fail(std::string_view text, const Cause& cause) {
    ReportProblem(text, cause);
    NoteFailure();
  }
  [[nodiscard]] bool Failed() const { return failures_ > 0; }

  // A point in the run, to tell the failures that arose after it (in one
  // stage, one conversion) from those before.
  struct Mark {
    int failures = 0;
  };
  [[nodiscard]] Mark Now() const { return {failures_}; }
  [[nodiscard]] bool FailedSince(Mark mark) const { return failures_ != mark.failures; }

  // A conversion that ends the run: no later conversion or stage is started.
  void RequestStop() { stopRequested_ = true; }
  [[nodiscard]] bool StopRequested() const { return stopRequested_; }

 private:
  ConfigPrefix* prefix_;
  journal::Journal unjournaled_;
  journal::Journal* journal_;
  const BaseLists* bases_ = nullptr;
  int failures_ = 0;
  bool stopRequested_ = false;
};

}  // namespace korvel
