/*
 * Runs the built marrowfield-split program as a child process and checks its exit code, standard
 * output and standard error for usage errors, help and version, empty input, a real conversion,
 * report order across folders, and file names that are not UTF-8. split() strips the display
 * variables and points XDG_CONFIG_HOME at a folder of its own, so the machine's settings cannot
 * leak in. Each test works in fresh folders from mf::test::freshDir. Usage errors are expected to
 * exit 2, runs where any file failed or nothing was added exit 1, and success exits 0.
 */
#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Outcome of one run: code is -1 on timeout or abnormal exit, and on timeout out and err are also
// empty.
struct Result {
    int code = -1;
    QString out;
    QString err;
};

// Runs the built command with no display and a settings folder of its own.
Result split(const QStringList& args, const QString& workDir = {},
             const QString& config = mf::test::freshDir("config")) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    // QT_QPA_PLATFORM is removed too, so a platform chosen for the test runner is not passed on to
    // the program.
    env.remove("QT_QPA_PLATFORM");
    // A default argument is evaluated on every call, so each call that gives no config gets a new
    // empty folder.
    env.insert("XDG_CONFIG_HOME", config);
    p.setProcessEnvironment(env);
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    p.start(MF_RUNTIME_DIR "/marrowfield-split", args);
    // Waits up to 50 seconds; a hung run returns a default Result with code -1 instead of blocking
    // the suite.
    if (!p.waitForFinished(50000))
        return {};
    // After a crash the exit code has no meaning, so -1 is reported instead.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromLocal8Bit(p.readAllStandardOutput()),
            QString::fromLocal8Bit(p.readAllStandardError())};
}

