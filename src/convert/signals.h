// What the process meets before and around a run, outside any file of it:
// the signals that ask it to stop, and standard descriptors that came closed.
#pragma once

#include <string>

namespace korvel {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
// file the run opens later gets one of their numbers and has console text
// written into it. Called first thing; false when one cannot be opened.
[[nodiscard]] bool OpenClosedStandardDescriptors();

// Interrupts: SIGINT, SIGTERM and SIGHUP only note that the run is to stop,
// which the conversions look at between two buffers or batches of records and
// between two files; SIGPIPE is ignored, so output that cannot be written (a
// closed pager) is dropped and the run goes on. The note is the process's,
// not the run's: the handler sets it.
void InstallSignalHandlers();
[[nodiscard]] bool Interrupted();
// The name of the signal that interrupted the run ("SIGINT"), empty when none.
[[nodiscard]] std::string InterruptName();
// For tests: as if a signal (SIGINT) had arrived, or none.
void SetInterrupted(bool interrupted);

}  // namespace korvel
