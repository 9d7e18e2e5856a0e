#pragma once

#include "LayerFiles.h"
#include "RunWindow.h"
#include "SavePng.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace mf::split {

// The processors this process may run on.
int defaultJobs();

struct Options {
    OutputFormat format = OutputFormat::Psd;
    QString output; // with a final "/"; the current folder by default
    QStringList extensions{QStringLiteral("psd"), QStringLiteral("psb")};
    QStringList paths;
    int jobs = defaultJobs(); // layers written at once
    int pngLevel = kDefaultPngLevel;
    std::optional<int> quality;
    qint64 maxPixels = kDefaultMaxPixels; // the largest picture written
    bool verbose = false;                 // the full error report boxes instead of one line each
    bool portableNames = false;           // names that Windows file systems take too
    bool visibleOnly = false;
    bool canvas = false;   // every file the canvas's size
    bool manifest = false; // a JSON manifest per document
    bool srgb = false;     // RGB with another profile converted to sRGB, not embedded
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
