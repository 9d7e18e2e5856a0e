/*
 * Exercises the built splitter command end to end by running it as a child process and checking
 * its exit status, its standard output and error text, and the files it leaves on disk. split()
 * starts each run without a display and with a settings folder of its own, then gathers exit code
 * and both streams into a Result. Small helpers write placeholder files, list folder entries in a
 * stable order, and build a tiny large-document file by hand. Each test slot prepares inputs in
 * fresh folders, sometimes writing documents itself with mf::psd::writeDocument, then runs the
 * command. Slots ending in _data feed rows to the slot of the same name through QFETCH, and two
 * slots use a static lambda so that one run serves every row.
 */
#include "PsdWriter.h"
#include "TestEnv.h"

#include <QColorSpace>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Outcome of one run; code starts at -1, so a run that times out reads as a failure with both
// streams empty.
struct Result {
    int code = -1;
    QString out;
    QString err;
};

// Runs the built command with no display and a settings folder of its own.
Result split(const QStringList& args, const QString& workDir = {},
             const QString& config = mf::test::freshDir("config")) {
    QProcess p;
    // Starts from the caller's environment so PATH and the like still reach the command.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without these variables the command has no display to open, so every test also checks that
    // it works headless.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    // Any settings the command reads or writes land in this folder. The default argument is
    // evaluated on each call, so each run gets a new one unless the caller passes its own folder
    // to inspect later.
    env.insert("XDG_CONFIG_HOME", config);
    p.setProcessEnvironment(env);
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    // The folder macro and the literal join at compile time into one path string.
    p.start(MF_RUNTIME_DIR "/marrowfield-split", args);
    // After 50 seconds the run is abandoned and the default Result, with code -1, is returned.
    if (!p.waitForFinished(50000))
        return {};
    // A crash maps to -1, so it can never match the exit codes 0, 1 or 2 that the tests expect.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromLocal8Bit(p.readAllStandardOutput()),
            QString::fromLocal8Bit(p.readAllStandardError())};
}

// The default bytes are not a readable document, so the command fails to open such a file; the
// tests use this to provoke read failures.
void writeFile(const QString& path, const QByteArray& bytes = "not a document") {
    // Parent folders are made first, so nested paths such as "deep/er/c.psd" can be written in one
    // call.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // A failed QVERIFY here returns only from this helper; the test function carries on, but the
    // failure is still recorded.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QStringList entries(const QString& dir) {
    // Hidden names are listed too, and the result is sorted by name, so tests can compare it with
    // literal lists.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// A PSB of a few bytes: a `side` x `side` canvas holding one raw 1x1 RGB layer, and no
// composite, which the engine does without.
QByteArray hugeCanvas(quint32 side) {
    QByteArray d;
    // Appends v big-endian in the given number of bytes, for example be(2, 2) appends 0x00 0x02.
    const auto be = [&d](quint64 v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            d.append(char(v >> (8 * i)));
    };
    // Header: signature, version 2 for the large-document variant, six reserved zero bytes, three
    // channels, `side` rows and `side` columns, and 8 bits per channel.
    d.append("8BPS", 4), be(2, 2), be(0, 6), be(3, 2), be(side, 4), be(side, 4), be(8, 2);
    be(3, 2), be(0, 4), be(0, 4); // RGB, no colour data, no resources
    // Length of the layer info block: layer count 2, rectangle 16, channel count 2, three channel
    // entries of 2 + 8 bytes, blend signature, key and four flag bytes 12, extra-data length 4
    // plus 12 bytes of it, and three channels of 3 data bytes each, so 87 in all.
    const qsizetype info = 2 + 16 + 2 + 3 * 10 + 12 + 12 + 4 + 3 * 3;
    // The outer section length adds the 8-byte layer info length field and the 4-byte global mask
    // length, so with info at 87 it is 99. It is followed by the layer info length and a layer
    // count of 1.
    be(quint64(info + 8 + 4), 8), be(quint64(info), 8), be(1, 2);
    // Top 0, left 0, bottom 1, right 1 gives a 1x1 layer.
    be(0, 4), be(0, 4), be(1, 4), be(1, 4), be(3, 2); // the rectangle; three channels
    // Channel ids 0, 1 and 2, each holding 3 bytes of data: a 2-byte compression code and a single
    // pixel.
    for (int c = 0; c < 3; ++c)
        be(quint64(c), 2), be(3, 8);
    // Normal blending at full opacity 255, then zero clipping, flags and filler.
    d.append("8BIMnorm", 8), be(255, 1), be(0, 1), be(0, 1), be(0, 1);
    be(12, 4), be(0, 4), be(0, 4), be(0, 4); // no mask, no ranges, an empty name padded
    // Compression code 0 followed by one pixel of value 200 in each channel.
    for (int c = 0; c < 3; ++c)
        be(0, 2), be(200, 1); // raw
    // A zero-length global mask ends the file, so a 70000 x 70000 canvas takes only a few dozen
    // bytes.
    be(0, 4);                 // global mask info
    return d;
}

} // namespace

