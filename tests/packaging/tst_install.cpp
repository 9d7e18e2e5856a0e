// The installed program: cmake --install into a temporary prefix, then the layout, the
// desktop files and the manual pages checked, and the installed executables run.

#include "TestEnv.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <cstring>
#include <filesystem>

namespace {

// Outcome of one child process, with its standard output and standard error decoded from the local
// 8-bit encoding.
struct Result {
    int code = -1; // -1: did not start, crashed or hung
    QString out;
    QString err;
};

// Waits up to 60000 ms. If the process cannot start or does not finish in time, it is killed and
// reaped, and err holds its error text. A crash also gives -1, because only a normal exit keeps
// the exit code.
Result run(const QString& program, const QStringList& args,
           const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return {-1, {}, program + ": " + p.errorString()};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromLocal8Bit(p.readAllStandardOutput()),
            QString::fromLocal8Bit(p.readAllStandardError())};
}

// A file that cannot be opened reads as an empty array.
QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A manual page as man shows it, one paragraph a line, sections keyed by their heading.
QMap<QString, QString> manualSections(const QString& page, QString* raw = nullptr) {
    // LC_ALL=C keeps the headings in English, the large MANWIDTH keeps each paragraph on one line,
    // and MANPAGER=cat stops paging.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", "C");
    env.insert("MANWIDTH", "1000");
    env.insert("MANPAGER", "cat");
    const Result r = run("man", {"-l", page}, env);
    if (raw)
        *raw = r.out;
    QMap<QString, QString> sections;
    QString heading;
    // A non-empty line starting in the first column is a heading. Indented and empty lines are
    // appended to the current heading's section, and lines before any heading collect under the
    // empty key.
    for (const QString& line : r.out.split('\n')) {
        if (!line.isEmpty() && !line.front().isSpace())
            heading = line;
        else
            sections[heading] += line + '\n';
    }
    return sections;
}

// An X display number nothing listens on.
QString unusedDisplay() {
    // Starts at 99 and counts up until neither the socket nor the lock file exists under /tmp. The
    // loop has no upper bound.
    for (int n = 99;; ++n)
        if (!QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n)) &&
            !QFile::exists(QString("/tmp/.X%1-lock").arg(n)))
            return QString(":%1").arg(n);
}

} // namespace

class InstallTest : public QObject {
    Q_OBJECT
    QString prefix;
    QString programDir;

private slots:
    // Installs the build tree into a fresh prefix once. If the install fails, its output becomes
    // the failure message.
    void initTestCase() {
        prefix = mf::test::freshDir("prefix");
        programDir = prefix + "/lib/marrowfield";
        const Result r = run(MF_CMAKE_COMMAND, {"--install", MF_BINARY_DIR, "--prefix", prefix});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
    }

