#include "SplitCommand.h"

#include "AppError.h"
#include "BatchRun.h"
#include "FolderListing.h"
#include "Guard.h"
#include "HeldFolder.h"
#include "LayerFiles.h"
#include "Manifest.h"
#include "OutputNames.h"
#include "PsdEngine.h"
#include "ReplacingFile.h"
#include "Terminal.h"
#include "Ui.h"
#include "Yield.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace mf::split {

namespace {

const QString kProgram = QStringLiteral("marrowfield-split");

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

// Runs layer exports on `jobs` threads; with one job, at once on the calling thread.
// Whoever waits for room or for the end calls `idle` (printing reports in order) and
// honours a stop request.
class Workers {
public:
    Workers(int jobs, std::function<void()> idle) : jobs_(jobs), idle_(std::move(idle)) {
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
            idle_();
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
            idle_();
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
    std::function<void()> idle_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<std::function<void()>> tasks_;
    int busy_ = 0;
    bool ending_ = false;
};

QString plural(qint64 n, const char* one, const char* many) {
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

template <class Facts, class Provider> std::optional<Facts> factsOf(const ObjectRef& object) {
    auto* provider = dynamic_cast<Provider*>(object.get());
    if (!provider)
        return std::nullopt;
    try {
        if constexpr (std::is_same_v<Facts, MemberFacts>)
            return provider->facts();
        else
            return provider->documentFacts();
    } catch (const AppError&) {
        return std::nullopt;
    }
}

// A report box's text as lines, escaped.
QString boxLines(const QString& text) {
    return escaped(withLineBreaks(text), true) + QLatin1Char('\n');
}

// The group path and name of a member, "/" between them.
QString pathOf(const MemberRecord& m) {
    return QStringList(m.groups + QStringList{m.name}).join(QLatin1Char('/'));
}

// One failure's line after its "marrowfield-split: DOCUMENT: GROUPS/LAYER: " prefix.
QString failureLine(const QString& prefix, const QString& description, int step) {
    return prefix + escaped(description) + QStringLiteral(" (step %1)\n").arg(step);
}

// The run of the command: the window the batch run drives, its direct way of writing
// layers, and the seam its messages go through. Messages become lines: "Done." on standard
// output, failures and warnings on standard error, each failure once, in the run's order.
class SplitRun : public NoDialogsUi, public RunWindow, public DirectExport {
public:
    SplitRun(const Options& options, QStringList documents, ProgressLine& progress,
             OrderedOutput& output)
        : options_(options), documents_(std::move(documents)), progress_(progress), output_(output),
          names_(options.portableNames), workers_(options.jobs, [this] { settle(); }) {
        setUi(this);
    }
    ~SplitRun() override { setUi(nullptr); }
    SplitRun(const SplitRun&) = delete;
    SplitRun& operator=(const SplitRun&) = delete;

    // Ui
    MsgAnswer messageBox(const QString& text, const QString&, MsgIcon icon,
                         MsgButtons buttons) override {
        output_.add(icon == MsgIcon::None ? stdout : stderr, boxLines(text));
        return buttons == MsgButtons::YesNo ? MsgAnswer::No : MsgAnswer::Ok;
    }
    void errorReport(const QString& text, const QString& description, int step) override {
        // A layer's steps lie between the member's lookup and its last save step.
        const bool layerStep = step > 136 && step < 176 && step != 140;
        const qsizetype member = layerStep ? currentMember_ : -1;
        if (member >= 0) {
            const std::lock_guard lock(recordsMutex_);
            record(member).outcome = Outcome::Failed;
        }
        if (!firstFailure(member) && !options_.verbose)
            return;
        output_.add(stderr, options_.verbose
                                ? boxLines(text)
                                : failureLine(failurePrefix(member), description, step));
    }

    // RunWindow
    int entryCount() const override { return int(documents_.size()); }
    QString entryText(int position) const override {
        if (position < 1 || position > documents_.size())
            throw err::IndexOutOfBounds.error();
        return documents_[position - 1];
    }
    QString outputFolder() const override { return options_.output; }
    OutputFormat selectedFormat() const override { return options_.format; }
    void setProgressValue(int) override { startDocument(); }
    void setProgressText(const QString&) override {}
    void setBusy(bool) override {}
    void yield() override { yieldToEvents(); }
    DirectExport* directExport() override { return this; }

    // DirectExport
    void documentOpened(const ObjectRef& document) override {
        Document& d = docs_.back();
        if (d.opened)
            return;
        d.opened = true;
        d.record.facts = factsOf<DocumentFacts, DocumentProvider>(document);
        if (options_.srgb)
            if (auto* provider = dynamic_cast<DocumentProvider*>(document.get()))
                provider->setConvertToSrgb(true);
        if (const auto& f = d.record.facts; f && f->profileIsNotSrgb && !options_.srgb)
            d.profile = f->iccProfile;
        if (options_.manifest)
            d.manifest = names_.claim(options_.output, baseName(d.record.path) + ".json");
    }
    bool visit(const MemberVisit& visit) override {
        endMember();
        Document& d = docs_.back();
        MemberRecord m;
        m.groups = visit.groups;
        m.position = visit.position;
        m.name = visit.name;
        m.facts = factsOf<MemberFacts, FactsProvider>(visit.member);
        const bool shown = !m.facts || m.facts->visible;
        // A member lies in a hidden group when any group around it is hidden.
        hiddenGroups_.resize(size_t(visit.groups.size()));
        const bool inHidden =
            std::find(hiddenGroups_.begin(), hiddenGroups_.end(), true) != hiddenGroups_.end();
        if (visit.group) {
            hiddenGroups_.push_back(!shown);
            m.outcome = Outcome::Group;
        } else if (options_.visibleOnly && (!shown || inHidden)) {
            m.outcome = Outcome::Hidden;
            ++passedOver_[Outcome::Hidden];
        }
        const std::lock_guard lock(recordsMutex_);
        d.record.members.push_back(std::move(m));
        currentMember_ = qsizetype(d.record.members.size()) - 1;
        if (visit.group)
            return true;
        progress_.layer(
            escaped(QStringLiteral("%1: %2").arg(d.record.path, pathOf(d.record.members.back()))));
        return d.record.members.back().outcome == Outcome::Pending;
    }
    // Each layer's file is written on a worker, straight from the document's rows.
    void exportLayer(int step, const PixelSource& pixels, const QString& path, OutputFormat format,
                     const QString& layerName) override {
        Document& d = docs_.back();
        const qsizetype member = currentMember_;
        const QString target = names_.claim(options_.output, path.mid(options_.output.size()));
        PixelSource source = pixels;
        if (options_.canvas) {
            const auto& f = d.record.facts;
            source = onCanvas(pixels, f ? int(f->width) : pixels.left + pixels.width,
                              f ? int(f->height) : pixels.top + pixels.height);
        }
        {
            const std::lock_guard lock(recordsMutex_);
            MemberRecord& m = record(member);
            m.outcome = Outcome::Written; // until the worker says otherwise
            m.file = target.mid(options_.output.size());
            m.placeX = source.left;
            m.placeY = source.top;
        }
        FileSettings settings{options_.pngLevel, options_.quality, d.profile, options_.maxPixels};
        const size_t slot = output_.reserve();
        Document* document = &d; // a deque's elements stay where they are as it grows
        ++d.pending;
        const QString prefix = failurePrefix(member);
        workers_.submit([=, this] {
            QString report;
            try {
                writeLayerFile(source, target, format, layerName, settings);
                ++written_;
            } catch (const AppError& e) {
                report = e.description();
            } catch (const std::bad_alloc&) {
                report = err::OutOfMemory.text();
            } catch (const ProgramClosing&) {
                // the run is stopping: the main thread says so
            }
            if (!report.isEmpty()) {
                ++failures_;
                ++reported_;
                {
                    const std::lock_guard lock(recordsMutex_);
                    document->record.members[size_t(member)].outcome = Outcome::Failed;
                }
                report = options_.verbose ? boxLines(errorReportText(report, kRunLocation, step,
                                                                     document->record.path))
                                          : failureLine(prefix, report, step);
            }
            output_.fill(slot, stderr, report);
            --document->pending;
        });
    }

    // Waits for every file to be written; the failures among them.
    int finish() {
        startDocument();
        workers_.drain();
        settle();
        return failures_;
    }
    QString summary(int otherFailures) const {
        QStringList passed;
        qint64 total = 0;
        for (const Outcome o : {Outcome::NoPixels, Outcome::OutsideCanvas, Outcome::Hidden})
            if (const qint64 n = passedOver_.count(o) ? passedOver_.at(o) : 0) {
                total += n;
                passed << QStringLiteral("%1 %2").arg(n).arg(o == Outcome::NoPixels
                                                                 ? QStringLiteral("with no pixels")
                                                                 : passedOverReason(o));
            }
        QString text = plural(written_, "file written", "files written");
        const qint64 failed = reported_ + otherFailures;
        if (total)
            text += QStringLiteral(", %1 passed over (%2)")
                        .arg(plural(total, "layer", "layers"), passed.join(QStringLiteral(", ")));
        text += QStringLiteral(", %1.\n").arg(plural(failed, "failure", "failures"));
        for (const auto& [wanted, got] : names_.renames())
            text += escaped(QStringLiteral("%1 saved as %2: the name was taken earlier in this "
                                           "run")
                                .arg(wanted, got)) +
                    QLatin1Char('\n');
        return text;
    }

private:
    struct Document {
        DocumentRecord record;
        bool opened = false;
        bool walked = false;
        QByteArray profile; // embedded in the outputs
        QString manifest;   // its path, when one is written
        std::atomic<int> pending{0};
    };

    MemberRecord& record(qsizetype member) { return docs_.back().record.members[size_t(member)]; }
    // "marrowfield-split: DOCUMENT: GROUPS/LAYER: ", as far as they are known.
    QString failurePrefix(qsizetype member) const {
        QString where;
        if (!docs_.empty())
            where = escaped(docs_.back().record.path) + QStringLiteral(": ");
        if (member >= 0) {
            where +=
                escaped(pathOf(docs_.back().record.members[size_t(member)])) + QStringLiteral(": ");
        }
        return kProgram + QStringLiteral(": ") + where;
    }
    // Whether this is the first failure of the member (or of the document, for -1): the
    // failures that follow from it say nothing new.
    bool firstFailure(qsizetype member) {
        const QString key = QStringLiteral("%1/%2").arg(docs_.size()).arg(member);
        if (reportedKeys_.contains(key))
            return false;
        reportedKeys_.insert(key);
        ++reported_;
        return true;
    }
    // A layer met but given to no writer and not failed had nothing to write.
    void endMember() {
        if (currentMember_ < 0)
            return;
        const std::lock_guard lock(recordsMutex_);
        MemberRecord& m = record(currentMember_);
        if (m.outcome == Outcome::Pending) {
            m.outcome =
                m.facts && m.facts->outsideCanvas ? Outcome::OutsideCanvas : Outcome::NoPixels;
            ++passedOver_[m.outcome];
        }
        currentMember_ = -1;
    }
    // The batch run moves on to its next document (or ends).
    void startDocument() {
        endMember();
        if (!docs_.empty())
            docs_.back().walked = true;
        hiddenGroups_.clear();
        if (qsizetype(docs_.size()) < documents_.size()) {
            docs_.emplace_back();
            docs_.back().record.path = documents_[qsizetype(docs_.size()) - 1];
            docs_.back().record.canvas = options_.canvas;
        }
    }
    // Prints what is due and writes the manifests of documents whose files are all done.
    void settle() {
        output_.flush();
        for (; manifestsDone_ < docs_.size(); ++manifestsDone_) {
            Document& d = docs_[manifestsDone_];
            if (!d.walked || d.pending > 0)
                return;
            if (d.manifest.isEmpty())
                continue;
            QByteArray json;
            {
                const std::lock_guard lock(recordsMutex_);
                json = manifestJson(d.record);
            }
            ReplacingFile file(d.manifest);
            if (!file.open() || file.device().write(json) != json.size() || !file.commit())
                output_.add(stderr, QStringLiteral("%1: %2: %3\n")
                                        .arg(kProgram, escaped(d.manifest), file.errorString()));
            else
                ++written_;
        }
    }

    const Options& options_;
    QStringList documents_;
    ProgressLine& progress_;
    OrderedOutput& output_;
    OutputNames names_;
    std::deque<Document> docs_; // one per document started, in run order
    size_t manifestsDone_ = 0;
    qsizetype currentMember_ = -1;
    std::vector<bool> hiddenGroups_; // of the groups around the current member
    std::mutex recordsMutex_;        // the records, which workers update
    QSet<QString> reportedKeys_;
    std::map<Outcome, qint64> passedOver_;
    std::atomic<qint64> reported_{0};
    std::atomic<qint64> written_{0};
    std::atomic<int> failures_{0};
    Workers workers_; // last: its threads end before what they use
};

QString withFinalSlash(const QString& folder) {
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

// Creates `folder` and its parents where missing: 0, or the errno of the failure.
int makeFolder(const QString& folder) {
    QString path;
    for (const QString& part : folder.split(QLatin1Char('/'))) {
        path += part + QLatin1Char('/');
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (::mkdir(QFile::encodeName(path).constData(), 0777) != 0 && errno != EEXIST)
            return errno;
    }
    return QFileInfo(folder).isDir() ? 0 : ENOTDIR;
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
    const auto fail = [](const QString& message) { return Parsed{std::nullopt, message}; };
    // Options that take a value, and the short names of the common ones.
    static const QStringList valued{"--format",    "--output",  "--extension", "--jobs",
                                    "--png-level", "--quality", "--max-pixels"};
    static const QHash<QString, QString> shortNames{
        {"-f", "--format"}, {"-o", "--output"}, {"-j", "--jobs"}, {"-h", "--help"}};
    static const QStringList flags{"--help",         "--version", "--verbose",  "--portable-names",
                                   "--visible-only", "--canvas",  "--manifest", "--srgb"};
    const auto number = [](const QString& text, int low, int high, int& out) {
        bool ok = false;
        out = text.toInt(&ok);
        return ok && out >= low && out <= high;
    };
    bool optionsEnded = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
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
        if (const qsizetype eq = arg.indexOf(QLatin1Char('=')); eq > 0 && arg.startsWith("--")) {
            name = arg.left(eq);
            value = arg.mid(eq + 1);
        }
        name = shortNames.value(name, name);
        if (flags.contains(name)) {
            if (value)
                return fail(QStringLiteral("option '%1' takes no value").arg(name));
            bool& flag = name == "--help"             ? o.help
                         : name == "--version"        ? o.version
                         : name == "--verbose"        ? o.verbose
                         : name == "--portable-names" ? o.portableNames
                         : name == "--visible-only"   ? o.visibleOnly
                         : name == "--canvas"         ? o.canvas
                         : name == "--manifest"       ? o.manifest
                                                      : o.srgb;
            flag = true;
            continue;
        }
        if (!valued.contains(name))
            return fail(QStringLiteral("unknown option '%1'").arg(escaped(name)));
        if (!value) {
            if (++i >= arguments.size())
                return fail(QStringLiteral("option '%1' needs a value").arg(name));
            value = arguments[i];
        }
        if (name == QLatin1String("--format")) {
            static const QHash<QString, OutputFormat> formats{{"psd", OutputFormat::Psd},
                                                              {"jpg", OutputFormat::Jpg},
                                                              {"bmp", OutputFormat::Bmp},
                                                              {"png", OutputFormat::Png},
                                                              {"webp", OutputFormat::Webp}};
            o.format = formats.value(value->toLower(), OutputFormat::None);
            if (o.format == OutputFormat::None)
                return fail(QStringLiteral("unknown format '%1' (psd, jpg, bmp, png or webp)")
                                .arg(escaped(*value)));
        } else if (name == QLatin1String("--jobs")) {
            if (!number(*value, 1, 1024, o.jobs))
                return fail(QStringLiteral("option '--jobs' needs a number from 1 to 1024"));
        } else if (name == QLatin1String("--png-level")) {
            if (!number(*value, 0, 9, o.pngLevel))
                return fail(QStringLiteral("option '--png-level' needs a number from 0 to 9"));
        } else if (name == QLatin1String("--quality")) {
            int q = 0;
            if (!number(*value, 1, 100, q))
                return fail(QStringLiteral("option '--quality' needs a number from 1 to 100"));
            o.quality = q;
        } else if (name == QLatin1String("--max-pixels")) {
            bool ok = false;
            o.maxPixels = value->toLongLong(&ok);
            if (!ok || o.maxPixels < 1)
                return fail(QStringLiteral("option '--max-pixels' needs a number from 1 up"));
        } else if (name == QLatin1String("--output")) {
            if (value->isEmpty())
                return fail(QStringLiteral("option '--output' needs a folder"));
            const QFileInfo info(*value);
            if (info.exists() && !info.isDir())
                return fail(QStringLiteral("'%1' is not a folder").arg(escaped(*value)));
            o.output = withFinalSlash(*value);
        } else {
            o.extensions.clear();
            for (const QString& e : value->split(QLatin1Char(','), Qt::SkipEmptyParts))
                o.extensions.append(e.startsWith(QLatin1Char('.')) ? e.mid(1) : e);
            if (o.extensions.isEmpty())
                return fail(QStringLiteral("option '--extension' needs a value"));
        }
    }
    if (!o.help && !o.version && o.paths.isEmpty())
        return fail(QStringLiteral("no PATH given"));
    return {o, {}};
}

QString helpText() {
    return QStringLiteral(
        "Usage: marrowfield-split [OPTION]... PATH...\n"
        "\n"
        "Saves every layer of each layered PSD/PSB document as a file of its own, named\n"
        "after the document, its groups, the layer's position and the layer's name.\n"
        "\n"
        "  -f, --format FORMAT   psd, jpg, bmp, png or webp (default psd)\n"
        "  -o, --output DIR      folder for the layer files, created when missing\n"
        "                        (default: the current folder)\n"
        "      --extension LIST  comma-separated extensions of the documents taken from\n"
        "                        a folder PATH (default psd,psb; \"*\" takes every file)\n"
        "  -j, --jobs N          write up to N layers at once (default: the number of\n"
        "                        processors available)\n"
        "      --png-level N     PNG compression level, 0 to 9 (default 2: fast)\n"
        "      --quality N       JPG quality (default 100), or lossy WebP of that quality\n"
        "                        (default: lossless WebP), 1 to 100\n"
        "      --max-pixels N    refuse to write a picture of more than N pixels\n"
        "                        (default 2147483648)\n"
        "      --visible-only    pass over hidden layers and every layer in a hidden group\n"
        "      --canvas          write every layer at the canvas's size, at its place,\n"
        "                        transparent around it (JPG: white)\n"
        "      --manifest        write DOCUMENT.json beside the files of each document:\n"
        "                        canvas, and each member's file, kind, visibility,\n"
        "                        opacity, blend mode and bounds\n"
        "      --srgb            convert RGB documents whose profile is not sRGB to sRGB\n"
        "                        instead of embedding their profile in JPG, PNG and WebP\n"
        "      --portable-names  replace in file names what Windows refuses (<>:\"\\|?*,\n"
        "                        trailing dots and blanks, device names) with \"_\"\n"
        "      --verbose         print the full error reports instead of one line each\n"
        "  -h, --help            show this help and exit\n"
        "      --version         show the version and exit\n"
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
        "was found, 2 for a usage error, 130 or 143 when stopped by SIGINT or SIGTERM.\n");
}

QStringList collectDocuments(const QStringList& paths, const QStringList& extensions,
                             int& failures) {
    QStringList documents;
    const bool any = extensions.contains(QStringLiteral("*"));
    const auto wanted = [&](const QString& name) {
        if (name.startsWith(QLatin1Char('~')))
            return false;
        return any || std::any_of(extensions.begin(), extensions.end(), [&](const QString& e) {
                   return name.endsWith(QLatin1Char('.') + e, Qt::CaseInsensitive);
               });
    };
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
                for (const QString& name :
                     ListFolderFiles(folder, QStringLiteral("*"), &unusableFiles))
                    if (wanted(name))
                        documents.append(folder + name);
                for (const QString& name : unusableFiles)
                    if (wanted(name))
                        unusable.append(folder + name);
            }
            for (const QString& name : unusable) {
                ++failures;
                print(stderr, unusableNameError(name).description() + QLatin1Char('\n'));
            }
        } catch (const AppError& e) {
            ++failures;
            print(stderr, QStringLiteral("%1: %2\n").arg(escaped(path), escaped(e.description())));
        }
    }
    return documents;
}

