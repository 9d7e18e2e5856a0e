/*
 * Turns a stop signal into a window close by watching the signal's descriptor from the event loop,
 * and reports 128 plus the signal number as exit status once one arrived.
 */
#include "CloseOnStop.h"

#include "StopSignals.h"
#include "Yield.h"

#include <QSocketNotifier>
#include <QWidget>
#include <unistd.h>

namespace mf {

void closeOnStopSignal(QWidget& window) {
    const int fd = stopSignalDescriptor();
    if (fd < 0)
        return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, fd] {
        char bytes[16];
        // Reads until read returns zero or fails, so the bytes that woke the notifier are taken
        // before closing.
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
        window.close();
    });
}

int exitStatus(int status) {
    const int signal = stopSignal();
    // Example: a stop signal of 15 gives 143; zero keeps status.
    return signal ? 128 + signal : status;
}

} // namespace mf
