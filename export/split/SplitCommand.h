#pragma once

#include "Options.h"

#include <QString>
#include <QStringList>

namespace mf::split {

// The documents the paths stand for: a folder is expanded into every file of its tree
// whose name ends in "." + one of `extensions` ("*" takes every file; names starting with
// "~" left out), chosen folder first, then breadth-first; anything else is taken as it
// is. Folders that cannot be listed are reported on standard error and counted in
// `failures`.
QStringList collectDocuments(const QStringList& paths, const QStringList& extensions,
                             int& failures);

// Runs the batch over `options` with a printing UI seam; the process's exit status.
int run(const Options& options);

} // namespace mf::split
