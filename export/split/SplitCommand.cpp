#include "SplitCommand.h"

#include "AddFolder.h"
#include "AppError.h"
#include "BatchRun.h"
#include "Ui.h"
#include "Yield.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace mf::split {

namespace {

extern "C" void onStopSignal(int signal) {
    requestStop(signal);
}

// A first SIGINT or SIGTERM stops the run at the next check, cleaning up; a second one ends
// the program at once.
void catchStopSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void print(FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// The progress line, redrawn in place on standard error when that is a terminal.
class ProgressLine {
public:
    ProgressLine() : enabled_(isatty(fileno(stderr)) != 0) {}
    // The value changes before the next document is opened; the line waits for the
    // next layer's text rather than show the previous layer beside the new value.
    void setValue(int value) { value_ = value; }
    void setText(const QString& text) {
        text_ = text;
        draw();
    }
    void clear() {
        if (shown_)
            print(stderr, QStringLiteral("\r\033[K"));
        shown_ = false;
    }

private:
    void draw() {
        if (!enabled_ || !text_.startsWith(QLatin1String("Saving ")))
            return clear();
        print(stderr, QStringLiteral("\r\033[K%1% %2").arg(value_, 3).arg(text_));
        shown_ = true;
    }
    bool enabled_;
    bool shown_ = false;
    int value_ = 0;
    QString text_;
};

// Message boxes become lines: "Done." on standard output, reports and warnings on
// standard error. Nothing is asked.
class PrintingUi : public NoDialogsUi {
public:
    explicit PrintingUi(ProgressLine& progress) : progress_(progress) { setUi(this); }
    ~PrintingUi() override { setUi(nullptr); }
    PrintingUi(const PrintingUi&) = delete;
    PrintingUi& operator=(const PrintingUi&) = delete;

    MsgAnswer messageBox(const QString& text, const QString&, MsgIcon icon,
                         MsgButtons buttons) override {
        progress_.clear();
        print(icon == MsgIcon::None ? stdout : stderr, withLineBreaks(text) + QLatin1Char('\n'));
        return buttons == MsgButtons::YesNo ? MsgAnswer::No : MsgAnswer::Ok;
    }

private:
    ProgressLine& progress_;
};

class CommandWindow : public RunWindow {
public:
    CommandWindow(const Options& options, QStringList documents, ProgressLine& progress)
        : options_(options), documents_(std::move(documents)), progress_(progress) {}

    int entryCount() const override { return int(documents_.size()); }
    QString entryText(int position) const override {
        if (position < 1 || position > documents_.size())
            throw AppError(35600, QStringLiteral("Index out of bounds"));
        return documents_[position - 1];
    }
    QString outputFolder() const override { return options_.output; }
    OutputFormat selectedFormat() const override { return options_.format; }
    void setProgressValue(int value) override { progress_.setValue(value); }
    void setProgressText(const QString& text) override { progress_.setText(text); }
    void setBusy(bool) override {}
    void yield() override { yieldToEvents(); }

private:
    const Options& options_;
    QStringList documents_;
    ProgressLine& progress_;
};

QString withFinalSlash(const QString& folder) {
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

} // namespace

Parsed parseArguments(const QStringList& arguments) {
    Options o;
    o.output = withFinalSlash(QDir::currentPath());
    bool optionsEnded = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        if (optionsEnded || !arg.startsWith(QLatin1String("--"))) {
            if (!optionsEnded && arg.startsWith(QLatin1Char('-')) && arg.size() > 1)
                return {std::nullopt, QStringLiteral("unknown option '%1'").arg(arg)};
            o.paths.append(arg);
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        QString name = arg;
        std::optional<QString> value;
        if (const qsizetype eq = arg.indexOf(QLatin1Char('=')); eq > 0) {
            name = arg.left(eq);
            value = arg.mid(eq + 1);
        }
        if (name == QLatin1String("--help") || name == QLatin1String("--version")) {
            if (value)
                return {std::nullopt, QStringLiteral("option '%1' takes no value").arg(name)};
            (name == QLatin1String("--help") ? o.help : o.version) = true;
            continue;
        }
        if (name != QLatin1String("--format") && name != QLatin1String("--output") &&
            name != QLatin1String("--extension"))
            return {std::nullopt, QStringLiteral("unknown option '%1'").arg(name)};
        if (!value) {
            if (++i >= arguments.size())
                return {std::nullopt, QStringLiteral("option '%1' needs a value").arg(name)};
            value = arguments[i];
        }
        if (name == QLatin1String("--format")) {
            const QString f = value->toLower();
            if (f == QLatin1String("psd"))
                o.format = OutputFormat::Psd;
            else if (f == QLatin1String("jpg"))
                o.format = OutputFormat::Jpg;
            else if (f == QLatin1String("bmp"))
                o.format = OutputFormat::Bmp;
            else
                return {std::nullopt,
                        QStringLiteral("unknown format '%1' (psd, jpg or bmp)").arg(*value)};
        } else if (name == QLatin1String("--output")) {
            if (value->isEmpty())
                return {std::nullopt, QStringLiteral("option '--output' needs a folder")};
            o.output = withFinalSlash(*value);
        } else {
            if (value->isEmpty())
                return {std::nullopt, QStringLiteral("option '--extension' needs a value")};
            o.extension = *value;
        }
    }
    if (!o.help && !o.version && o.paths.isEmpty())
        return {std::nullopt, QStringLiteral("no PATH given")};
    return {o, {}};
}

QString helpText() {
    return QStringLiteral(
        "Usage: marrowfield-split [--format psd|jpg|bmp] [--output DIR] [--extension EXT] "
        "PATH...\n"
        "\n"
        "Saves every layer of each layered PSD/PSB document as a file of its own, named\n"
        "after the document, its groups, the layer's position and the layer's name.\n"
        "\n"
        "  --format psd|jpg|bmp  output format (default psd)\n"
        "  --output DIR          folder for the layer files (default: the current folder)\n"
        "  --extension EXT       extension of the documents taken from a folder PATH\n"
        "                        (default psd; \"*\" takes every file)\n"
        "  --help                show this help and exit\n"
        "  --version             show the version and exit\n"
        "\n"
        "A PATH that is a folder stands for every file in it and in its sub-folders\n"
        "whose name ends in .EXT (without regard to case), except names starting with\n"
        "\"~\"; hidden folders are not entered. Any other PATH is taken as a document.\n"
        "\n"
        "Exit status: 0 when every step succeeded, 1 when a step failed or no document\n"
        "was found, 2 for a usage error.\n");
}

QStringList collectDocuments(const QStringList& paths, const QString& extension, int& failures) {
    QStringList documents;
    const QString mask = QStringLiteral("*.") + extension;
    for (const QString& path : paths) {
        if (!QFileInfo(path).isDir()) {
            documents.append(path);
            continue;
        }
        try {
            QStringList folders{FolderEntry(path)};
            QStringList unusable; // names that cannot be added: each is a failure
            CollectSubFolders(folders, true, &unusable);
            for (const QString& folder : folders) {
                QStringList unusableFiles;
                for (const QString& name : ListFolderFiles(folder, mask, &unusableFiles))
                    if (!name.startsWith(QLatin1Char('~')))
                        documents.append(folder + name);
                for (const QString& name : unusableFiles)
                    if (!name.startsWith(QLatin1Char('~')))
                        unusable.append(folder + name);
            }
            for (const QString& name : unusable) {
                ++failures;
                print(stderr, unusableNameError(name).description() + QLatin1Char('\n'));
            }
        } catch (const AppError& e) {
            ++failures;
            print(stderr, QStringLiteral("%1: %2\n").arg(path, e.description()));
        }
    }
    return documents;
}

int run(const Options& options) {
    catchStopSignals();
    ProgressLine progress;
    const PrintingUi printing(progress);
    int failures = 0;
    try {
        CommandWindow window(options, collectDocuments(options.paths, options.extension, failures),
                             progress);
        const RunOutcome outcome = runBatch(window);
        progress.clear();
        const bool none = window.entryCount() == 0;
        return failures + outcome.failures > 0 || none ? 1 : 0;
    } catch (const ProgramClosing&) {
        progress.clear();
        const int signal = stopSignal();
        print(stderr, signal == SIGTERM ? QStringLiteral("Terminated.\n")
                                        : QStringLiteral("Interrupted.\n"));
        return 128 + (signal ? signal : SIGINT);
    }
}

} // namespace mf::split
