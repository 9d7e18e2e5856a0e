#pragma once

#include <QString>

namespace mf {

// The folder beside the program where Samples/, Splash/, x/o.cjs and HAND-M.CUR are
// looked for. Without an override it is the executable's folder; each test gives its own.
QString programFolder();
void setProgramFolder(const QString& folder); // empty restores the real one

} // namespace mf
