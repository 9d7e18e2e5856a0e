#include "SplitCommand.h"

#include "AddFolder.h"
#include "AppError.h"
#include "BatchRun.h"
#include "BitmapFile.h"
#include "Guard.h"
#include "PsdWriter.h"
#include "SaveAsJPG.h"
#include "Ui.h"
#include "Yield.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// What the run prints, in the order of the run's steps even where a layer's file is
// written later on another thread: each report has its place, taken when its step
// starts, and is printed once every report before it is.
class OrderedOutput {
public:
    explicit OrderedOutput(ProgressLine& progress) : progress_(progress) {}
    size_t reserve() {
        const std::lock_guard lock(mutex_);
        slots_.push_back({});
        return first_ + slots_.size() - 1;
    }
    void fill(size_t id, FILE* stream, const QString& text) {
        const std::lock_guard lock(mutex_);
        slots_[id - first_] = {true, stream, text};
    }
    void add(FILE* stream, const QString& text) {
        fill(reserve(), stream, text);
        flush();
    }
    // Prints the reports whose turn has come; on the main thread only.
    void flush() {
        const std::lock_guard lock(mutex_);
        for (; !slots_.empty() && slots_.front().done; ++first_) {
            const Slot slot = std::move(slots_.front());
            slots_.pop_front();
            if (slot.text.isEmpty())
                continue;
            progress_.clear();
            print(slot.stream, slot.text);
        }
    }

private:
    struct Slot {
        bool done = false;
        FILE* stream = nullptr;
        QString text;
    };
    ProgressLine& progress_;
    std::mutex mutex_;
    std::deque<Slot> slots_;
    size_t first_ = 0;
};

// Runs layer exports on `jobs` threads; with one job, at once on the calling thread.
// Whoever waits for room or for the end keeps printing reports in order and honours a
// stop request.
class Workers {
public:
    Workers(int jobs, OrderedOutput& output) : jobs_(jobs), output_(output) {
        for (int i = 0; jobs_ > 1 && i < jobs_; ++i)
            threads_.emplace_back([this] { work(); });
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() {
        {
            const std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }

    void submit(std::function<void()> task) {
        if (threads_.empty()) {
            task();
            output_.flush();
            return;
        }
        waitUntil([&] { return tasks_.size() < size_t(2 * jobs_); });
        {
            const std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }
    void drain() {
        waitUntil([&] { return tasks_.empty() && busy_ == 0; });
    }

private:
    template <class Ready> void waitUntil(Ready ready) {
        for (;;) {
            output_.flush();
            keepResponsive();
            std::unique_lock lock(mutex_);
            if (ready())
                return;
            done_.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    void work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return ending_ || !tasks_.empty(); });
                if (tasks_.empty())
                    return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
                ++busy_;
            }
            task();
            {
                const std::lock_guard lock(mutex_);
                --busy_;
            }
            done_.notify_all();
        }
    }

    const int jobs_;
    OrderedOutput& output_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<std::function<void()>> tasks_;
    int busy_ = 0;
    bool ending_ = false;
};

// Message boxes become lines: "Done." on standard output, reports and warnings on
// standard error. Nothing is asked.
class PrintingUi : public NoDialogsUi {
public:
    explicit PrintingUi(OrderedOutput& output) : output_(output) { setUi(this); }
    ~PrintingUi() override { setUi(nullptr); }
    PrintingUi(const PrintingUi&) = delete;
    PrintingUi& operator=(const PrintingUi&) = delete;

    MsgAnswer messageBox(const QString& text, const QString&, MsgIcon icon,
                         MsgButtons buttons) override {
        output_.add(icon == MsgIcon::None ? stdout : stderr,
                    withLineBreaks(text) + QLatin1Char('\n'));
        return buttons == MsgButtons::YesNo ? MsgAnswer::No : MsgAnswer::Ok;
    }

private:
    OrderedOutput& output_;
};

class CommandWindow : public RunWindow, public DirectExport {
public:
    CommandWindow(const Options& options, QStringList documents, ProgressLine& progress,
                  OrderedOutput& output)
        : options_(options), documents_(std::move(documents)), progress_(progress), output_(output),
          workers_(options.jobs, output) {}

