#pragma once

class QWidget;

namespace mf {

// A stop signal (see catchStopSignals), also one that came before, closes `window`, as a
// close request does: every event loop ends, also one waiting idle or in a dialog.
void closeOnStopSignal(QWidget& window);

// 128 + the signal's number once stopped by one, as for any program a signal ended;
// otherwise `status`.
int exitStatus(int status);

} // namespace mf
