// What an export promises about files, whatever the file system does: outputs are old or
// complete and new, nothing is written outside the output folder, nothing is left behind.
#include "RegularFile.h"
#include "TestEnv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using Files = QMap<QString, QByteArray>;

struct Run {
    int code = -1; // -1: ended by a signal
    QString err;
};

QProcess* startSplit(QProcess& p, const QStringList& args, rlim_t fileSizeLimit = RLIM_INFINITY) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    p.setProcessEnvironment(env);
    p.setChildProcessModifier([fileSizeLimit] {
        const rlimit limit{fileSizeLimit, fileSizeLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_DFL); // the program must protect itself
    });
    p.start(MF_RUNTIME_DIR "/marrowfield-split", args);
    return &p;
}

Run split(const QStringList& args, rlim_t fileSizeLimit = RLIM_INFINITY) {
    QProcess p;
    startSplit(p, args, fileSizeLimit);
    if (!p.waitForFinished(120000))
        return {};
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardError())};
}

QByteArray bytesOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Every entry of a folder, hidden ones included, with the bytes of each regular file.
Files contents(const QString& dir) {
    Files files;
    for (const QFileInfo& e : QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                      QDir::System | QDir::NoDotAndDotDot))
        files[e.fileName()] = e.isSymLink() ? "<link>"
                              : e.isDir()   ? "<folder>"
                                            : bytesOf(e.filePath());
    return files;
}

void put(const QString& dir, const Files& files) {
    for (auto it = files.begin(); it != files.end(); ++it) {
        QFile f(dir + '/' + it.key());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(it.value());
    }
}

QByteArray digest(const QString& path) {
    return QCryptographicHash::hash(bytesOf(path), QCryptographicHash::Sha256);
}

// Each file is the complete old one or the complete new one; nothing else is there.
void expectOldOrNew(const Files& now, const Files& old, const Files& fresh, bool leftoversAllowed) {
    for (auto it = now.begin(); it != now.end(); ++it) {
        if (leftoversAllowed && it.key().startsWith(".mf-"))
            continue;
        QVERIFY2(fresh.contains(it.key()), qPrintable("unexpected entry " + it.key()));
        QVERIFY2(it.value() == fresh[it.key()] || it.value() == old.value(it.key()),
                 qPrintable(it.key() + " is neither the old nor the new file"));
    }
}

// A readable comparison: the first entry that differs.
QString difference(const Files& actual, const Files& expected) {
    for (auto it = expected.begin(); it != expected.end(); ++it)
        if (actual.value(it.key(), "<missing>") != it.value())
            return it.key() + ": " +
                   QString::fromUtf8(actual.value(it.key(), "<missing>").left(12));
    for (auto it = actual.begin(); it != actual.end(); ++it)
        if (!expected.contains(it.key()))
            return "unexpected " + it.key();
    return {};
}

const QStringList kFormats{"psd", "jpg", "bmp"};

// Starts the command and stops it (SIGSTOP) once `files` of its outputs have landed in
// `out`, others perhaps in flight; false when it ended first.
bool stopAfter(QProcess& p, const QStringList& args, const QString& out, int files) {
    const mf::FileDescriptor watch(inotify_init1(IN_CLOEXEC));
    if (inotify_add_watch(watch.get(), QFile::encodeName(out).constData(), IN_MOVED_TO) < 0)
        return false;
    startSplit(p, args);
    alignas(inotify_event) char events[4096];
    for (int seen = 0; seen < files;) {
        pollfd ready{watch.get(), POLLIN, 0};
        const ssize_t n =
            poll(&ready, 1, 20000) == 1 ? read(watch.get(), events, sizeof events) : 0;
        if (n <= 0)
            return false;
        for (ssize_t at = 0; at < n; at += ssize_t(sizeof(inotify_event)) +
                                           reinterpret_cast<inotify_event*>(events + at)->len)
            ++seen;
    }
    const pid_t pid = pid_t(p.processId());
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0)
        return false;
    const QString stat = QString("/proc/%1/stat").arg(pid);
    for (int i = 0; i < 1000 && !bytesOf(stat).contains(") T "); ++i)
        QThread::msleep(1);
    return bytesOf(stat).contains(") T ");
}

} // namespace

class FileSafetyTest : public QObject {
    Q_OBJECT

    QString poster = MF_SOURCE_DIR "/samples/Poster.psd";
    QString work;
    QByteArray posterDigest;
    QMap<QString, Files> reference; // format -> what a clean run writes