    // bin/ holds relative links to the real executables, whose folder is the program's own.
    void programs_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("window") << "marrowfield";
        QTest::newRow("command") << "marrowfield-split";
    }
    // The bin entry must be a symbolic link with a relative target. Resolving it must lead to
    // programDir/name, and both sides are canonicalised so links within the prefix path itself do
    // not matter.
    void programs() {
        QFETCH(QString, name);
        const std::filesystem::path link = QFile::encodeName(prefix + "/bin/" + name).data();
        QVERIFY(std::filesystem::is_symlink(link));
        QVERIFY(std::filesystem::read_symlink(link).is_relative());
        const QFileInfo real(QFileInfo(prefix + "/bin/" + name).canonicalFilePath());
        QCOMPARE(real.absoluteFilePath(), QDir(programDir).canonicalPath() + "/" + name);
        QVERIFY(real.isExecutable());
    }

    // What the build puts beside the program is beside the installed program too.
    void besideTheProgram() {
        QVERIFY(QFile::exists(programDir + "/Samples/Poster.psd"));
        // Each entry comes first in paths, followed by every file below it, hidden ones included.
        // Only plain files are compared byte for byte, so an entry that is a single file is
        // checked too.
        for (const char* entry : {"Samples", "Splash", "x", "HAND-M.CUR"}) {
            QStringList paths{MF_RUNTIME_DIR "/" + QString(entry)};
            for (QDirIterator it(paths[0], QDir::Files | QDir::Hidden,
                                 QDirIterator::Subdirectories);
                 it.hasNext();)
                paths << it.next();
            for (const QString& path : paths) {
                // Swaps the runtime folder prefix for the installed program folder, keeping the
                // relative part.
                const QString installed = programDir + path.mid(qsizetype(strlen(MF_RUNTIME_DIR)));
                if (QFileInfo(path).isFile())
                    QVERIFY2(contents(installed) == contents(path), qPrintable(installed));
            }
        }
    }

    void icons_data() {
        QTest::addColumn<int>("size");
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
            QTest::newRow(qPrintable(QString::number(size))) << size;
    }
    // A missing or unreadable PNG loads as a null image, whose size then fails the comparison. The
    // scalable icon must equal the source SVG exactly.
    void icons() {
        QFETCH(int, size);
        const QString hicolor = prefix + "/share/icons/hicolor/";
        const QImage png(hicolor +
                         QString("%1x%1/apps/example.quorvane.marrowfield.png").arg(size));
        QCOMPARE(png.size(), QSize(size, size));
        QCOMPARE(contents(hicolor + "scalable/apps/example.quorvane.marrowfield.svg"),
                 contents(MF_SOURCE_DIR "/shell/resources/marrowfield.svg"));
    }

    void desktopFiles_data() {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("args");
        QTest::newRow("desktop entry")
            << "desktop-file-validate"
            << QStringList{"share/applications/example.quorvane.marrowfield.desktop"};
        QTest::newRow("metainfo")
            << "appstreamcli"
            << QStringList{"validate", "--no-net",
                           "share/metainfo/example.quorvane.marrowfield.metainfo.xml"};
    }
    void desktopFiles() {
        QFETCH(QString, tool);
        QFETCH(QStringList, args);
        // The last argument is a path relative to the prefix and is made absolute here.
        args.last() = prefix + "/" + args.last();
        const Result r = run(tool, args);
        // Counts as a complaint: a line starting with "E: " or "W: ", or the word "error:" or
        // "warning:" anywhere. Exit status 0 alone is not enough.
        const QRegularExpression complaint("(^[EW]: |\\b(error|warning): )",
                                           QRegularExpression::MultilineOption);
        QVERIFY2(r.code == 0 && !(r.out + r.err).contains(complaint), qPrintable(r.out + r.err));
    }

    void manualPages_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("window") << "marrowfield";
        QTest::newRow("command") << "marrowfield-split";
    }
    void manualPages() {
        QFETCH(QString, name);
        const auto sections = manualSections(prefix + "/share/man/man1/" + name + ".1.gz");
        // Whitespace is collapsed first, so the NAME section must read "name - ..." on one line.
        QVERIFY2(sections.value("NAME").simplified().startsWith(name + " - "),
                 qPrintable(sections.value("NAME")));
        QVERIFY(sections.contains("SYNOPSIS") && sections.contains("DESCRIPTION"));
    }

    // Every part of --help stands in the manual page, and the page lists no other option.
    void splitManualAgreesWithHelp() {
        const Result help = run(prefix + "/bin/marrowfield-split", {"--help"});
        QCOMPARE(help.code, 0);
        QString raw;
        const auto man = manualSections(prefix + "/share/man/man1/marrowfield-split.1.gz", &raw);
        const QString page = raw.simplified();
        QStringList helpOptions;
        // The help text is split at blank lines. The usage block must match SYNOPSIS, option
        // blocks are checked entry by entry against OPTIONS, and any other block must appear
        // somewhere in the page.
        for (const QString& block : help.out.split("\n\n", Qt::SkipEmptyParts)) {
            if (block.startsWith("Usage: ")) {
                QCOMPARE(man.value("SYNOPSIS").simplified(), block.mid(7).simplified());
            } else if (block.startsWith("  -")) {
                // A line counts as a new entry when its first non-space character is '-' and its
                // first '-' lies within the first 8 columns. Other lines are joined to the
                // previous entry.
                QStringList entries; // an entry starts where a line's first word is an option
                for (const QString& line : block.split('\n', Qt::SkipEmptyParts))
                    if (line.trimmed().startsWith('-') && line.indexOf('-') < 8)
                        entries << line.simplified();
                    else
                        entries.last() += ' ' + line.simplified();
                for (const QString& entry : entries) {
                    QVERIFY2(man.value("OPTIONS").simplified().contains(entry), qPrintable(entry));
                    // Keeps the long name, the text after the first "--" up to the next space; "
                    // -o, --output DIR" gives "output".
                    helpOptions << entry.section("--", 1, 1).section(' ', 0, 0);
                }
            } else {
                QVERIFY2(page.contains(block.simplified()), qPrintable(block));
            }
        }
        QStringList manOptions;
        // An OPTIONS term is indented by exactly seven spaces, has an optional "-x, " short form,
        // then the long name. Both lists must match in content and order.
        const QRegularExpression term("^ {7}(?:-[a-z], )?--([a-z-]+)",
                                      QRegularExpression::MultilineOption);
        for (auto it = term.globalMatch(man.value("OPTIONS")); it.hasNext();)
            manOptions << it.next().captured(1);
        QCOMPARE(manOptions, helpOptions);
    }

    void splitExportsSample() {
        const QString out = mf::test::freshDir("out");
        // Exports the installed sample folder as JPEG into a fresh folder. More than three files
        // per sample are expected, and the final comparison shows that no other file was written.
        const Result r = run(prefix + "/bin/marrowfield-split",
                             {"--format", "jpg", "--output", out, programDir + "/Samples"});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out, QString("Done.\n"));
        const QStringList files = QDir(out).entryList(QDir::Files | QDir::Hidden);
        QVERIFY(files.filter(QRegularExpression("^Poster_.+\\.jpg$")).size() > 3);
        QVERIFY(files.filter(QRegularExpression("^Landscape_.+\\.jpg$")).size() > 3);
        QCOMPARE(files.filter(QRegularExpression("^(Poster|Landscape)_.+\\.jpg$")), files);
    }

    // No usable display: a plain message on how to start it, status 1, no abort.
    void windowWithoutDisplay_data() {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("says");
        QTest::newRow("none set") << QString() << QString() << "none is set";
        // Chosen once while the rows are built, so the expected message holds the same value the
        // program sees.
        const QString display = unusedDisplay();
        QTest::newRow("X display not there")
            << "DISPLAY" << display << "cannot be opened (DISPLAY=" + display + ")";
        QTest::newRow("Wayland display not there") << "WAYLAND_DISPLAY"
                                                   << "mf-no-such-display"
                                                   << "cannot be opened";
    }
    void windowWithoutDisplay() {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(QString, says);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // All display variables and the platform override are removed, so that only the row's
        // variable decides. A fresh config folder keeps user settings out.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(name);
        env.insert("XDG_CONFIG_HOME", mf::test::freshDir("config"));
        if (!variable.isEmpty())
            env.insert(variable, value);
        const Result r = run(prefix + "/bin/marrowfield", {}, env);
        // Status 1 is required; a crash or hang gives -1 and fails with the error text shown.
        QVERIFY2(r.code == 1, qPrintable(QString("status %1: %2").arg(r.code).arg(r.err)));
        QVERIFY2(r.err.startsWith("Marrowfield is a desktop program") && r.err.contains(says) &&
                     r.err.contains("xvfb-run -a marrowfield"),
                 qPrintable(r.err));
    }
};

MF_TEST_MAIN(InstallTest)
#include "tst_install.moc"
