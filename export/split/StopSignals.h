#pragma once

namespace mf::split {

// A first SIGINT or SIGTERM stops the run at the next check, cleaning up; a second one ends
// the program at once.
void catchStopSignals();

// After a stop: says "Interrupted." or "Terminated." on standard error; the exit status
// (128 + the signal).
int reportStopped();

} // namespace mf::split
