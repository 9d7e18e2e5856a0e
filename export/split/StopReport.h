#pragma once

namespace mf::split {

// After a stop: says "Interrupted." or "Terminated." on standard error; the exit status
// (128 + the signal).
int reportStopped();

} // namespace mf::split
