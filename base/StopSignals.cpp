#include "StopSignals.h"

#include "Yield.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace mf {

namespace {

// The handler may only set a flag and write.
int wakePipe[2] = {-1, -1};

extern "C" void onStopSignal(int signal) {
    const int saved = errno;
    requestStop(signal);
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakePipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void catchStopSignals() {
    // Without the pipe a stop is still asked for; only an idle loop then waits for its
    // next event to see it.
    if (wakePipe[0] < 0 && ::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        wakePipe[0] = wakePipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int stopSignalDescriptor() {
    return wakePipe[0];
}

} // namespace mf
