#include "interrupt.h"

#include <signal.h>

#include <string>

namespace presence {
namespace {

constexpr int kInterruptingSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_signal = 0;

extern "C" void on_interrupt(int signal_number) {
  if (g_signal == 0) g_signal = signal_number;
}

int signal_or_sigint() {
  const int arrived = interrupt_signal();
  return arrived != 0 ? arrived : SIGINT;
}

std::string signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "signal " + std::to_string(signal_number);
}

}  // namespace

Interrupted::Interrupted() : Interrupted(signal_or_sigint()) {}

Interrupted::Interrupted(int signal_number)
    : std::runtime_error("interrupted (" + signal_name(signal_number) + ")"), signal_(signal_number) {}

void install_interrupt_handler() {
  // A host may spawn us with these blocked in the mask it passes on (threaded
  // hosts often do); then no interrupt would ever arrive.
  sigset_t interrupting;
  sigemptyset(&interrupting);
  for (const int signal_number : kInterruptingSignals) sigaddset(&interrupting, signal_number);
  sigprocmask(SIG_UNBLOCK, &interrupting, nullptr);

  for (const int signal_number : kInterruptingSignals) {
    // SIGINT and SIGHUP left ignored stay ignored, as the shell's convention has it: a shell
    // ignores SIGINT for its background jobs, nohup ignores SIGHUP, and neither means "end".
    // SIGTERM is the request to end that every host can send, so it is always acted on, even
    // when a host's own start (a background job that ignores it) passed it on ignored.
    struct sigaction current {};
    if (signal_number != SIGTERM && sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      continue;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a sleep or read in progress returns at once
    sigaction(signal_number, &action, nullptr);
  }
}

bool interrupt_requested() { return g_signal != 0; }

int interrupt_signal() { return g_signal; }

void check_interrupt() {
  if (interrupt_requested()) throw Interrupted();
}

}  // namespace presence
