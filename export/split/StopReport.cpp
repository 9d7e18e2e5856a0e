/*
 * Turns the recorded stop signal into a message on standard error and an exit status.
 */
#include "StopReport.h"

#include "Terminal.h"
#include "Yield.h"

#include <csignal>

namespace mf::split {

int reportStopped() {
    const int signal = stopSignal();
    print(stderr,
          signal == SIGTERM ? QStringLiteral("Terminated.\n") : QStringLiteral("Interrupted.\n"));
    // With no signal recorded, SIGINT is assumed, so the status is 128 + 2 = 130.
    return 128 + (signal ? signal : SIGINT);
}

} // namespace mf::split
