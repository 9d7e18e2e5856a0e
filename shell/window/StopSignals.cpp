#include "StopSignals.h"

#include "Yield.h"

#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace mf {

namespace {

// The handler may only set a flag and write; the byte wakes an event loop that waits for
// input, which the flag alone would not.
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
    if (wakePipe[0] < 0 && ::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return; // without the pipe the signals keep their default: the program ends
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void closeOnStopSignal(QWidget& window) {
    if (wakePipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(wakePipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char bytes[16];
        while (::read(wakePipe[0], bytes, sizeof bytes) > 0) {
        }
        window.close();
    });
}

int exitStatus(int status) {
    const int signal = stopSignal();
    return signal ? 128 + signal : status;
}

} // namespace mf