// Each private slot is one test case; QtTest runs a slot once per row of its matching _data slot.
class SplitCommandTest : public QObject {
    Q_OBJECT

private slots:
    // Each row pairs arguments with the message expected after the program-name prefix on standard
    // error.
    void usageErrors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("no path") << QStringList{} << "no PATH given";
        QTest::newRow("unknown option")
            << QStringList{"--bogus", "x"} << "unknown option '--bogus'";
        QTest::newRow("short option") << QStringList{"-x", "x"} << "unknown option '-x'";
        QTest::newRow("unknown format")
            << QStringList{"-f", "gif", "x"} << "unknown format 'gif' (psd, jpg, bmp, png or webp)";
        // The source folder's README is an existing file, so naming it as the output folder must
        // be refused.
        QTest::newRow("output is a file") << QStringList{"-o", MF_SOURCE_DIR "/README.md", "x"}
                                          << "'" MF_SOURCE_DIR "/README.md' is not a folder";
        QTest::newRow("png level") << QStringList{"--png-level=10", "x"}
                                   << "option '--png-level' needs a number from 0 to 9";
        // The escape byte in the option must appear in the message as the four characters \x1b,
        // not raw.
        QTest::newRow("escaped") << QStringList{"--\x1b]2;t", "x"}
                                 << "unknown option '--\\x1b]2;t'";
        // A value-taking option given last has nothing to take.
        QTest::newRow("missing value")
            << QStringList{"x", "--format"} << "option '--format' needs a value";
        // An empty value after "=" counts as no folder.
        QTest::newRow("empty folder")
            << QStringList{"--output=", "x"} << "option '--output' needs a folder";
    }
    // Usage errors exit with 2, print nothing on standard output, and print exactly the prefixed
    // message plus a hint line.
    void usageErrors() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const Result r = split(args);
        QCOMPARE(r.code, 2);
        QCOMPARE(r.out, QString());
        QCOMPARE(r.err, "marrowfield-split: " + message + "\nTry 'marrowfield-split --help'.\n");
    }

    void helpAndVersion() {
        Result r = split({"--help"});
        QCOMPARE(r.code, 0);
        // Help goes to standard output with exit status 0 and describes the exit statuses.
        QVERIFY(r.out.startsWith("Usage: marrowfield-split [OPTION]... PATH...\n"));
        QVERIFY(r.out.contains("Exit status: 0"));
        QCOMPARE(r.err, QString());
        r = split({"--version"});
        QCOMPARE(r.code, 0);
        // The version text comes from a compile-time macro joined to the literal.
        QCOMPARE(r.out, QString("marrowfield-split " MF_VERSION "\n"));
    }

    // A .txt file is not a document, and a name starting with "~" is passed over, so nothing is
    // added and the exit code is 1.
    void noDocumentFound() {
        const QString dir = mf::test::freshDir();
        writeFile(dir + "/notes.txt");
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
        // An upper-case format name is accepted, and no -o is given, so files go to the working
        // folder.
        const Result r = split({"--format", "BMP", in}, work, config);
        // The summary goes to standard error, must count at least one file and no failures, and
        // "Done." goes to standard output.
        QVERIFY2(QRegularExpression("^[1-9]\\d* files? written, 0 failures\\.\n$")
                     .match(r.err)
                     .hasMatch(),
                 qPrintable(r.err));
        QCOMPARE(r.out, QString("Done.\n"));
        QCOMPARE(r.code, 0);
        const QStringList files = entries(work); // the current folder by default
        QVERIFY(!files.isEmpty());
        for (const QString& f : files) {
            // Output names are the document stem, a number, then the layer name, and each file
            // must load as an image.
            QVERIFY2(QRegularExpression("^Cat_\\d+_.*\\.bmp$").match(f).hasMatch(), qPrintable(f));
            QVERIFY(!QImage(work + '/' + f).isNull());
        }
        QVERIFY(entries(config).isEmpty()); // no settings read or written
        // The input folder is left holding only the copied document.
        QCOMPARE(entries(in), QStringList{"Cat.psd"});
    }

    void reportsAndFolderOrder() {
        const QString top = mf::test::freshDir(), out = mf::test::freshDir();
        // All of these are unreadable placeholders, so every document opened fails and is
        // reported.
        writeFile(top + "/deep/er/c.psd");
        writeFile(top + "/deep/b.psd");
        writeFile(top + "/a.PSD");
        writeFile(top + "/b.psb");
        writeFile(top + "/~skipped.psd");
        writeFile(top + "/.hidden/skipped.psd");
        writeFile(top + "/notes.txt");
        const QString missing = top + "/missing.psd";
        // The missing path is listed after the folder, so it must be reported last.
        const Result r = split({"--verbose", "--format", "jpg", "--output", out, top, missing});
        QCOMPARE(r.code, 1);
        QCOMPARE(r.out, QString("Done.\n"));
        QStringList opened;
        // Under --verbose each failure is reported in a fixed multi-line form; its one group
        // captures the document path, so the captures list the documents in the order they were
        // opened.
        const QRegularExpression box("in Tessaly11/7/2013\\.Form1\\.PushButton7_Click \nfile: "
                                     "(.*)at line 132\n\nPlease email screenshot of this message "
                                     "to support@quorvane\\.example\n");
        for (auto it = box.globalMatch(r.err); it.hasNext();)
            opened << it.next().captured(1);
        // The position of b.psb among a.PSD and the subfolders follows the file system's listing,
        // so it is removed, exactly once, before the remaining order is compared.
        QCOMPARE(opened.removeAll(top + "/b.psb"), 1); // in the file system's order in its folder
        // The upper-case .PSD file is taken, subfolders follow depth first, and the "~" file, the
        // hidden folder and notes.txt never appear.
        QCOMPARE(opened, QStringList({top + "/a.PSD", top + "/deep/b.psd", top + "/deep/er/c.psd",
                                      missing}));
        QVERIFY(!r.err.contains('\r'));
        // Every document failed, so the output folder stays empty.
        QVERIFY(entries(out).isEmpty());

        // With "*" every extension is taken, so notes.txt is tried as well.
        const Result all = split({"--verbose", "--extension", "*", "--output", out, top});
        QVERIFY(all.err.contains("file: " + top + "/notes.txtat line 132"));
        // Extensions are a comma list, with a leading dot and letter case ignored.
        const Result listed = split({"--extension=txt,.PSB", "--output", out, top});
        QCOMPARE(listed.err.count(" (step 132)\n"), 2); // b.psb and notes.txt
        // Even with "*", the "~" file and the file in the hidden folder are still passed over.
        QVERIFY(!all.err.contains("skipped"));
    }

    void namesNotUtf8AreFailures() {
        const QString top = mf::test::freshDir();
        // The byte 0xE9 on its own is not valid UTF-8, so the name can only be made through the
        // raw byte path.
        const QByteArray file = QFile::encodeName(top) + "/caf\xe9.psd";
        // close of a failed creat returns -1, so this one check covers both calls.
        QVERIFY(::close(::creat(file, 0644)) == 0);
        const Result r = split({top});
        ::remove(file); // Qt cannot remove what it cannot name
        // The bad name counts as a failure, shown with \xe9 escaped, and no document is left to
        // add.
        QCOMPARE(r.code, 1);
        QCOMPARE(r.err,
                 "Bad file name (not valid UTF-8): " + top + "/caf\\xe9.psd\nNo files added.\n");
    }

    // Output folders are made; each failure is one line naming document, layer and step,
    // never followed by the failures that come of it; the summary counts what happened.
    void failureLinesAndSummary() {
        // The output folder is two levels that do not exist yet, so the command has to create
        // them.
        const QString in = mf::test::freshDir(), out = mf::test::freshDir() + "/new/folder";
        QVERIFY(QFile::copy(mf::test::testdata("psd/groups/src.psd"), in + "/G.psd"));
        // A folder at the first layer's output path makes that write fail with the system's "Is a
        // directory" error.
        QVERIFY(QDir().mkpath(out + "/G_Group 1_1_Layer 1.jpg")); // a folder in the way
        writeFile(in + "/Bad.psd");
        const Result r = split({"-f", "jpg", "-j", "2", "-o", out, in + "/G.psd", in + "/Bad.psd"});
        QCOMPARE(r.code, 1);
        QCOMPARE(r.out, QString("Done.\n"));
        // Exactly three lines, the layer failure, the unreadable document and the summary, proves
        // that no follow-on failures are printed.
        const QStringList lines = r.err.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        // A write failure names the document, the group/layer path and the file, and ends with
        // step 164.
        QVERIFY2(QRegularExpression("^marrowfield-split: .*/G\\.psd: Group 1/Layer 1: .*"
                                    "G_Group 1_1_Layer 1\\.jpg.*Is a directory.* \\(step 164\\)$")
                     .match(lines[0])
                     .hasMatch(),
                 qPrintable(lines[0]));
        // An unreadable document ends with step 132, as in the other tests.
        QVERIFY2(QRegularExpression("^marrowfield-split: .*/Bad\\.psd: .* \\(step 132\\)$")
                     .match(lines[1])
                     .hasMatch(),
                 qPrintable(lines[1]));
        // The summary line carries no program prefix and counts both failures.
        QVERIFY2(
            QRegularExpression("^\\d+ files written, 2 failures\\.$").match(lines[2]).hasMatch(),
            qPrintable(lines[2]));
    }

    // Names a run wrote are never replaced by a later layer of the run; Windows-safe names.
    void noSilentLossAndPortableNames() {
        const QString top = mf::test::freshDir(), out = mf::test::freshDir();
        for (const char* folder : {"/a/", "/b/"}) {
            QDir().mkpath(top + folder);
            // The same document goes into two folders under a name containing "?", which
            // --portable-names turns into "_".
            QVERIFY(QFile::copy(mf::test::testdata("psd/cat/src.psd"), top + folder + "C?t.psd"));
        }
        // The placeholder is 19 bytes, from an earlier run, and sits at the name the second copy
        // will need.
        writeFile(out + "/C_t_1_frame 17 (2).bmp", "from an earlier run");
        const Result r = split({"-f", "bmp", "--portable-names", "-o", out, top});
        QCOMPARE(r.code, 0);
        // The first copy takes the plain name; the second finds it taken earlier in this run and
        // moves to "(2)", overwriting the earlier run's file. No third name appears, and the exit
        // code stays 0.
        QCOMPARE(entries(out), QStringList({"C_t_1_frame 17 (2).bmp", "C_t_1_frame 17.bmp"}));
        // More than 100 bytes shows that the 19-byte placeholder was replaced by a full picture.
        QVERIFY(QFileInfo(out + "/C_t_1_frame 17 (2).bmp").size() > 100); // replaced whole
        QVERIFY2(
            r.err.endsWith(out + "/C_t_1_frame 17.bmp saved as " + out +
                           "/C_t_1_frame 17 (2).bmp: the name was taken earlier in this run\n"),
            qPrintable(r.err));
    }

    // Names that differ only in lone surrogates are one name on disk: the second file takes
    // "(2)", and the manifest is strict UTF-8 JSON, with U+FFFD in their place.
    void loneSurrogatesCollideAsWritten() {
        const QString dir = mf::test::freshDir(), out = mf::test::freshDir();
        std::vector<mf::psd::WriteNode> groups;
        // One group per lone surrogate, a high one and a low one, each holding a 2x2 red layer
        // named "x".
        for (const char16_t unit : {u'\xD800', u'\xDC00'}) {
            mf::psd::WriteNode layer;
            layer.name = "x";
            layer.image = QImage(2, 2, QImage::Format_ARGB32);
            layer.image.fill(Qt::red);
            mf::psd::WriteNode group;
            group.kind = mf::psd::WriteNode::Kind::Group;
            group.name = QString(QChar(unit));
            group.children = {layer};
            groups.push_back(group);
        }
        // The document is written with a 2x2 canvas.
        mf::psd::writeDocument(dir + "/s.psd", {2, 2}, groups);
        const Result r = split({"-f", "bmp", "--manifest", "-o", out, dir + "/s.psd"});
        QCOMPARE(r.code, 0);
        // Both group names become U+FFFD on disk, so the two output stems are identical.
        const QString stem = "s_" + QString(QChar(0xFFFD)) + "_1_x";
        // Sorted by name: "." (0x2E) sorts before "_" (0x5F), so s.json comes first, and a space
        // sorts before ".", so the "(2)" file precedes the plain one.
        QCOMPARE(entries(out), QStringList({"s.json", stem + " (2).bmp", stem + ".bmp"}));
        QVERIFY2(r.err.contains(" (2).bmp: the name was taken earlier"), qPrintable(r.err));
        QFile json(out + "/s.json");
        QVERIFY(json.open(QIODevice::ReadOnly));
        const QByteArray bytes = json.readAll();
        QVERIFY(!bytes.toLower().contains("\\ud"));
        // Decoding and re-encoding gives back the same bytes only when the input is well-formed
        // UTF-8.
        QCOMPARE(QString::fromUtf8(bytes).toUtf8(), bytes); // well-formed UTF-8
        // Four members, as many as the two groups and their two layers.
        QCOMPARE(QJsonDocument::fromJson(bytes).object()["members"].toArray().size(), 4);
    }

    // A picture beyond the run's limit or its format's is refused at once, saying the limit
    // and the size, and the run goes on.
    void sizeLimits_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("says");
        // 70000 x 70000 is 4,900,000,000 pixels, above the default limit of 2,147,483,648, which
        // is 2^31.
        const QString limit = "70000 x 70000 pixels (4,900,000,000), more than the limit of ";
        for (const char* f : {"png", "jpg", "bmp", "webp", "psd"})
            QTest::newRow(f) << f << QStringList{} << limit + "2,147,483,648 (--max-pixels)";
        // Raising the limit to 5,000,000,000 lets the canvas pass the run's own check, so each
        // format's own limit is what refuses it.
        const QStringList raised{"--max-pixels", "5000000000"};
        QTest::newRow("jpg raised") << "jpg" << raised << "at most 65,500 pixels a side";
        QTest::newRow("bmp raised") << "bmp" << raised << "at most 4 GiB";
        QTest::newRow("webp raised") << "webp" << raised << "at most 16383 x 16383";
        QTest::newRow("psd raised") << "psd" << raised << "1 to 30000 pixels a side";
        // A lowered limit of 1,000 must appear in the message as given.
        QTest::newRow("png lowered")
            << "png" << QStringList{"--max-pixels=1000"} << "more than the limit of 1,000 (";
    }
    void sizeLimits() {
        QFETCH(QString, format);
        QFETCH(QStringList, options);
        QFETCH(QString, says);
        const QString dir = mf::test::freshDir();
        // The PSB claims a 70000-pixel square canvas while holding a single 1x1 layer.
        writeFile(dir + "/huge.psb", hugeCanvas(70000));
        QElapsedTimer took;
        took.start();
        const Result r =
            split(options + QStringList{"--canvas", "-f", format, "-o", dir, dir + "/huge.psb"});
        // The refusal must arrive within 10 seconds, before any picture of that size is made.
        QVERIFY(took.elapsed() < 10000);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(says), qPrintable(r.err));
        // Nothing is written next to the input.
        QCOMPARE(entries(dir), QStringList{"huge.psb"});
    }

    // A name made to drive the terminal is shown escaped, in failures and on the progress line.
    // A merged group takes its members' place, named as a layer at its place would be; the
    // manifest and the summary say what went into it.
    void mergedPictures_data() {
        QTest::addColumn<QString>("depth");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("summary");
        // Depth 0 merges the whole document into one picture named after it; depth 1 merges each
        // top-level group; depth 2 leaves Group 1 split, so the summary reports failures instead
        // of merged layers.
        QTest::newRow("the document") << "0" << QStringList{"src.json", "src.png"}
                                      << "2 files written, 3 layers drawn into merged pictures";
        QTest::newRow("top-level groups")
            << "1" << QStringList{"src.json", "src_1_Group 1.png", "src_2_Layer 0.png"}
            << "3 files written, 2 layers drawn into merged pictures";
        QTest::newRow("a hidden group is not drawn")
            << "2"
            << QStringList{"src.json", "src_2_Layer 0.png", "src_Group 1_1_Layer 1.png",
                           "src_Group 1_2_Layer 3.png"}
            << "4 files written, 0 failures";
    }
    void mergedPictures() {
        QFETCH(QString, depth);
        QFETCH(QStringList, files);
        QFETCH(QString, summary);
        const QString out = mf::test::freshDir();
        const Result r = split({"--merge", depth, "--format", "png", "--manifest", "-o", out,
                                mf::test::testdata("psd/groups/src.psd")});
        QCOMPARE(r.code, 0);
        // Only the start of standard error is compared, since other notes may follow the summary.
        QVERIFY2(r.err.startsWith(summary), qPrintable(r.err));
        QCOMPARE(entries(out), files);
        QFile json(out + "/src.json");
        QVERIFY(json.open(QIODevice::ReadOnly));
        const QJsonObject manifest = QJsonDocument::fromJson(json.readAll()).object();
        const QJsonArray members = manifest["members"].toArray();
        if (depth == "1") {
            // At depth 1 the first manifest member is flagged as merged and the second gives
            // "merged" as its reason.
            QCOMPARE(members[0]["merged"], QJsonValue(true));
            QCOMPARE(members[1]["why"], QJsonValue("merged"));
        }
        // A "picture" key appears only when the whole document is merged.
        QCOMPARE(manifest.contains("picture"), depth == "0");
        if (depth == "0") // the canvas, whatever the layers cover
            QCOMPARE(QImage(out + "/src.png").size(), QSize(300, 200));
    }

    // An artboard is its rectangle: members cut to it, over its background.
    void mergedArtboards_data() {
        // Each row names an artboard's file, its expected size, and the colour of its top-left
        // pixel.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRgb>("corner");
        QTest::newRow("its own colour")
            << "src_1_custom board.png" << QSize(598, 458) << qRgb(217, 117, 117);
        QTest::newRow("transparent, a group cut to it")
            << "src_2_transparent board.png" << QSize(869, 306) << qRgba(0, 0, 0, 0);
        QTest::newRow("white") << "src_3_white board.png" << QSize(1082, 722)
                               << qRgb(255, 255, 255);
    }
    void mergedArtboards() {
        QFETCH(QString, file);
        // The static local runs the command once, on the first row, and every later row reuses its
        // folder; the exit code is not checked, so a failed run shows up as a wrong size.
        static const QString out = [] {
            const QString dir = mf::test::freshDir();
            split({"--merge", "1", "-f", "png", "-o", dir,
                   mf::test::testdata("psd/artboards/src.psd")});
            return dir;
        }();
        const QImage picture(out + "/" + file);
        QTEST(picture.size(), "size");
        // The corner pixel shows the board's background: its own colour, transparent, or white.
        QTEST(picture.pixel(0, 0), "corner");
    }

    // What a merged picture leaves out is named by the kind of effect, only where enabled.
    void effectsNamedByKind_data() {
        // "says" must appear on standard error and "never" must not.
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("says");
        QTest::addColumn<QString>("never"); // a disabled effect, or the kind left unknown
        // Satin is named, while the disabled colour overlay is never mentioned.
        QTest::newRow("disabled by the master switch") << "effects"
                                                       << "1 members drawn without their satin"
                                                       << "colour overlay";
        // The group's own effect is named by kind, not by the generic wording.
        QTest::newRow("a group's own block") << "group-drop-shadows"
                                             << "1 members drawn without their drop shadow"
                                             << "their effects";
    }
    void effectsNamedByKind() {
        QFETCH(QString, document);
        QFETCH(QString, says);
        QFETCH(QString, never);
        const Result r = split({"--merge", "0", "-f", "bmp", "-o", mf::test::freshDir(),
                                mf::test::testdata("psd/" + document + "/src.psd")});
        QVERIFY2(r.err.contains(says) && !r.err.contains(never), qPrintable(r.err));
    }

    // Effects as the document's own composite shows them: a drop shadow blurred, spread,
    // offset by the global light, under its layer's soft edge; an inner shadow and glow.
    void effectsAsStored_data() {
        // Points beside a shadowed layer and inside the inner effects, with colours taken from the
        // document's stored composite.
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<QRgb>("stored");
        QTest::newRow("under the soft edge") << QPoint(120, 177) << qRgb(161, 112, 116);
        QTest::newRow("below, dark") << QPoint(120, 178) << qRgb(179, 120, 120);
        QTest::newRow("below, fading") << QPoint(120, 184) << qRgb(247, 241, 241);
        QTest::newRow("right, fading") << QPoint(176, 150) << qRgb(243, 233, 233);
        QTest::newRow("past its reach") << QPoint(120, 187) << qRgb(255, 255, 255);
        QTest::newRow("inner shadow") << QPoint(162, 66) << qRgb(248, 234, 6);
        QTest::newRow("inner glow") << QPoint(151, 92) << qRgb(254, 135, 233);
    }
    void effectsAsStored() {
        QFETCH(QPoint, at);
        QFETCH(QRgb, stored);
        // Rendered once on the first row and shared by every later row.
        static const QImage picture = [] {
            const QString out = mf::test::freshDir();
            split({"--merge", "0", "-f", "bmp", "-o", out,
                   mf::test::testdata("psd/effects/src.psd")});
            return QImage(out + "/src.bmp");
        }();
        const QRgb straight = picture.pixel(at); // flattened on white, as the host stores it
        // Composites channel c at alpha a over white, as (c*a + 255*(255 - a)) / 255; for example
        // c = 0 and a = 128 gives 32385 / 255 = 127.
        const auto onWhite = [a = qAlpha(straight)](int c) {
            return (c * a + 255 * (255 - a)) / 255;
        };
        const QRgb p =
            qRgb(onWhite(qRed(straight)), onWhite(qGreen(straight)), onWhite(qBlue(straight)));
        // Each channel may differ by at most 2 from the stored colour.
        QVERIFY2(qAbs(qRed(p) - qRed(stored)) <= 2 && qAbs(qGreen(p) - qGreen(stored)) <= 2 &&
                     qAbs(qBlue(p) - qBlue(stored)) <= 2,
                 qPrintable(QString::number(p, 16)));
    }

    // A layer drawn by itself shows its colour overlay, and nothing is said to be left out.
    void renderedWithColourOverlay() {
        const QString out = mf::test::freshDir();
        // --render draws each layer by itself, including its effects.
        const Result r = split({"--render", "-f", "png", "-o", out,
                                mf::test::testdata("psd/2026-blend-modes/src.psd")});
        QVERIFY2(!r.err.contains("Not drawn"), qPrintable(r.err));
        // Fixed colours at one point of two layers confirm that the overlay and the blend are
        // drawn.
        QCOMPARE(QImage(out + "/src_27_normal.png").pixel(40, 40), qRgb(65, 217, 217));
        QCOMPARE(QImage(out + "/src_24_multiply.png").pixel(40, 40), qRgb(62, 86, 72));
    }

    void namesAreEscaped() {
        const QString dir = mf::test::freshDir();
        mf::psd::WriteNode layer;
        // Escape and bell bytes in a layer name, which a terminal would act on if printed raw.
        layer.name = "\x1b]2;owned\x07";
        layer.image = QImage(4, 4, QImage::Format_ARGB32);
        layer.image.fill(Qt::red);
        mf::psd::writeDocument(dir + "/e.psd", {4, 4}, {layer});
        // A folder at the layer's output path forces a failure whose message contains the name.
        QVERIFY(QDir().mkpath(dir + "/e_1_" + layer.name + ".bmp"));
        const QString shown = "e_1_\\x1b]2;owned\\x07";
        Result r = split({"-f", "bmp", "-o", dir, dir + "/e.psd"});
        // The failure shows the name with its control bytes escaped, and no raw escape byte
        // reaches standard error.
        QVERIFY2(r.err.contains(shown) && !r.err.contains('\x1b'), qPrintable(r.err));
        QProcess script; // a terminal, for the progress line
        // script runs the command under a pseudo-terminal so it draws a progress line; -q silences
        // script, -e returns the command's exit code, -c gives the command, and the log goes to
        // /dev/null.
        script.start("script", {"-qec",
                                "COLUMNS=30 " MF_RUNTIME_DIR "/marrowfield-split -f bmp -o " + dir +
                                    "/out " + dir + "/e.psd",
                                "/dev/null"});
        QVERIFY(script.waitForFinished(30000));
        const QByteArray tty = script.readAllStandardOutput();
        // The progress line must reach one of 1/1 documents, shown at 100% or at 0%.
        QVERIFY2(tty.contains("100% 1/1") || tty.contains("0% 1/1"), tty.constData());
        QVERIFY2(!tty.contains("\x1b]2;"), tty.constData());
    }

    // PNG and lossless WebP hold exactly the pixels of the BMP files.
    void formatsKeepThePixels() {
        const QString out = mf::test::freshDir();
        const QStringList documents{mf::test::testdata("psd/layer-mask/src.psd"),
                                    mf::test::testdata("psd/16bits/src.psd"),
                                    mf::test::testdata("psd/cmyk/src.psd")};
        // The same three documents go to a separate folder for each format, so the file names line
        // up.
        for (const QString format : {"bmp", "png", "webp"})
            QCOMPARE(split(QStringList{"-f", format, "-o", out + "/" + format} + documents).code,
                     0);
        const QStringList bmps = entries(out + "/bmp");
        QVERIFY(bmps.size() >= 3);
        for (const QString& bmp : bmps) {
            const QImage want = QImage(out + "/bmp/" + bmp).convertToFormat(QImage::Format_ARGB32);
            for (const QString format : {"png", "webp"}) {
                // The matching file has the same stem with the extension swapped.
                const QString other =
                    out + "/" + format + "/" + QString(bmp).replace(".bmp", "." + format);
                // Both images are compared as ARGB32 with exact equality, so any lossy change
                // fails.
                QVERIFY2(QImage(other).convertToFormat(QImage::Format_ARGB32) == want,
                         qPrintable(other));
            }
        }
    }

    // Manifests follow their schema and psd-tools; with --canvas every file is canvas-sized and
    // drawn inside the layer's box; --visible-only passes over what psd-tools finds hidden.
    void manifestsAgreeWithPsdTools_data() {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("trimmed") << QStringList{"-f", "bmp"};
        QTest::newRow("canvas") << QStringList{"-f", "png", "--canvas"};
        QTest::newRow("visible only") << QStringList{"-f", "bmp", "--visible-only"};
        QTest::newRow("merged groups") << QStringList{"-f", "png", "--merge", "1"};
        QTest::newRow("merged documents") << QStringList{"-f", "bmp", "--merge", "0"};
        QTest::newRow("rendered") << QStringList{"-f", "png", "--render"};
    }
    void manifestsAgreeWithPsdTools() {
        QFETCH(QStringList, options);
        const QString out = mf::test::freshDir();
        QStringList documents;
        // Each named test document is taken as .psd if present, otherwise as .psb, and is left out
        // if neither exists.
        for (const char* name :
             {"groups", "layer-mask", "layer-offsets-read", "fill-opacity", "text-layer",
              "vector-layer", "smart-object", "adjustment-layers", "blend-mode", "pass-through",
              "nested", "clipping-mask", "layer-larger-than-drawing", "background", "psb"})
            if (QFile::exists(mf::test::testdata(QString("psd/%1/src.psd").arg(name))))
                documents << mf::test::testdata(QString("psd/%1/src.psd").arg(name));
            else if (QFile::exists(mf::test::testdata(QString("psd/%1/src.psb").arg(name))))
                documents << mf::test::testdata(QString("psd/%1/src.psb").arg(name));
        const Result r = split(options + QStringList{"--manifest", "-o", out} + documents);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QStringList manifests;
        for (const QString& f : entries(out))
            if (f.endsWith(".json"))
                manifests << out + "/" + f;
        // One manifest per document given.
        QCOMPARE(manifests.size(), documents.size());
        QProcess check;
        // The checker script receives the schema, then the manifests; --visible-only is passed on
        // so it applies the same rule.
        QStringList args{MF_SOURCE_DIR "/tests/export/split/check_manifest.py",
                         MF_SOURCE_DIR "/docs/manifest.schema.json"};
        if (options.contains("--visible-only"))
            args << "--visible-only";
        check.start("/usr/bin/python3", args + manifests);
        QVERIFY(check.waitForFinished(120000));
        QVERIFY2(check.exitCode() == 0,
                 (check.readAllStandardOutput() + check.readAllStandardError()).constData());
    }

    // Halves of a tree split by two processes at once give the files of one run.
    void twoProcessesSplitATree() {
        const QString top = mf::test::freshDir(), one = mf::test::freshDir(),
                      two = mf::test::freshDir();
        const QStringList names{"groups", "layer-mask", "cat", "nested"};
        // Even indices go to folder a and odd ones to b, so each half holds two documents.
        for (int i = 0; i < names.size(); ++i) {
            QDir().mkpath(top + (i % 2 ? "/b" : "/a"));
            QVERIFY(QFile::copy(mf::test::testdata("psd/" + names[i] + "/src.psd"),
                                top + (i % 2 ? "/b/" : "/a/") + names[i] + ".psd"));
        }
        // A single run over the whole tree is the reference.
        QCOMPARE(split({"-f", "png", "-o", one, top}).code, 0);
        QProcess halves[2];
        // Both halves run at the same time and write into the same folder.
        for (int i = 0; i < 2; ++i)
            halves[i].start(MF_RUNTIME_DIR "/marrowfield-split",
                            {"-f", "png", "-o", two, top + (i ? "/b" : "/a")});
        for (QProcess& p : halves)
            QVERIFY(p.waitForFinished(60000) && p.exitCode() == 0);
        // Equal names and equal bytes show that the concurrent runs neither collide nor name files
        // differently from one run.
        QCOMPARE(entries(two), entries(one));
        for (const QString& f : entries(one)) {
            QFile a(one + "/" + f), b(two + "/" + f);
            QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
            QVERIFY2(a.readAll() == b.readAll(), qPrintable(f));
        }
    }

    // An RGB document in Adobe RGB gives files that carry its profile, or with --srgb, files in
    // sRGB's colours that carry none.
    void foreignProfiles() {
        const QString dir = mf::test::freshDir(),
                      profile = "/usr/share/color/icc/compatibleWithAdobeRGB1998.icc";
        // The test is skipped when the profile file is absent.
        if (!QFile::exists(profile))
            QSKIP("icc-profiles-free is not installed");
        // A solid 16x16 colour is saved, then ImageMagick's convert moves it from sRGB into the
        // foreign profile and writes a PSD.
        QImage base(16, 16, QImage::Format_ARGB32);
        base.fill(qRgba(200, 40, 90, 255));
        QVERIFY(base.save(dir + "/base.png"));
        QVERIFY(QProcess::execute("convert",
                                  {dir + "/base.png", "-profile", "/usr/share/color/icc/sRGB.icc",
                                   "-profile", profile, dir + "/adobe.psd"}) == 0);
        QFile p(profile);
        QVERIFY(p.open(QIODevice::ReadOnly));
        const QByteArray icc = p.readAll();
        for (const QString format : {"jpg", "png", "webp"}) {
            // Each format is run twice, once keeping the profile and once with --srgb.
            for (const bool srgb : {false, true}) {
                const QString out = dir + "/" + format + (srgb ? "-srgb" : "");
                QCOMPARE(split(QStringList{"-f", format, "-o", out, dir + "/adobe.psd"} +
                               (srgb ? QStringList{"--srgb"} : QStringList{}))
                             .code,
                         0);
                const QStringList files = entries(out);
                QCOMPARE(files.size(), 1);
                QFile f(out + "/" + files[0]);
                QVERIFY(f.open(QIODevice::ReadOnly));
                const QByteArray bytes = f.readAll();
                // For WebP the raw bytes are searched for the profile; for the other formats
                // QImage reads back the embedded profile.
                const QByteArray carried = format == "webp"
                                               ? (bytes.contains(icc) ? icc : QByteArray())
                                               : QImage(f.fileName()).colorSpace().iccProfile();
                // The profile must be carried unchanged without --srgb, and absent with it.
                QCOMPARE(carried, srgb ? QByteArray() : icc);
                const QRgb pixel = QImage(f.fileName()).pixel(8, 8);
                // Only the sRGB output should give back a red within 3 of the original 200.
                QVERIFY2(srgb == (qAbs(qRed(pixel) - 200) <= 3),
                         qPrintable(QString::number(pixel, 16)));
            }
        }
    }
};

MF_TEST_MAIN(SplitCommandTest)
#include "tst_command.moc"
