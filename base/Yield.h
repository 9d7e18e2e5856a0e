#pragma once

namespace mf {

// Lets the window process its pending events. Once the program is closing, or asked to
// stop, it raises ProgramClosing, so the handler that yielded does nothing more.
void yieldToEvents();

// Long work inside one step (decoding, encoding, writing, listing a folder) calls this
// often, as the host's modal loop did while a call was under way: at least every 40 ms it
// lets the window repaint and answer the window manager, holding back keyboard and mouse
// input for the next yield (or the end of the handler), and it raises ProgramClosing once
// the program is closing or asked to stop. Off the user-interface thread it only checks
// for a stop.
void keepResponsive();

// Posts the input held back during long work, in order; runs at every yield and when a
// handler ends.
void releaseHeldInput();

bool programClosing();
void beginClosing(); // the main window has closed
void resetClosingForTest();

// A stop asked for by a signal (SIGINT, SIGTERM); async-signal-safe. Long work and yields
// honour it as they honour closing.
void requestStop(int signal);
int stopSignal(); // 0 when none was asked for

// Entry point of every event handler that may yield: runs `handler`, and when the
// program closes inside it, ends the event loop with status 0.
template <class F> void runHandler(F&& handler);

} // namespace mf

#include "AppError.h"
#include <QCoreApplication>

template <class F> void mf::runHandler(F&& handler) {
    try {
        handler();
    } catch (const ProgramClosing&) {
        QCoreApplication::exit(0);
    }
    releaseHeldInput();
}
