#pragma once

class QWidget;

namespace mf {

// SIGINT and SIGTERM end the program as closing `window` does: work under way unwinds at
// its next check, discarding what it was writing, and every event loop ends, also one
// waiting idle or in a dialog. A second signal ends the program at once.
void catchStopSignals(QWidget& window);

// 128 + the signal's number once stopped by one, as for any program a signal ended;
// otherwise `status`.
int exitStatus(int status);

} // namespace mf
