/*
 * Turns the command line into an Options value, and turns the same option table into the --help
 * text and the roff option list of the manual page. Each row of kOptions holds a short and a long
 * name, an optional argument name, the help lines and an apply function. parseArguments finds a
 * row by name and takes its value from "--name=value" or from the next argument. The row's apply
 * function then checks the value and stores it into the Options being built. A setter returns an
 * empty string on success or a usage message, and parsing stops at the first message. helpText and
 * optionsRoff walk the same table in the same order, so the parser, the help and the manual list
 * the same options.
 */
#include "Options.h"

#include "Terminal.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <array>
#include <sched.h>

namespace mf::split {

namespace {

// Callers join paths as folder + name, so the slash is added only when it is missing: "out" and
// "out/" both give "out/".
QString withFinalSlash(const QString& folder) {
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

// Fails when toInt cannot read the text or when the value lies outside low..high, both ends
// included. out is written before the range check, so it holds the parsed number, or 0 when the
// text is unreadable, even when false is returned.
bool number(const QString& text, int low, int high, int& out) {
    bool ok = false;
    out = text.toInt(&ok);
    return ok && out >= low && out <= high;
}

// One instance exists per bool field, chosen by the pointer-to-member argument, and every switch
// row shares this body. The value is ignored because flag rows declare no argument, and the parser
// refuses "--flag=value".
template <bool Options::*flag> QString setFlag(Options& o, const QString&) {
    o.*flag = true;
    return {};
}

// formatNamed gives nullptr for an unknown name. In that case format is set to None and the
// message is returned.
QString setFormat(Options& o, const QString& value) {
    const FormatEntry* entry = formatNamed(value);
    o.format = entry ? entry->format : OutputFormat::None;
    if (!entry)
        return QStringLiteral("unknown format '%1' (psd, jpg, bmp, png or webp)")
            .arg(escaped(value));
    return {};
}

// A path that does not exist yet is accepted, because run creates it with makeFolder. Only an
// existing path that is not a folder is refused here.
QString setOutput(Options& o, const QString& value) {
    if (value.isEmpty())
        return QStringLiteral("option '--output' needs a folder");
    const QFileInfo info(value);
    if (info.exists() && !info.isDir())
        return QStringLiteral("'%1' is not a folder").arg(escaped(value));
    o.output = withFinalSlash(value);
    return {};
}

// Each call replaces the whole list, so a repeated --extension keeps only its last value. For
// example ".psd,,PNG" gives [psd, PNG]: empty items are skipped, one leading dot is dropped, and
// case is kept because collectDocuments compares without regard to case.
QString setExtensions(Options& o, const QString& value) {
    o.extensions.clear();
    for (const QString& e : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
        o.extensions.append(e.startsWith(QLatin1Char('.')) ? e.mid(1) : e);
    if (o.extensions.isEmpty())
        return QStringLiteral("option '--extension' needs a value");
    return {};
}

// number writes straight into o.jobs, which replaces the defaultJobs() value.
QString setJobs(Options& o, const QString& value) {
    if (!number(value, 1, 1024, o.jobs))
        return QStringLiteral("option '--jobs' needs a number from 1 to 1024");
    return {};
}

QString setPngLevel(Options& o, const QString& value) {
    if (!number(value, 0, 9, o.pngLevel))
        return QStringLiteral("option '--png-level' needs a number from 0 to 9");
    return {};
}

// The value is parsed into a local first, so quality stays unset unless a valid value arrives.
// Unset means the defaults the help describes.
QString setQuality(Options& o, const QString& value) {
    int q = 0;
    if (!number(value, 1, 100, q))
        return QStringLiteral("option '--quality' needs a number from 1 to 100");
    o.quality = q;
    return {};
}

// toLongLong reads a full qint64, so values beyond int, such as 2147483648, are accepted. Any
// value from 1 up passes.
QString setMaxPixels(Options& o, const QString& value) {
    bool ok = false;
    o.maxPixels = value.toLongLong(&ok);
    if (!ok || o.maxPixels < 1)
        return QStringLiteral("option '--max-pixels' needs a number from 1 up");
    return {};
}

// Depth 0 differs from an absent --merge. The optional stays empty without the option, while 0
// asks for the whole document as one picture.
QString setMerge(Options& o, const QString& value) {
    int depth = 0;
    if (!number(value, 0, 1000, depth))
        return QStringLiteral("option '--merge' needs a group depth from 0 up");
    o.merge = depth;
    return {};
}

// clang-format off
const std::array kOptions{
    OptionRow{'f', "format", "FORMAT", "psd, jpg, bmp, png or webp (default psd)", setFormat},
    OptionRow{'o', "output", "DIR",
              "folder for the layer files, created when missing\n"
              "(default: the current folder)", setOutput},
    OptionRow{0, "extension", "LIST",
              "comma-separated extensions of the documents taken from\n"
              "a folder PATH (default psd,psb; \"*\" takes every file)", setExtensions},
    OptionRow{'j', "jobs", "N",
              "write up to N layers at once (default: the number of\n"
              "processors available)", setJobs},
    OptionRow{0, "png-level", "N", "PNG compression level, 0 to 9 (default 2: fast)",
              setPngLevel},
    OptionRow{0, "quality", "N",
              "JPG quality (default 100), or lossy WebP of that quality\n"
              "(default: lossless WebP), 1 to 100", setQuality},
    OptionRow{0, "max-pixels", "N",
              "refuse to write a picture of more than N pixels\n"
              "(default 2147483648)", setMaxPixels},
    OptionRow{0, "merge", "DEPTH",
              "write each group at DEPTH (1: the top-level groups) as one\n"
              "picture, as the document shows it, instead of its layers;\n"
              "0 writes the whole document as DOCUMENT.EXT", setMerge},
    OptionRow{0, "render", nullptr,
              "write each layer as the document draws it by itself: its\n"
              "opacity, fill opacity and vector mask applied, cut to its\n"
              "clipping base", setFlag<&Options::render>},
    OptionRow{0, "visible-only", nullptr,
              "pass over hidden layers and every layer in a hidden group",
              setFlag<&Options::visibleOnly>},
    OptionRow{0, "canvas", nullptr,
              "write every layer at the canvas's size, at its place,\n"
              "transparent around it (JPG: white)", setFlag<&Options::canvas>},
    OptionRow{0, "manifest", nullptr,
              "write DOCUMENT.json beside the files of each document:\n"
              "canvas, and each member's file, kind, visibility,\n"
              "opacity, blend mode and bounds", setFlag<&Options::manifest>},
    OptionRow{0, "srgb", nullptr,
              "convert RGB documents whose profile is not sRGB to sRGB\n"
              "instead of embedding their profile in JPG, PNG and WebP", setFlag<&Options::srgb>},
    OptionRow{0, "portable-names", nullptr,
              "replace in file names what Windows refuses (<>:\"\\|?*,\n"
              "trailing dots and blanks, device names) with \"_\"",
              setFlag<&Options::portableNames>},
    OptionRow{0, "verbose", nullptr, "print the full error reports instead of one line each",
              setFlag<&Options::verbose>},
    OptionRow{'h', "help", nullptr, "show this help and exit", setFlag<&Options::help>},
    OptionRow{0, "version", nullptr, "show the version and exit", setFlag<&Options::version>},
};
// clang-format on

// The help around the options.
const char* const kHelpHead =
    "Usage: marrowfield-split [OPTION]... PATH...\n"
    "\n"
    "Saves every layer of each layered PSD/PSB document as a file of its own, named\n"
    "after the document, its groups, the layer's position and the layer's name.\n"
    "\n";
const char* const kHelpTail =
    "\n"
    "A PATH that is a folder stands for every file in it and in its sub-folders\n"
    "whose name ends in one of the extensions (without regard to case), except names\n"
    "starting with \"~\"; hidden folders are not entered. Any other PATH is taken as\n"
    "a document.\n"
    "\n"
    "A file written earlier in the same run is never replaced: a later layer of the\n"
    "same name is saved as \"NAME (2).EXT\". Files of earlier runs are replaced, each\n"
    "only by a complete new file.\n"
    "\n"
    "Exit status: 0 when every step succeeded, 1 when a step failed or no document\n"
    "was found, 2 for a usage error, 130 or 143 when stopped by SIGINT or SIGTERM.\n";

// The row that `name` ("--format" or "-f") names, or nullptr.
const OptionRow* findOption(const QString& name) {
    // Rows are tried in table order. A long name must match exactly, case included. A short name
    // matches only as a two-character "-x", so "-fj" is an unknown option.
    for (const OptionRow& row : kOptions) {
        if (name == QLatin1String("--") + QLatin1String(row.longName))
            return &row;
        if (row.shortName && name.size() == 2 && name[0] == QLatin1Char('-') &&
            name[1] == QLatin1Char(row.shortName))
            return &row;
    }
    return nullptr;
}

// The option's names as the help's left column shows them: "-f, --format FORMAT".
QString helpNames(const OptionRow& row) {
    // Options without a short name get four blanks, the same width as "-f, ", so all long names
    // line up in one column.
    QString names = row.shortName ? QStringLiteral("-%1, ").arg(QLatin1Char(row.shortName))
                                  : QStringLiteral("    ");
    names += QLatin1String("--") + QLatin1String(row.longName);
    if (row.argument)
        names += QLatin1Char(' ') + QLatin1String(row.argument);
    return names;
}

// `text` as roff prints it: backslashes and hyphens escaped, no line taken as a request.
QString roff(const QString& text) {
    QString out = text;
    // Backslashes are replaced before hyphens. The other order would turn the backslash added in
    // "\-" into "\e-".
    out.replace(QLatin1Char('\\'), QLatin1String("\\e")).replace(QLatin1Char('-'), "\\-");
    // roff reads a line starting with "." or "'" as a request. The zero-width "\&" in front makes
    // it plain text.
    if (out.startsWith(QLatin1Char('.')) || out.startsWith(QLatin1Char('\'')))
        out.prepend(QLatin1String("\\&"));
    return out;
}

} // namespace

// Counts the processors in this process's affinity mask (pid 0 means the caller), which can be
// fewer than the machine has. When that call fails, Qt's idealThreadCount is used instead. Both
// results are raised to at least 1.
int defaultJobs() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1, QThread::idealThreadCount());
}

// The span refers to the static array, so it stays valid for the whole program.
std::span<const OptionRow> optionTable() {
    return kOptions;
}

Parsed parseArguments(const QStringList& arguments) {
    Options o;
    // The default is set before the loop, so a later --output replaces it.
    o.output = withFinalSlash(QDir::currentPath());
    const auto fail = [](const QString& message) { return Parsed{std::nullopt, message}; };
    bool optionsEnded = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        // These are taken as paths: anything after "--", any word not starting with '-', and a
        // lone "-". So a file named "-x" is given as "-- -x".
        if (optionsEnded || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            o.paths.append(arg);
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        QString name = arg;
        std::optional<QString> value;
        // Only long options split at "=". For example "-o=dir" is looked up whole and fails as an
        // unknown option.
        if (const qsizetype eq = arg.indexOf(QLatin1Char('=')); eq > 0 && arg.startsWith("--")) {
            name = arg.left(eq);
            value = arg.mid(eq + 1);
        }
        const OptionRow* row = findOption(name);
        if (!row)
            return fail(QStringLiteral("unknown option '%1'").arg(escaped(name)));
        // From here on, messages name the option in its long form, even when "-f" was typed.
        name = QLatin1String("--") + QLatin1String(row->longName);
        if (!row->argument && value)
            return fail(QStringLiteral("option '%1' takes no value").arg(name));
        // The next argument is taken as the value even if it starts with '-', so "-o -x" makes
        // "-x" the output folder.
        if (row->argument && !value) {
            if (++i >= arguments.size())
                return fail(QStringLiteral("option '%1' needs a value").arg(name));
            value = arguments[i];
        }
        // Rows without an argument receive an empty string.
        if (const QString error = row->apply(o, value.value_or(QString())); !error.isEmpty())
            return fail(error);
    }
    // Only --help and --version may come without a PATH. Every failure returns no Options at all,
    // never a partly filled one.
    if (!o.help && !o.version && o.paths.isEmpty())
        return fail(QStringLiteral("no PATH given"));
    return {o, {}};
}

QString helpText() {
    constexpr int kColumn = 24; // where the options' descriptions start
    QString options;
    for (const OptionRow& row : kOptions) {
        QString names = QStringLiteral("  ") + helpNames(row);
        // kColumn is 24. A name whose width plus a two-blank gap exceeds 24 gets a line of its
        // own, and its description starts on the next line after 24 blanks. For example "  -f,
        // --format FORMAT" has 21 characters; 21 + 2 = 23 is not more than 24, so the name is
        // padded to 24 and the description follows on the same line.
        names = names.size() + 2 > kColumn ? names + QLatin1Char('\n') + QString(kColumn, ' ')
                                           : names.leftJustified(kColumn);
        // Every "\n" in a row's help is followed by kColumn blanks, so continuation lines align
        // under the first line.
        options += names +
                   QString::fromUtf8(row.help).replace(QLatin1Char('\n'),
                                                       QLatin1Char('\n') + QString(kColumn, ' ')) +
                   QLatin1Char('\n');
    }
    return QLatin1String(kHelpHead) + options + QLatin1String(kHelpTail);
}

QString optionsRoff() {
    QString page;
    for (const OptionRow& row : kOptions) {
        // ".TP" starts a tagged paragraph. The next line, the bold option names, is the tag; the
        // help lines after it form the indented body.
        page += QStringLiteral(".TP\n");
        if (row.shortName)
            page += QStringLiteral("\\fB\\-%1\\fR, ").arg(QLatin1Char(row.shortName));
        // The long name goes through roff so that its hyphens become "\-". The short name above is
        // written with "\-" directly.
        page += QStringLiteral("\\fB%1\\fR").arg(roff(QLatin1String("--") + row.longName));
        if (row.argument)
            page += QLatin1Char(' ') + QLatin1String(row.argument);
        page += QLatin1Char('\n');
        for (const QString& line : QString::fromUtf8(row.help).split(QLatin1Char('\n')))
            page += roff(line) + QLatin1Char('\n');
    }
    return page;
}

} // namespace mf::split
