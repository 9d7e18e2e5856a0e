#pragma once

class QWidget;

namespace mf {

// SIGINT and SIGTERM end the program as closing the window does: work under way unwinds at
// its next check, discarding what it was writing, and every event loop ends. A second
// signal ends the program at once. Called first thing, so that no signal finds the
// default action still in place.
void catchStopSignals();

// A stop signal, also one that came before, closes `window`: this wakes an event loop that
// waits idle or in a dialog, which the stop request alone would not.
void closeOnStopSignal(QWidget& window);

// 128 + the signal's number once stopped by one, as for any program a signal ended;
// otherwise `status`.
int exitStatus(int status);

} // namespace mf