    int entryCount() const override { return int(documents_.size()); }
    QString entryText(int position) const override {
        if (position < 1 || position > documents_.size())
            throw AppError(35600, QStringLiteral("Index out of bounds"));
        current_ = documents_[position - 1];
        return current_;
    }
    DirectExport* directExport() override { return this; }
    // Each layer's file is written on a worker, straight from the document's rows.
    void exportLayer(int step, const PixelSource& pixels, const QString& path, OutputFormat format,
                     const QString& layerName) override {
        const size_t slot = output_.reserve();
        const QString file = current_;
        workers_.submit([=, this] {
            QString report;
            try {
                writeLayer(pixels, path, format, layerName);
            } catch (const AppError& e) {
                report = e.description();
            } catch (const std::bad_alloc&) {
                report = QStringLiteral("Out of memory");
            } catch (const ProgramClosing&) {
                // the run is stopping: the main thread says so
            }
            if (!report.isEmpty()) {
                ++failures_;
                report = withLineBreaks(errorReportText(report, kRunLocation, step, file)) +
                         QLatin1Char('\n');
            }
            output_.fill(slot, stderr, report);
        });
    }
    // Waits for every file to be written; the failures among them.
    int finish() {
        workers_.drain();
        output_.flush();
        return failures_;
    }
    QString outputFolder() const override { return options_.output; }
    OutputFormat selectedFormat() const override { return options_.format; }
    void setProgressValue(int value) override { progress_.setValue(value); }
    void setProgressText(const QString& text) override { progress_.setText(text); }
    void setBusy(bool) override {}
    void yield() override { yieldToEvents(); }

private:
    static void writeLayer(const PixelSource& pixels, const QString& path, OutputFormat format,
                           const QString& layerName) {
        switch (format) {
        case OutputFormat::Bmp:
            saveBitmapRows(pixels, path);
            break;
        case OutputFormat::Jpg:
            saveJpegRows(pixels, path, 100);
            break;
        case OutputFormat::Psd: {
            psd::WriteNode layer;
            layer.name = layerName;
            layer.rows = pixels;
            psd::WriteOptions psdOptions;
            psdOptions.version = path.endsWith(QLatin1String(".psb"), Qt::CaseInsensitive) ? 2 : 1;
            psd::writeDocument(path, QSize(pixels.width, pixels.height), {layer}, psdOptions);
            break;
        }
        case OutputFormat::None:
            break;
        }
    }

    const Options& options_;
    QStringList documents_;
    ProgressLine& progress_;
    OrderedOutput& output_;
    mutable QString current_;
    std::atomic<int> failures_{0};
    Workers workers_; // last: its threads end before what they use
};

QString withFinalSlash(const QString& folder) {
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

} // namespace

int defaultJobs() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1, QThread::idealThreadCount());
}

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
            name != QLatin1String("--extension") && name != QLatin1String("--jobs"))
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
        } else if (name == QLatin1String("--jobs")) {
            bool ok = false;
            o.jobs = value->toInt(&ok);
            if (!ok || o.jobs < 1 || o.jobs > 1024)
                return {std::nullopt,
                        QStringLiteral("option '--jobs' needs a number from 1 to 1024")};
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
        "[--jobs N] PATH...\n"
        "\n"
        "Saves every layer of each layered PSD/PSB document as a file of its own, named\n"
        "after the document, its groups, the layer's position and the layer's name.\n"
        "\n"
        "  --format psd|jpg|bmp  output format (default psd)\n"
        "  --output DIR          folder for the layer files (default: the current folder)\n"
        "  --extension EXT       extension of the documents taken from a folder PATH\n"
        "                        (default psd; \"*\" takes every file)\n"
        "  --jobs N              write up to N layers at once (default: the number of\n"
        "                        processors available)\n"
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
    OrderedOutput output(progress);
    const PrintingUi printing(output);
    int failures = 0;
    try {
        CommandWindow window(options, collectDocuments(options.paths, options.extension, failures),
                             progress, output);
        const RunOutcome outcome = runBatch(window);
        failures += window.finish();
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
