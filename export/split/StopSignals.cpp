/*
 * Installs a handler for SIGINT and SIGTERM that records the signal through requestStop, and after
 * a stop names the signal and returns its exit status.
 */
#include "StopSignals.h"

#include "Terminal.h"
#include "Yield.h"

#include <csignal>

namespace mf::split {

namespace {
extern "C" void onStopSignal(int signal) {
    requestStop(signal);
}
} // namespace

void catchStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    // SA_RESETHAND restores the default action once the handler has run, so a second signal ends
    // the program at once.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int reportStopped() {
    const int signal = stopSignal();
    print(stderr,
          signal == SIGTERM ? QStringLiteral("Terminated.\n") : QStringLiteral("Interrupted.\n"));
    return 128 + (signal ? signal : SIGINT);
}

} // namespace mf::split
