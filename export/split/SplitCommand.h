#pragma once

#include "RunWindow.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace mf::split {

// The processors this process may run on.
int defaultJobs();

struct Options {
    OutputFormat format = OutputFormat::Psd;
    QString output; // with a final "/"; the current folder by default
    QString extension = QStringLiteral("psd");
    QStringList paths;
    int jobs = defaultJobs(); // layers written at once
    bool help = false;
    bool version = false;
};

// Parses the arguments after the program name; a usage error gives its message.
struct Parsed {
    std::optional<Options> options;
    QString error;
};
Parsed parseArguments(const QStringList& arguments);

QString helpText();

// The documents the paths stand for: a folder is expanded into every file of its
// tree matching "*." + extension (names starting with "~" left out), chosen folder
// first, then breadth-first; anything else is taken as it is. Folders that cannot be
// listed are reported on standard error and counted in `failures`.
QStringList collectDocuments(const QStringList& paths, const QString& extension, int& failures);

// Runs the batch over `options` with a printing UI seam; the process's exit status.
int run(const Options& options);

} // namespace mf::split
