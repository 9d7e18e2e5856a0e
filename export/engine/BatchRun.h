#pragma once

#include "RunWindow.h"

#include <QString>

namespace mf {

inline const QString kRunLocation = QStringLiteral("in Tessaly11/7/2013.Form1.PushButton7_Click ");

struct RunOutcome {
    bool started = false; // false: a run was already active, nothing was done
    int failures = 0;     // error report boxes shown
};

// The batch run of "Start Saving Layers": every document of the window's list is
// opened in the host, its layers are written one file each, and "Done." ends it.
// Steps that fail are reported and the run goes on. It yields (once per document
// and at every group), so it can be entered again from the window's events: such a
// second start is ignored. ProgramClosing raised by a yield passes through.
RunOutcome runBatch(RunWindow& window);

bool runActive();

// The document's file name without its last "." part: "two.parts.psd" gives
// "two.parts", a name without a dot gives "".
QString baseName(const QString& path);

} // namespace mf