int run(const Options& options) {
    catchStopSignals();
    ProgressLine progress;
    OrderedOutput output(progress);
    int collectFailures = 0;
    // Every file of the run goes into this folder, even should its path lead elsewhere later.
    HeldFolder outputFolder;
    try {
        int error = makeFolder(options.output);
        if (!error)
            error = outputFolder.hold(options.output);
        if (error) {
            print(stderr, QStringLiteral("%1: cannot create the folder %2: %3\n")
                              .arg(kProgram, escaped(options.output), systemReason(error)));
            return 1;
        }
        const QStringList documents =
            collectDocuments(options.paths, options.extensions, collectFailures);
        if (progress.enabled())
            progress.setTotal(psd::countLayers(documents));
        SplitRun split(options, documents, progress, output);
        const RunOutcome outcome = runBatch(split);
        const int writeFailures = split.finish();
        progress.clear();
        if (!documents.isEmpty())
            print(stderr, split.summary(collectFailures));
        return collectFailures + writeFailures + outcome.failures > 0 || documents.isEmpty() ? 1
                                                                                             : 0;
    } catch (const ProgramClosing&) {
        progress.clear();
        const int signal = stopSignal();
        print(stderr, signal == SIGTERM ? QStringLiteral("Terminated.\n")
                                        : QStringLiteral("Interrupted.\n"));
        return 128 + (signal ? signal : SIGINT);
    }
}

} // namespace mf::split
