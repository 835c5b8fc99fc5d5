/*
 * Fills closed standard descriptors and keeps one process-wide note of the last stop signal, which
 * the handler writes and the run polls.
 */
#include "convert/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace korvel {
namespace {

// The number of the signal that interrupted the run; 0 when none did.
volatile std::sig_atomic_t gInterrupted = 0;

// A store to a volatile sig_atomic_t is allowed in a handler; a second signal replaces the number
// of the first.
extern "C" void NoteInterrupt(int signal) { gInterrupted = signal; }

}  // namespace

bool OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is the one just found closed.
    int opened;
    do {
      opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
    } while (opened < 0 && errno == EINTR);
    // A negative result is a failed open; any other wrong number is closed again so that it does
    // not leak.
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return false;
    }
  }
  return true;
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = NoteInterrupt;
  sigemptyset(&action.sa_mask);
  // sa_flags stays zero, without SA_RESTART, so a blocking call that one of these signals breaks
  // into can fail with EINTR.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) (void)::sigaction(signal, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
}

bool Interrupted() { return gInterrupted != 0; }

std::string InterruptName() {
  switch (gInterrupted) {
    case 0: return {};
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(static_cast<int>(gInterrupted));
  }
}

void SetInterrupted(bool interrupted) { gInterrupted = interrupted ? SIGINT : 0; }

}  // namespace korvel