    Files oldFilesFor(const QString& format) const {
        Files old;
        for (const QString& name : reference[format].keys())
            old[name] = "old " + name.toUtf8();
        return old;
    }

private slots:
    void initTestCase() {
        work = mf::test::freshDir("safety");
        posterDigest = digest(poster);
        for (const QString& format : kFormats) {
            const QString out = work + "/ref-" + format;
            QVERIFY(QDir().mkpath(out));
            QCOMPARE(split({"--format", format, "--output", out, poster}).code, 0);
            reference[format] = contents(out);
            QVERIFY(reference[format].size() > 5);
        }
    }
    void cleanupTestCase() { QCOMPARE(digest(poster), posterDigest); }

    // Outputs carry no trace of the run that wrote them: two runs give the same bytes.
    void outputsAreReproducible() {
        for (const QString& format : kFormats) {
            const QString out = mf::test::freshDir();
            QCOMPARE(split({"--format", format, "--output", out, poster}).code, 0);
            QCOMPARE(difference(contents(out), reference[format]), QString());
            for (const QByteArray& bytes : reference[format])
                QVERIFY(!bytes.contains(".mf-"));
        }
    }

    // A link under an output name is replaced as a name; a folder there fails that layer.
    void linksAndFoldersUnderOutputNames_data() {
        QTest::addColumn<QString>("format");
        for (const QString& f : kFormats)
            QTest::newRow(qPrintable(f)) << f;
    }
    void linksAndFoldersUnderOutputNames() {
        QFETCH(QString, format);
        const QString base = mf::test::freshDir();
        const QString outside = base + "/outside";
        QVERIFY(QDir().mkpath(outside + "/folder"));
        put(outside, {{"victim", "keep"}, {"folder/inner", "keep"}});
        QVERIFY(QDir().mkpath(base + "/out"));
        // The folder takes a top-level name: a failure inside a group ends that group's walk.
        QStringList names = reference[format].keys();
        const qsizetype topLevel = names.indexOf(QRegularExpression("Poster_\\d+_.*"));
        QVERIFY2(topLevel >= 0 && names.size() > 3, qPrintable(names.join(' ')));
        names.move(topLevel, 3);
        const QString out = base + "/out/";
        QVERIFY(QFile::link(outside + "/victim", out + names[0]));
        QVERIFY(QFile::link(outside + "/ghost", out + names[1])); // dangling
        QVERIFY(QFile::link("../outside/folder", out + names[2]));
        QVERIFY(QDir().mkpath(out + names[3] + "/sub"));
        QProcess p;
        p.setWorkingDirectory(base);
        startSplit(p, {"--format", format, "--output", "out", poster});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 1);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.contains(names[3]), qPrintable(err));

        QCOMPARE(contents(outside), (Files{{"victim", "keep"}, {"folder", "<folder>"}}));
        QCOMPARE(contents(outside + "/folder"), (Files{{"inner", "keep"}}));
        Files expected = reference[format];
        expected[names[3]] = "<folder>";
        QCOMPARE(difference(contents(out), expected), QString());
    }

    // A write that fails part-way, past a file-size limit or on a full disk, keeps the old
    // file, says why, and leaves no temporary file.
    void failedWritesKeepOldOutputs_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("fullDisk");
        QTest::addColumn<QString>("reason");
        for (const QString& f : kFormats) {
            QTest::newRow(qPrintable(f + ", size limit")) << f << false << "File too large";
            QTest::newRow(qPrintable(f + ", full disk")) << f << true << "No space left on device";
        }
    }
    void failedWritesKeepOldOutputs() {
        QFETCH(QString, format);
        QFETCH(bool, fullDisk);
        QFETCH(QString, reason);
        const QString out = mf::test::freshDir();
        struct Unmount {
            QString dir;
            ~Unmount() {
                if (!dir.isEmpty())
                    umount2(QFile::encodeName(dir).constData(), MNT_DETACH);
            }
        } unmount;
        if (fullDisk) {
            if (mount("tmpfs", QFile::encodeName(out).constData(), "tmpfs", 0, "size=64k") != 0)
                QSKIP("cannot mount a small tmpfs here (needs root in a mount namespace)");
            unmount.dir = out;
        }
        const Files old = oldFilesFor(format);
        put(out, old);
        const Run run = split({"--format", format, "--output", out, poster},
                              fullDisk ? RLIM_INFINITY : 16 * 1024);
        QCOMPARE(run.code, 1);
        QVERIFY2(run.err.contains(reason), qPrintable(run.err));
        const Files now = contents(out);
        expectOldOrNew(now, old, reference[format], false);
        QVERIFY2(now != reference[format], "no write failed");
    }

    // What killed runs left is cleared by the next run into the folder; what a live run
    // holds, and names that are not ours, stay.
    void leftoversOfKilledRunsAreCleared() {
        const QString out = mf::test::freshDir();
        QVERIFY(QDir().mkpath(out + "/.mf-00000000000000aa.d"));
        put(out, {{".mf-0123456789abcdef.part", "x"},
                  {".mf-00000000000000aa.d/Layer.bmp", "x"},
                  {".mf-00000000000000bb.bmp", "x"},
                  {".mf-00000000000000cc.part", "held"},
                  {".mf-notours", "mine"}});
        const int held = open(QFile::encodeName(out + "/.mf-00000000000000cc.part").constData(),
                              O_RDONLY | O_CLOEXEC);
        QVERIFY(held >= 0 && flock(held, LOCK_EX) == 0);
        QCOMPARE(split({"--format", "jpg", "--output", out, poster}).code, 0);
        close(held);
        Files expected = reference["jpg"];
        expected[".mf-00000000000000cc.part"] = "held";
        expected[".mf-notours"] = "mine";
        QCOMPARE(difference(contents(out), expected), QString());
    }

    // Killed at any moment, a run leaves each output old or new; the next run leaves only
    // outputs.
    void killedRunsLoseNothing() {
        const QString docs = mf::test::freshDir();
        const auto make = [&](const QString& dir, int w, int h) {
            QVERIFY(QDir().mkpath(dir));
            QCOMPARE(
                QProcess::execute(MF_RUNTIME_DIR "/make-large",
                                  {dir + "/big.psd", "3", QString::number(w), QString::number(h)}),
                0);
        };
        make(docs + "/v1", 500, 400);
        make(docs + "/v2", 1400, 1000);
        const QString doc = docs + "/v2/big.psd";
        const QByteArray docDigest = digest(doc);
        int kills = 0;
        for (const QString& format : kFormats) {
            const QString out = mf::test::freshDir();
            QCOMPARE(split({"--format", format, "--output", out, docs + "/v1/big.psd"}).code, 0);
            const Files old = contents(out);
            const QString fresh = mf::test::freshDir();
            QElapsedTimer timer;
            timer.start();
            QCOMPARE(split({"--format", format, "--output", fresh, doc}).code, 0);
            const int span = int(timer.elapsed()) + 1;
            const Files complete = contents(fresh);
            for (int i = 0; i < 17; ++i, ++kills) {
                QProcess p;
                startSplit(p, {"--format", format, "--output", out, doc});
                QVERIFY(p.waitForStarted());
                QThread::msleep(QRandomGenerator::global()->bounded(span));
                p.kill();
                p.waitForFinished();
                expectOldOrNew(contents(out), old, complete, true);
                if (QTest::currentTestFailed())
                    return;
                put(out, old); // the next kill starts again from the old files
            }
            QCOMPARE(split({"--format", format, "--output", out, doc}).code, 0);
            QCOMPARE(difference(contents(out), complete), QString());
        }
        QVERIFY(kills >= 50);
        QCOMPARE(digest(doc), docDigest);
    }

    // The output folder moved away and a link to another put in its place, after some
    // files and with others in flight: the run goes on in the folder it started with.
    void outputFolderSwappedMidRun_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("jobs");
        QTest::addColumn<int>("after");
        QTest::newRow("jpg, 1 job, after 1") << "jpg"
                                             << "1" << 1;
        QTest::newRow("psd, 3 jobs, after 2") << "psd"
                                              << "3" << 2;
        QTest::newRow("bmp, 3 jobs, after 4") << "bmp"
                                              << "3" << 4;
    }
    void outputFolderSwappedMidRun() {
        QFETCH(QString, format);
        QFETCH(QString, jobs);
        QFETCH(int, after);
        const QString root = mf::test::freshDir(), doc = root + "/big.psd";
        QCOMPARE(QProcess::execute(MF_RUNTIME_DIR "/make-large", {doc, "6", "1200", "900"}), 0);
        const QString out = root + "/out", moved = root + "/moved", other = root + "/other";
        QVERIFY(QDir().mkpath(out) && QDir().mkpath(other));
        const QStringList args{"--format", format, "--jobs", jobs, "--output", out, doc};
        QCOMPARE(split(args).code, 0);
        const Files complete = contents(out);
        QVERIFY(QDir(out).removeRecursively() && QDir().mkpath(out));

        QProcess p;
        QVERIFY(stopAfter(p, args, out, after));
        QVERIFY(QDir().rename(out, moved) && QFile::link(other, out));
        ::kill(pid_t(p.processId()), SIGCONT);
        QVERIFY(p.waitForFinished(60000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
        QCOMPARE(difference(contents(moved), complete), QString());
        QCOMPARE(contents(other), Files());
    }

    // A document rewritten in place or cut short between its layers fails the layers read
    // after that, each saying so, whatever its bytes now decode to.
    void documentChangedMidRun_data() {
        QTest::addColumn<bool>("cut");
        QTest::addColumn<QString>("jobs");
        QTest::newRow("rewritten, 1 job") << false << "1";
        QTest::newRow("rewritten, 3 jobs") << false << "3";
        QTest::newRow("cut short, 1 job") << true << "1";
        QTest::newRow("cut short, 3 jobs") << true << "3";
    }
    void documentChangedMidRun() {
        QFETCH(bool, cut);
        QFETCH(QString, jobs);
        const QString root = mf::test::freshDir(), doc = root + "/big.psd", out = root + "/out";
        QCOMPARE(QProcess::execute(MF_RUNTIME_DIR "/make-large", {doc, "6", "1200", "900"}), 0);
        QFile f(doc);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        // An older time, so that the rewrite shows in it even within one clock tick.
        QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                              QFileDevice::FileModificationTime));
        QVERIFY(QDir().mkpath(out));
        QProcess p;
        QVERIFY(stopAfter(p, {"--format", "jpg", "--jobs", jobs, "--output", out, doc}, out, 1));
        if (cut) {
            QVERIFY(f.resize(bytes.size() / 2));
        } else {
            // The pixel data: all but the first tenth, which holds the header and layer records.
            for (qsizetype i = bytes.size() / 10; i < bytes.size(); ++i)
                bytes[i] = char(~bytes[i]);
            QVERIFY(f.seek(0) && f.write(bytes) == bytes.size() && f.flush());
        }
        ::kill(pid_t(p.processId()), SIGCONT);
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 1);
        const QStringList failures = QString::fromUtf8(p.readAllStandardError())
                                         .split('\n')
                                         .filter(QRegularExpression("\\(step \\d+\\)$"));
        QVERIFY(!failures.isEmpty());
        for (const QString& line : failures)
            QVERIFY2(line.contains("the file changed or was cut short while it was read"),
                     qPrintable(line));
    }

    // SIGINT and SIGTERM stop a run within a moment wherever it is, inside a layer's
    // decoding and encoding too, with 130 and 143, leaving old or whole new files only.
    void stopSignalsEndPromptly() {
        const QString docs = mf::test::freshDir();
        QCOMPARE(QProcess::execute(MF_RUNTIME_DIR "/make-large",
                                   {docs + "/big.psd", "2", "2400", "1800"}),
                 0);
        for (const QString& format : kFormats) {
            const QString fresh = mf::test::freshDir();
            QCOMPARE(split({"--format", format, "--output", fresh, docs + "/big.psd"}).code, 0);
            const Files complete = contents(fresh);
            for (const int signal : {SIGINT, SIGTERM, SIGINT, SIGTERM}) {
                const QString out = mf::test::freshDir();
                QProcess p;
                startSplit(p, {"--format", format, "--output", out, docs + "/big.psd"});
                QVERIFY(p.waitForStarted());
                QThread::msleep(100 + QRandomGenerator::global()->bounded(300));
                QElapsedTimer sinceSignal;
                sinceSignal.start();
                ::kill(pid_t(p.processId()), signal);
                QVERIFY(p.waitForFinished(5000));
                QVERIFY2(sinceSignal.elapsed() < 1000, qPrintable(format));
                if (p.exitCode() == 0)
                    continue; // it had finished before the signal came
                QCOMPARE(p.exitCode(), 128 + signal);
                expectOldOrNew(contents(out), {}, complete, false);
            }
        }
        // During a scan of a large folder tree.
        const QString tree = mf::test::freshDir();
        for (int i = 0; i < 20000; ++i)
            QDir().mkpath(QString("%1/%2/%3").arg(tree).arg(i % 100).arg(i));
        QProcess p;
        startSplit(p, {"--output", mf::test::freshDir(), tree});
        QVERIFY(p.waitForStarted());
        QThread::msleep(200);
        ::kill(pid_t(p.processId()), SIGTERM);
        QVERIFY(p.waitForFinished(2000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 143);
    }
};

MF_TEST_MAIN(FileSafetyTest)
#include "tst_filesafety.moc"