// Creates missing parent folders first, so paths like deep/er/c.psd need one call; the default
// contents are not a valid document.
void writeFile(const QString& path, const QByteArray& bytes = "not a document") {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Lists hidden names too, sorted by name and without . and .., so an empty list means the folder
// is empty.
QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class SplitCommandTest : public QObject {
    Q_OBJECT

private slots:
    void usageErrors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("no path") << QStringList{} << "no PATH given";
        QTest::newRow("unknown option")
            << QStringList{"--bogus", "x"} << "unknown option '--bogus'";
        // -f is rejected as unknown, so the format has only the long spelling.
        QTest::newRow("short option") << QStringList{"-f", "x"} << "unknown option '-f'";
        QTest::newRow("unknown format")
            << QStringList{"--format", "gif", "x"} << "unknown format 'gif' (psd, jpg or bmp)";
        // The missing-value check applies wherever the option sits, here after the path.
        QTest::newRow("missing value")
            << QStringList{"x", "--format"} << "option '--format' needs a value";
        // --output= with nothing after '=' counts as given but empty, which gives a different
        // message from a missing value.
        QTest::newRow("empty folder")
            << QStringList{"--output=", "x"} << "option '--output' needs a folder";
    }
    void usageErrors() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const Result r = split(args);
        QCOMPARE(r.code, 2);
        QCOMPARE(r.out, QString());
        // Every usage error goes to standard error with the program-name prefix and a hint line,
        // and nothing goes to standard output.
        QCOMPARE(r.err, "marrowfield-split: " + message + "\nTry 'marrowfield-split --help'.\n");
    }

    void helpAndVersion() {
        Result r = split({"--help"});
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.startsWith("Usage: marrowfield-split [--format psd|jpg|bmp] [--output DIR] "
                                 "[--extension EXT] [--jobs N] PATH...\n"));
        QVERIFY(r.out.contains("Exit status: 0"));
        QCOMPARE(r.err, QString());
        r = split({"--version"});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, QString("marrowfield-split " MF_VERSION "\n"));
    }

    void noDocumentFound() {
        const QString dir = mf::test::freshDir();
        writeFile(dir + "/notes.txt");
        // Neither a non-.psd file nor a .psd whose name starts with '~' counts as a document, so
        // nothing is added and the run exits 1.
        writeFile(dir + "/~draft.psd");
        const Result r = split({dir});
        QCOMPARE(r.code, 1);
        QCOMPARE(r.out, QString());
        QCOMPARE(r.err, QString("No files added.\n"));
    }

    void savesTheLayersOfADocument() {
        const QString in = mf::test::freshDir(), work = mf::test::freshDir(),
                      config = mf::test::freshDir("config");
        QVERIFY(QFile::copy(mf::test::testdata("psd/cat/src.psd"), in + "/Cat.psd"));
        // The format name is matched without regard to case, so BMP is accepted; with no --output
        // the files land in the working directory.
        const Result r = split({"--format", "BMP", in}, work, config);
        QCOMPARE(r.err, QString());
        QCOMPARE(r.out, QString("Done.\n"));
        QCOMPARE(r.code, 0);
        const QStringList files = entries(work); // the current folder by default
        QVERIFY(!files.isEmpty());
        for (const QString& f : files) {
            // Each output is named from the document stem, a number and more text, e.g. Cat_1_...
            // .bmp, and must load as an image.
            QVERIFY2(QRegularExpression("^Cat_\\d+_.*\\.bmp$").match(f).hasMatch(), qPrintable(f));
            QVERIFY(!QImage(work + '/' + f).isNull());
        }
        QVERIFY(entries(config).isEmpty()); // no settings read or written
        // The input folder is left with only the source document.
        QCOMPARE(entries(in), QStringList{"Cat.psd"});
    }

    void reportsAndFolderOrder() {
        const QString top = mf::test::freshDir(), out = mf::test::freshDir();
        // Files are written deepest first, so the order in the report comes from the program's
        // walk, not from creation order.
        writeFile(top + "/deep/er/c.psd");
        writeFile(top + "/deep/b.psd");
        // The upper-case extension still counts, while the '~' name and the file under a hidden
        // folder are skipped.
        writeFile(top + "/a.PSD");
        writeFile(top + "/~skipped.psd");
        writeFile(top + "/.hidden/skipped.psd");
        writeFile(top + "/notes.txt");
        const QString missing = top + "/missing.psd";
        // None of these files is a real document and one path does not exist, so the run still
        // prints Done. but exits 1 and writes nothing to out.
        const Result r = split({"--format", "jpg", "--output", out, top, missing});
        QCOMPARE(r.code, 1);
        QCOMPARE(r.out, QString("Done.\n"));
        QStringList opened;
        // Each failure is reported as a fixed block of text in standard error with the path
        // between 'file: ' and 'at line'; collecting the captures gives the order files were
        // opened.
        const QRegularExpression box("in Tessaly11/7/2013\\.Form1\\.PushButton7_Click \nfile: "
                                     "(.*)at line 132\n\nPlease email screenshot of this message "
                                     "to support@quorvane\\.example\n");
        for (auto it = box.globalMatch(r.err); it.hasNext();)
            opened << it.next().captured(1);
        // Found files come in this order, and the explicitly named missing path follows them.
        QCOMPARE(opened, QStringList({top + "/a.PSD", top + "/deep/b.psd", top + "/deep/er/c.psd",
                                      missing}));
        // The report uses plain \n line ends, with no carriage returns.
        QVERIFY(!r.err.contains('\r'));
        QVERIFY(entries(out).isEmpty());

        // --extension * widens the match to every file, so notes.txt is tried and reported, while
        // '~' names and hidden folders stay skipped.
        const Result all = split({"--extension", "*", "--output", out, top});
        QVERIFY(all.err.contains("file: " + top + "/notes.txtat line 132"));
        QVERIFY(!all.err.contains("skipped"));
    }

    void namesNotUtf8AreFailures() {
        const QString top = mf::test::freshDir();
        // A lone 0xE9 byte is not valid UTF-8, so the name is built as raw bytes with
        // QFile::encodeName and created with creat().
        const QByteArray file = QFile::encodeName(top) + "/caf\xe9.psd";
        QVERIFY(::close(::creat(file, 0644)) == 0);
        const Result r = split({top});
        ::remove(file); // Qt cannot remove what it cannot name
        QCOMPARE(r.code, 1);
        // The bad byte is shown escaped as \xe9, and since no other file exists, the run also
        // prints No files added.
        QCOMPARE(r.err,
                 "Bad file name (not valid UTF-8): " + top + "/caf\\xe9.psd\nNo files added.\n");
    }
};

MF_TEST_MAIN(SplitCommandTest)
#include "tst_Split.moc"
