#pragma once

namespace mf {

// SIGINT and SIGTERM ask for a stop (requestStop): long work and yields then unwind at
// their next check, discarding what was being written. A second signal ends the program at
// once. Called first thing, so that no signal finds the default action still in place.
void catchStopSignals();

// Becomes readable once a stop signal came, also one before it was first asked for: an
// event loop that waits for input watches it, since the stop request alone would not wake
// it. -1 when the signals are not caught.
int stopSignalDescriptor();

} // namespace mf
