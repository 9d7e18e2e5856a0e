#pragma once

#include "LayerFiles.h"
#include "RunWindow.h"
#include "SavePng.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <span>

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
    std::optional<int> merge;             // the depth of the groups drawn as one picture
    bool verbose = false;                 // the full error report boxes instead of one line each
    bool portableNames = false;           // names that Windows file systems take too
    bool visibleOnly = false;
    bool render = false;   // each layer as the document draws it by itself
    bool canvas = false;   // every file the canvas's size
    bool manifest = false; // a JSON manifest per document
    bool srgb = false;     // RGB with another profile converted to sRGB, not embedded
    bool help = false;
    bool version = false;
};

// One option of the command line: what the parser accepts, what --help and the manual page
// say of it.
struct OptionRow {
    char shortName;       // 0 for none
    const char* longName; // without "--"
    const char* argument; // the value's name in the help; nullptr for an option without one
    const char* help;     // its lines as --help shows them, "\n" between them
    // Takes the value (empty for an option without one); a usage error's message, or empty.
    QString (*apply)(Options& options, const QString& value);
};

// Every option, in the order of the help.
std::span<const OptionRow> optionTable();

// Parses the arguments after the program name; a usage error gives its message.
struct Parsed {
    std::optional<Options> options;
    QString error;
};
Parsed parseArguments(const QStringList& arguments);

QString helpText();

// The manual page's list of options, in roff: a tagged paragraph for each.
QString optionsRoff();

} // namespace mf::split
