#pragma once

namespace mf {

// Lets the window process its pending events. Once the program is closing it raises
// ProgramClosing, so the handler that yielded does nothing more.
void yieldToEvents();

bool programClosing();
void beginClosing(); // the main window has closed
void resetClosingForTest();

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
}
