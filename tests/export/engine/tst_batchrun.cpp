/*
 * Drives the whole batch export through mf::runBatch against a simulated automation host, a
 * scripted dialog recorder and a TestWindow. Each test checks up to three records of a run: the
 * host calls from log(), the window events with message boxes placed among them, and the files
 * left in a fresh output folder. Rig builds that world, and its boxes(), log() and files() reduce
 * the raw records to stable text by folding the output folder to OUT and temporary bitmap paths to
 * TEMP. The tests cover call order, progress values, output naming, error reports and their step
 * numbers, unsafe names and failures inside nested groups. They also cover changes made during
 * yields: editing the list, switching format or folder, starting a second run, or closing the
 * program.
 */
#include "BatchRun.h"
#include "LayerWalk.h"
#include "PsdEngine.h"
#include "PsdWriter.h"
#include "ScriptedUi.h"
#include "SimHost.h"
#include "TestEnv.h"
#include "TestWindow.h"
#include "Yield.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QRegularExpression>

#include <malloc.h>

using mf::OutputFormat;
using mf::sim::Node;
using mf::sim::SimHost;

namespace {

// Tail that the expected error report texts end with, after the file and step number.
const QString kSupport = "\r\rPlease email screenshot of this message to support@quorvane.example";

// One run's world: recorded dialogs, the simulated host, a window and an output folder.
struct Rig {
    // Records every dialog the run shows, so tests can read titles, icons and texts in order.
    mf::test::ScriptedUi ui;
    SimHost host;
    mf::test::TestWindow window;
    // Declared before out, which is built from it; members are initialised in declaration order.
    QString root = mf::test::freshDir();
    QString out = root + "/out";

    Rig() {
        QDir().mkpath(out);
        // A trailing slash is added because the run prepends the folder text verbatim to each
        // output name, as folderTextWithoutFinalSlash shows.
        window.folder = out + "/";
        // Registers the simulated host so the run's host creation finds it; individual tests undo
        // this with uninstall or make it fail with failCreation.
        host.install();
        // Copies each message box into the window's event list, so its place among busy, progress
        // and yield events can be compared.
        ui.onMessage = [this](const mf::test::ScriptedUi::Call& c) {
            window.events << "box " + c.text;
        };
    }
    mf::RunOutcome run() { return mf::runBatch(window); }

    // "step description" for each error report, the text of any other box.
    QStringList boxes() const {
        // Captures the step number an error report gives after "at line" and before the two
        // carriage returns of its tail.
        static const QRegularExpression line("at line (\\d+)\r\r");
        QStringList result;
        for (const auto& m : ui.messages()) {
            // Boxes other than error reports, such as "Done." or "No files added.", are kept
            // whole.
            if (m.title != "Application Error") {
                result << m.text;
                continue;
            }
            // Keeps only the step number and the report's first line, its description, with the
            // output folder shown as OUT, e.g. "132 Cannot open ...".
            result << line.match(m.text).captured(1) + ' ' +
                          m.text.section("\r\n", 0, 0).replace(out, "OUT");
        }
        return result;
    }
    QStringList log() const {
        // Temporary bitmaps live in a hidden folder under the output folder whose name holds 16
        // random hex digits, so their paths are folded to TEMP to keep expected logs fixed.
        static const QRegularExpression temp("OUT/\\.mf-[0-9a-f]{16}\\.d/[^\"]*\\.bmp");
        // Replacing out first turns the temporary paths into OUT/.mf-..., which is the form the
        // pattern matches.
        QStringList lines = host.log();
        for (QString& l : lines)
            l = l.replace(out, "OUT").replace(temp, "TEMP");
        return lines;
    }
    // Lists hidden and system entries too, so a leftover temporary folder makes a comparison fail;
    // sorted by name for stable lists.
    QStringList files(const QString& dir = {}) const {
        return QDir(dir.isEmpty() ? out : dir)
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDir::Name);
    }
};

// Host calls made for one picture layer: its type, its name, then Copy.
QStringList layerCalls(const QString& object) {
    return {object + ".TypeName()", object + ".name()", object + ".Copy()"};
}

// Host calls a PSD export adds for each layer: open the temporary bitmap, save it as the target,
// close it.
QStringList tempCalls(const QString& target) {
    return {"app.Open(Text(\"TEMP\"))", "temp.SaveAs(Text(\"OUT/" + target + "\"))",
            "temp.Close()"};
}

} // namespace

class BatchRunTest : public QObject {
    Q_OBJECT

private slots:
    void callSequence_data() {
        QTest::addColumn<OutputFormat>("format");
        QTest::addColumn<QString>("ext");
        QTest::newRow("psd") << OutputFormat::Psd << "psd";
        QTest::newRow("jpg") << OutputFormat::Jpg << "jpg";
        QTest::newRow("bmp") << OutputFormat::Bmp << "bmp";
    }
    // Pins the exact host call order for one document holding a top-level layer and a layer inside
    // a group, in each format; only PSD adds the temporary open, save and close.
    void callSequence() {
        QFETCH(OutputFormat, format);
        QFETCH(QString, ext);
        Rig r;
        r.host.addDocument(
            "/d/Poster.final.psd",
            {Node::layer("Sky", {3, 2}), Node::groupOf("Front", {Node::layer("Title", {5, 4})})});
        r.window.entries = {"/d/Poster.final.psd"};
        r.window.format = format;
        QVERIFY(r.run().started);

        const QString doc = "Poster.final.psd";
        QStringList expected = {"create(Photoshop.Application)",
                                "app.Open(Text(\"/d/Poster.final.psd\"))", doc + ".layers()",
                                doc + ".layers.Count()", doc + ".layers(Int32(1))"};
        // Objects in the log are named by their path from the document, joined with ">".
        expected << layerCalls(doc + ">Sky");
        if (format == OutputFormat::Psd)
            expected << tempCalls("Poster.final_1_Sky.psd");
        // A group is asked for its own layer list and count, and its members are indexed with
        // Int16 where top-level layers use Int32.
        expected << doc + ".layers(Int32(2))" << doc + ">Front.TypeName()" << doc + ">Front.name()"
                 << doc + ">Front.layers()" << doc + ">Front.layers.Count()"
                 << doc + ">Front.layers(Int16(1))" << layerCalls(doc + ">Front>Title");
        if (format == OutputFormat::Psd)
            expected << tempCalls("Poster.final_Front_1_Title.psd");
        // The document is closed and the host quit only after every layer is handled.
        expected << doc + ".Close(Int16(2))"
                 << "app.quit()";
        QCOMPARE(r.log(), expected);

        // One yield before the document, one at the group and one after the last document; with a
        // single document the value is 100 at once, and the bar is reset to 0 after busy off.
        QCOMPARE(r.window.events,
                 QStringList({"busy on", "yield", "value 100", "text Saving Sky", "yield",
                              "text Saving Title", "yield", "text Progress Bar", "box Done.",
                              "busy off", "value 0"}));
        // The closing "Done." box carries the application title and no icon.
        const auto done = r.ui.messages().last();
        QCOMPARE(done.title, mf::kAppTitle);
        QCOMPARE(done.icon, mf::MsgIcon::None);

        // Output names are base name, the group names, the position in the parent and the layer
        // name, joined by underscores.
        const QString sky = "Poster.final_1_Sky." + ext,
                      title = "Poster.final_Front_1_Title." + ext;
        QCOMPARE(r.files(), QStringList({sky, title}));
        const QImage skyImage(r.out + '/' + sky, format == OutputFormat::Jpg ? "jpeg" : "bmp");
        QCOMPARE(skyImage.size(), QSize(3, 2));
        QCOMPARE(QImage(r.out + '/' + title).size(), QSize(5, 4));
        // JPEG compression alters colours, so the exact pixel is compared only for the other
        // formats.
        if (format != OutputFormat::Jpg)
            QCOMPARE(skyImage.pixelColor(2, 1), SimHost::colourOf(doc + ">Sky"));
    }

    // An empty list ends with one warning box, before any host call and without busy or progress
    // events.
    void emptyList() {
        Rig r;
        QVERIFY(r.run().started);
        QCOMPARE(r.boxes(), QStringList{"No files added."});
        QCOMPARE(r.ui.messages().first().icon, mf::MsgIcon::Exclamation);
        QCOMPARE(r.ui.messages().first().title, mf::kAppTitle);
        QVERIFY(r.host.log().isEmpty());
        QCOMPARE(r.window.events, QStringList{"box No files added."});
    }

    // Values are position * 100 / count, rounded half up: with 8 documents, 1 * 100 / 8 = 12.5
    // gives 13; with 3, 66.67 gives 67.
    void progressValues_data() {
        QTest::addColumn<int>("n");
        QTest::addColumn<QList<int>>("values");
        QTest::newRow("1") << 1 << QList<int>{100};
        QTest::newRow("3") << 3 << QList<int>{33, 67, 100};
        QTest::newRow("8, halves up") << 8 << QList<int>{13, 25, 38, 50, 63, 75, 88, 100};
    }
    void progressValues() {
        QFETCH(int, n);
        QFETCH(QList<int>, values);
        Rig r;
        QStringList expected{"busy on"};
        for (int i = 0; i < n; ++i) {
            const QString path = QString("/d/doc%1.psd").arg(i);
            r.host.addDocument(path, {});
            r.window.entries << path;
            // Each document yields before its progress value is set.
            expected << "yield" << QString("value %1").arg(values[i]);
        }
        expected << "yield" // what the last document held acts before "Done."
                 << "text Progress Bar"
                 << "box Done."
                 << "busy off"
                 << "value 0";
        r.run();
        QCOMPARE(r.window.events, expected);
    }

    // The base is the file name up to its last dot, and empty when the file name has none; a dot
    // in a folder name does not count.
    void baseNames_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("base");
        QTest::newRow("several dots") << "/d/two.parts.psd"
                                      << "two.parts";
        QTest::newRow("no dot") << "/d/noext"
                                << "";
        QTest::newRow("leading dot") << "/d/.hidden.psd"
                                     << ".hidden";
        QTest::newRow("final dot") << "/d/trail."
                                   << "trail";
        QTest::newRow("empty piece") << "/d/a..psd"
                                     << "a.";
        QTest::newRow("relative") << "name.psd"
                                  << "name";
        QTest::newRow("dot in folder") << "/d.x/plain"
                                       << "";
    }
    void baseNames() {
        QFETCH(QString, path);
        QFETCH(QString, base);
        // mf::baseName is checked directly and then through a run, so the output file uses the
        // same base.
        QCOMPARE(mf::baseName(path), base);
        Rig r;
        r.host.addDocument(path, {Node::layer("L")});
        r.window.entries = {path};
        r.run();
        // An empty base still gives a file, "_1_L.bmp".
        QCOMPARE(r.files(), QStringList{base + "_1_L.bmp"});
    }

    // A document that cannot be opened gives three reports, the open failure and two later steps
    // that find no document, and the run goes on to the next entry.
    void documentThatCannotBeOpened() {
        Rig r;
        r.host.addDocument("/d/good.psd", {Node::layer("L")});
        r.window.entries = {"/d/missing.psd", "/d/good.psd"};
        r.run();
        const QString unset = "Object variable or With block variable not set";
        QCOMPARE(r.boxes(), QStringList({"132 Cannot open \"/d/missing.psd\": no such document",
                                         "134 " + unset, "176 " + unset, "Done."}));
        // The full report names the failing file after "file: " and ends with the support tail.
        QCOMPARE(r.ui.messages().first().text,
                 "Cannot open \"/d/missing.psd\": no such document\r\nin "
                 "Tessaly11/7/2013.Form1.PushButton7_Click \r\nfile: /d/missing.psdat line 132" +
                     kSupport);
        // The third report still names the missing file.
        QVERIFY(r.ui.messages()[2].text.contains("file: /d/missing.psdat line 176"));
        QCOMPARE(r.files(), QStringList{"good_1_L.bmp"});
        // Only the document that opened is closed.
        QCOMPARE(r.log().filter("Close(Int16(2))"), QStringList{"good.psd.Close(Int16(2))"});
    }

    void hostThatCannotBeCreated_data() {
        QTest::addColumn<bool>("registered");
        QTest::newRow("creation fails") << true;
        QTest::newRow("nothing registered") << false;
    }
    // Whether creation fails or nothing is registered, the host step reports once, each of the two
    // entries then reports the same three steps, and one more report follows before "Done.".
    void hostThatCannotBeCreated() {
        QFETCH(bool, registered);
        Rig r;
        if (registered)
            r.host.failCreation();
        else
            r.host.uninstall();
        r.host.addDocument("/d/a.psd", {Node::layer("L")});
        r.window.entries = {"/d/a.psd", "/d/a.psd"};
        r.run();
        QStringList steps;
        // Keeps only the step number of each box, or "Done." whole.
        for (const QString& b : r.boxes())
            steps << b.section(' ', 0, 0);
        QCOMPARE(steps,
                 QStringList({"104", "132", "134", "176", "132", "134", "176", "182", "Done."}));
        QCOMPARE(r.ui.messages().first().text,
                 "ActiveX component can't create object\r\nin "
                 "Tessaly11/7/2013.Form1.PushButton7_Click \r\nfile: at line 104" +
                     kSupport);
        // No host means nothing is written, yet the run still ends normally.
        QVERIFY(r.files().isEmpty());
        // The progress bar is still reset at the end.
        QCOMPARE(r.window.events.last(), QString("value 0"));
    }

    // A failure deep in nested groups, or in the save of a layer inside a group, abandons the rest
    // of the outermost group but not the layers after it.
    void failureInNestedGroups_data() {
        QTest::addColumn<OutputFormat>("format");
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("member");
        QTest::addColumn<int>("skip");
        QTest::addColumn<QStringList>("files");
        QTest::newRow("copy, deepest")
            << OutputFormat::Bmp << "doc.psd>G1>G2>G3>C"
            << "Copy" << 0 << QStringList{"doc_1_A.bmp", "doc_3_F.bmp", "doc_G1_1_B.bmp"};
        QTest::newRow("count of a group")
            << OutputFormat::Bmp << "doc.psd>G1>G2>G3.layers"
            << "Count" << 0 << QStringList{"doc_1_A.bmp", "doc_3_F.bmp", "doc_G1_1_B.bmp"};
        // Here skip is 1, and the expected files show the save of A going through while the one of
        // B inside G1 fails.
        QTest::newRow("psd save in a group")
            << OutputFormat::Psd << "temp"
            << "SaveAs" << 1 << QStringList{"doc_1_A.psd", "doc_3_F.psd"};
    }
    void failureInNestedGroups() {
        QFETCH(OutputFormat, format);
        QFETCH(QString, object);
        QFETCH(QString, member);
        QFETCH(int, skip);
        QFETCH(QStringList, files);
        Rig r;
        r.host.addDocument(
            "/d/doc.psd",
            {Node::layer("A"),
             Node::groupOf("G1", {Node::layer("B"),
                                  Node::groupOf("G2", {Node::groupOf("G3", {Node::layer("C"),
                                                                            Node::layer("D")})}),
                                  Node::layer("E")}),
             Node::layer("F")});
        r.host.failOn(object, member, "refused", 440, skip, 1);
        r.window.entries = {"/d/doc.psd"};
        r.window.format = format;
        r.run();
        // A failure anywhere under G1 gives one report at the group step; E, later in G1, is never
        // touched, while F after the group is still saved.
        QCOMPARE(r.boxes(), QStringList({"138 refused", "Done."}));
        QCOMPARE(r.files(), files); // no temporary bitmap left behind either
        QVERIFY(r.log().filter(">E.").isEmpty());
        QVERIFY(r.log().filter(">D.").isEmpty());
    }

    // Layers with no picture are passed over in every format, and numbering keeps the position
    // within the group, so L is 2.
    void layersWithoutPicturePassedOver() {
        Rig r;
        r.host.addDocument(
            "/d/doc.psd",
            {Node::empty("Adjust"), Node::groupOf("G", {Node::empty("Fill"), Node::layer("L")})});
        r.window.entries = {"/d/doc.psd"};
        QImage earlier(2, 2, QImage::Format_ARGB32);
        earlier.fill(Qt::red);
        // A picture already on the clipboard must not be exported in place of an empty layer.
        QGuiApplication::clipboard()->setImage(earlier);
        for (OutputFormat f : {OutputFormat::Psd, OutputFormat::Jpg, OutputFormat::Bmp}) {
            r.window.format = f;
            // Clears recorded boxes so each format's run is checked alone; files accumulate across
            // the three runs.
            r.ui.clear();
            r.run();
            QCOMPARE(r.boxes(), QStringList{"Done."});
        }
        QCOMPARE(r.files(), QStringList({"doc_G_2_L.bmp", "doc_G_2_L.jpg", "doc_G_2_L.psd"}));
    }

    // Yields come 1 before one.psd, 2 at its group G and 3 before two.psd; a changed format
    // applies from the next layer saved, a changed folder from the next document.
    void formatAndFolderChangesDuringRun() {
        Rig r;
        const QString out2 = mf::test::freshDir();
        r.host.addDocument("/d/one.psd", {Node::layer("A"), Node::groupOf("G", {Node::layer("B")}),
                                          Node::layer("C")});
        r.host.addDocument("/d/two.psd", {Node::layer("D")});
        r.window.entries = {"/d/one.psd", "/d/two.psd"};
        r.window.format = OutputFormat::Psd;
        r.window.onYield = [&](int n) {
            if (n == 2) // the group's yield
                r.window.format = OutputFormat::Bmp;
            if (n == 3) {
                r.window.format = OutputFormat::Jpg;
                r.window.folder = out2 + "/";
            }
        };
        r.run();
        QCOMPARE(r.boxes(), QStringList{"Done."});
        // A was saved as PSD before the switch; B and C, saved after it, are bitmaps.
        QCOMPARE(r.files(), QStringList({"one_1_A.psd", "one_3_C.bmp", "one_G_1_B.bmp"}));
        QCOMPARE(r.files(out2), QStringList{"two_1_D.jpg"});
    }

    // The output folder moved away and a link to another put in its place between two
    // layers: the rest of the run goes on in the folder it started with, under the same text.
    void outputFolderSwappedMidRun_data() {
        QTest::addColumn<OutputFormat>("format");
        QTest::addColumn<int>("after"); // layers saved before the swap
        for (const auto& [name, format] : {std::pair{"bmp", OutputFormat::Bmp},
                                           {"jpg", OutputFormat::Jpg},
                                           {"psd", OutputFormat::Psd}})
            for (const int after : {1, 2, 3})
                QTest::newRow(qPrintable(QString("%1, after %2").arg(name).arg(after)))
                    << format << after;
    }
    // Uses the real PSD engine in place of the simulated host, on a document written for the test:
    // A, B, group G holding C and D, then E.
    void outputFolderSwappedMidRun() {
        QFETCH(OutputFormat, format);
        QFETCH(int, after);
        Rig r;
        r.host.uninstall();
        mf::psd::registerEngine(); // the PSD export opens its temporary bitmap itself
        // Removes the engine's registration when the test ends, even after a failed check, so
        // later tests do not find it.
        const auto unregister =
            qScopeGuard([] { mf::AutomationRegistry::remove(mf::kHostProgId); });
        const auto layer = [](const QString& name) {
            mf::psd::WriteNode n;
            n.name = name;
            n.image = QImage(4, 3, QImage::Format_ARGB32);
            n.image.fill(Qt::darkCyan);
            return n;
        };
        mf::psd::WriteNode group;
        group.kind = mf::psd::WriteNode::Kind::Group;
        group.name = "G";
        group.children = {layer("C"), layer("D")};
        const QString doc = r.root + "/doc.psd";
        mf::psd::writeDocument(doc, {4, 3}, {layer("A"), layer("B"), group, layer("E")});
        const QString moved = r.root + "/moved", other = r.root + "/other";
        QVERIFY(QDir().mkpath(other));
        int saving = 0;
        // saving counts the Saving texts seen so far; with after = 1 the swap happens as the
        // second layer's text is shown.
        r.window.onText = [&](const QString& text) {
            if (text.startsWith("Saving ") && saving++ == after)
                QVERIFY(QDir().rename(r.out, moved) && QFile::link(other, r.out));
        };
        r.window.entries = {doc};
        r.window.format = format;
        r.run();
        QCOMPARE(r.boxes(), QStringList{"Done."});
        // Names follow position in the parent, so E is 4 because group G takes 3.
        QStringList expected{"doc_1_A", "doc_2_B", "doc_4_E", "doc_G_1_C", "doc_G_2_D"};
        const QString extension = format == OutputFormat::Bmp   ? ".bmp"
                                  : format == OutputFormat::Jpg ? ".jpg"
                                                                : ".psd";
        for (QString& name : expected)
            name += extension;
        // Every file lands in the folder the run started with, now moved, and none through the
        // link.
        QCOMPARE(r.files(moved), expected);
        QCOMPARE(r.files(other), QStringList());
    }

    // With no format selected, each layer is still copied but nothing is written.
    void noFormatSelectedWritesNothing() {
        Rig r;
        r.host.addDocument("/d/doc.psd",
                           {Node::layer("A"), Node::groupOf("G", {Node::layer("B")})});
        r.window.entries = {"/d/doc.psd"};
        r.window.format = OutputFormat::None;
        r.run();
        QCOMPARE(r.boxes(), QStringList{"Done."});
        QVERIFY(r.files().isEmpty());
        QCOMPARE(r.log().filter(".Copy()").size(), 2);
    }

    // Output names keep layer names as given and number every item of a parent, groups included.
    void outputNames() {
        Rig r;
        r.host.addDocument(
            "/d/Poster.final.psd",
            {Node::groupOf("Front", {Node::layer("a"), Node::layer("b"), Node::layer("c"),
                                     Node::groupOf("Text", {Node::layer("Title")})}),
             Node::layer("Sky"), Node::layer("Sea"), Node::groupOf("A", {Node::layer("x", {1, 1})}),
             Node::groupOf("A", {Node::layer("x", {2, 2})}), Node::layer(" odd %1 name ")});
        r.window.entries = {"/d/Poster.final.psd"};
        r.run();
        // Sky is 2 and Sea 3 because Front is 1; the odd name keeps its spaces and its literal %1
        // and is 6.
        QCOMPARE(r.files(), QStringList({"Poster.final_2_Sky.bmp", "Poster.final_3_Sea.bmp",
                                         "Poster.final_6_ odd %1 name .bmp",
                                         "Poster.final_A_1_x.bmp", "Poster.final_Front_1_a.bmp",
                                         "Poster.final_Front_2_b.bmp", "Poster.final_Front_3_c.bmp",
                                         "Poster.final_Front_Text_1_Title.bmp"}));
        // Equal stems: the later layer replaces the earlier one.
        QCOMPARE(QImage(r.out + "/Poster.final_A_1_x.bmp").size(), QSize(2, 2));
        // The progress text shows the name unchanged, with both spaces.
        QVERIFY(r.window.events.contains("text Saving  odd %1 name "));
    }

    // A name path as deep as a group walk may go holds memory linear in its depth.
    void deepNamePath() {
        // 4001 paths, each one group deeper than the last; if each held its own copy of the whole
        // chain, the sum of depths, about 8 million names, would far exceed the 1 MiB allowed.
        std::vector<mf::NamePath> paths;
        paths.reserve(4001);
        paths.emplace_back(QStringLiteral("Doc"));
        const QString group = QStringLiteral("G");
        // mallinfo2 from glibc reports the bytes in use, so the difference measures what the new
        // paths hold.
        const size_t before = mallinfo2().uordblks;
        while (paths.size() < 4001)
            paths.push_back(paths.back().within(group));
        QVERIFY(mallinfo2().uordblks < before + (size_t(1) << 20));
        // paths[2] is Doc within G within G, so the stem is the folder text, the names, position 3
        // and the layer name.
        QCOMPARE(mf::outputStem("out/", paths[2], 3, "L"), QStringLiteral("out/Doc_G_G_3_L"));
    }

    // The folder text lacks a final slash, to show the run adds none.
    void folderTextWithoutFinalSlash() {
        Rig r;
        r.host.addDocument("/d/doc.psd", {Node::layer("L")});
        r.window.entries = {"/d/doc.psd"};
        r.window.folder = r.out;
        r.window.format = OutputFormat::Jpg;
        r.run();
        QCOMPARE(r.boxes(), QStringList{"Done."});
        // The folder text is prepended verbatim, so ".../out" plus "doc_1_L.jpg" puts the file
        // beside out in root.
        QCOMPARE(r.files(r.root), QStringList({"out", "outdoc_1_L.jpg"}));
    }

    // A slash or NUL in a layer or group name is refused before anything is written; the rows pin
    // which steps report it in each format.
    void unsafeNames_data() {
        const QString slash = "\"/\", which would place the file outside the output folder.";
        const QString nul = "a NUL character, which no file name can hold.";
        const QString unset = "Object variable or With block variable not set";
        QTest::addColumn<OutputFormat>("format");
        QTest::addColumn<bool>("inGroup");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("boxes");
        const QString layerSlash = "Cannot save the layer \"a/b\": its name holds " + slash;
        QTest::newRow("layer, bmp")
            << OutputFormat::Bmp << false << "a/b" << QStringList{"172 " + layerSlash, "Done."};
        QTest::newRow("layer, psd") << OutputFormat::Psd << false << "a/b"
                                    << QStringList{"146 " + layerSlash, "148 File not found",
                                                   "150 " + layerSlash, "152 " + unset, "Done."};
        const QString layerNul = "Cannot save the layer \"a\\0b\": its name holds " + nul;
        // The NUL is built with QChar(0) so the QString holds it in the middle.
        QTest::newRow("layer, jpg, NUL")
            << OutputFormat::Jpg << false << QString("a") + QChar(0) + "b"
            << QStringList{"160 " + layerNul, "162 File not found", "164 " + layerNul, "Done."};
        QTest::newRow("group, psd")
            << OutputFormat::Psd << true << "../x/y"
            << QStringList{"138 Cannot save the layer \"L\": the name of its group \"../x/y\" "
                           "holds " +
                               slash,
                           "Done."};
    }
    void unsafeNames() {
        QFETCH(OutputFormat, format);
        QFETCH(bool, inGroup);
        QFETCH(QString, name);
        QFETCH(QStringList, boxes);
        Rig r;
        // A folder named like the stem for a layer "a" catches any write that would resolve "a/b"
        // into it.
        QDir().mkpath(r.out + "/doc_1_a");
        r.host.addDocument("/d/doc.psd",
                           {inGroup ? Node::groupOf(name, {Node::layer("L")}) : Node::layer(name)});
        r.window.entries = {"/d/doc.psd"};
        r.window.format = format;
        r.run();
        QCOMPARE(r.boxes(), boxes);
        // Nothing is written inside the output folder, inside the trap folder, beside the output
        // folder, or through a temporary bitmap.
        QCOMPARE(r.files(), QStringList{"doc_1_a"});
        QVERIFY(r.files(r.out + "/doc_1_a").isEmpty());
        QCOMPARE(r.files(r.root), QStringList{"out"});
        QVERIFY(r.log().filter("TEMP").isEmpty());
    }

    void earlierBitmapExportSurvives_data() {
        QTest::addColumn<OutputFormat>("format");
        QTest::addColumn<QString>("written");
        QTest::newRow("jpg") << OutputFormat::Jpg << "doc_1_L.jpg";
        QTest::newRow("psd") << OutputFormat::Psd << "doc_1_L.psd";
    }
    // JPG and PSD exports go through a temporary bitmap; an earlier .bmp with the same stem must
    // keep its bytes.
    void earlierBitmapExportSurvives() {
        QFETCH(OutputFormat, format);
        QFETCH(QString, written);
        Rig r;
        QFile earlier(r.out + "/doc_1_L.bmp");
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("keep");
        earlier.close();
        r.host.addDocument("/d/doc.psd", {Node::layer("L")});
        r.window.entries = {"/d/doc.psd"};
        r.window.format = format;
        r.run();
        QCOMPARE(r.boxes(), QStringList{"Done."});
        QCOMPARE(r.files(), QStringList({"doc_1_L.bmp", written}));
        QVERIFY(earlier.open(QIODevice::ReadOnly));
        QCOMPARE(earlier.readAll(), QByteArray("keep"));
    }

    void temporaryBitmapRemovedOnFailure_data() {
        QTest::addColumn<OutputFormat>("format");
        QTest::addColumn<bool>("inGroup");
        QTest::addColumn<QString>("box");
        QTest::newRow("jpg, top level")
            << OutputFormat::Jpg << false
            << "164 Cannot save the image. GDI+ Error:7 (OUT/doc_1_L.jpg: Is a directory)";
        QTest::newRow("jpg, group")
            << OutputFormat::Jpg << true
            << "138 Cannot save the image. GDI+ Error:7 (OUT/doc_G_1_L.jpg: Is a directory)";
        QTest::newRow("psd, top level") << OutputFormat::Psd << false << "150 refused";
        QTest::newRow("psd, group") << OutputFormat::Psd << true << "138 refused";
    }
    // A folder at the JPEG's name, or a refused temporary save for PSD, makes the export fail; the
    // hidden temporary folder must be gone, leaving only the blocker.
    void temporaryBitmapRemovedOnFailure() {
        QFETCH(OutputFormat, format);
        QFETCH(bool, inGroup);
        QFETCH(QString, box);
        Rig r;
        const QString blocker = inGroup ? "doc_G_1_L.jpg" : "doc_1_L.jpg";
        QDir().mkpath(r.out + '/' + blocker); // a folder where the JPEG should go
        // Only the PSD rows reach temp.SaveAs; the JPEG rows fail on the blocker first.
        r.host.failOn("temp", "SaveAs", "refused");
        r.host.addDocument("/d/doc.psd",
                           {inGroup ? Node::groupOf("G", {Node::layer("L")}) : Node::layer("L")});
        r.window.entries = {"/d/doc.psd"};
        r.window.format = format;
        r.run();
        QCOMPARE(r.boxes(), QStringList({box, "Done."}));
        QCOMPARE(r.files(), QStringList{blocker});
    }

    // With the folder missing, the JPEG export fails at the temporary bitmap and at two later
    // steps, then the run ends normally.
    void missingOutputFolder() {
        Rig r;
        r.host.addDocument("/d/doc.psd", {Node::layer("L")});
        r.window.entries = {"/d/doc.psd"};
        r.window.folder = r.out + "/missing/";
        r.window.format = OutputFormat::Jpg;
        r.run();
        QCOMPARE(r.boxes(),
                 QStringList({"160 Path not found: OUT/missing/doc_1_L.bmp", "162 File not found",
                              "164 Cannot save the image. GDI+ Error:2", "Done."}));
        QVERIFY(r.files().isEmpty());
    }

    // With Copy refused, the red picture left on the clipboard must not be saved as the layer.
    void failedCopySkipsTheExport() {
        Rig r;
        QImage earlier(2, 2, QImage::Format_ARGB32);
        earlier.fill(Qt::red);
        QGuiApplication::clipboard()->setImage(earlier);
        r.host.addDocument("/d/doc.psd", {Node::layer("L")});
        r.host.failOn("doc.psd>L", "Copy", "refused");
        r.window.entries = {"/d/doc.psd"};
        r.run();
        QCOMPARE(r.boxes(), QStringList({"142 refused", "Done."}));
        QVERIFY(r.files().isEmpty());
    }

    // log().mid(2) drops the host creation and the Open; no layer is read after Count fails.
    void failedLoopHeadSkipsTheLoop() {
        Rig r;
        r.host.addDocument("/d/doc.psd", {Node::layer("L")});
        r.host.failOn("doc.psd.layers", "Count", "refused");
        r.window.entries = {"/d/doc.psd"};
        r.run();
        QCOMPARE(r.boxes(), QStringList({"134 refused", "Done."}));
        QCOMPARE(r.log().mid(2), QStringList({"doc.psd.layers()", "doc.psd.layers.Count()",
                                              "doc.psd.Close(Int16(2))", "app.quit()"}));
    }

    // Clearing the list at the first yield makes the progress step divide by a zero count and the
    // entry lookup throw TestWindow's IndexOutOfBounds; two division reports appear and the run
    // still ends with "Done.".
    void listEmptiedDuringTheYield() {
        Rig r;
        r.host.addDocument("/d/a.psd", {});
        r.window.entries = {"/d/a.psd", "/d/a.psd"};
        r.window.onYield = [&](int n) {
            if (n == 1)
                r.window.entries.clear();
        };
        r.run();
        const QStringList boxes = r.boxes();
        QCOMPARE(boxes.mid(0, 2), QStringList({"110 Division by zero", "112 Index out of bounds"}));
        // With no entry left, the report's file part is empty.
        QVERIFY(r.ui.messages().first().text.contains("\r\nfile: at line 110\r\r"));
        QCOMPARE(boxes.filter("110 Division by zero").size(), 2);
        QCOMPARE(boxes.last(), QString("Done."));
    }

    // Dropping the last entry at the second yield: progress uses the current count, so the second
    // document gives 2 of 2 = 100, and asking for the third entry fails.
    void listShortenedDuringTheYield() {
        Rig r;
        for (const QString p : {"/d/a.psd", "/d/b.psd", "/d/c.psd"}) {
            r.host.addDocument(p, {});
            r.window.entries << p;
        }
        r.window.onYield = [&](int n) {
            if (n == 2)
                r.window.entries.removeLast();
        };
        r.run();
        QCOMPARE(r.window.events.filter("value "),
                 QStringList({"value 33", "value 100", "value 100", "value 0"}));
        QCOMPARE(r.boxes(), QStringList({"112 Index out of bounds", "Done."}));
        // The report names the file of the previous round, b.psd.
        QVERIFY(r.ui.messages().first().text.contains("file: /d/b.psdat line 112"));
    }

    // A run started from inside a yield of an active run reports that it did not start and creates
    // no second host.
    void secondStartIgnored() {
        Rig r;
        r.host.addDocument("/d/a.psd", {Node::layer("L")});
        r.window.entries = {"/d/a.psd"};
        bool secondStarted = true;
        r.window.onYield = [&](int) {
            QVERIFY(mf::runActive());
            secondStarted = mf::runBatch(r.window).started;
        };
        QVERIFY(r.run().started);
        QVERIFY(!secondStarted);
        // The first run clears its active mark when it ends.
        QVERIFY(!mf::runActive());
        QCOMPARE(r.boxes(), QStringList{"Done."});
        QCOMPARE(r.log().filter("create").size(), 1);
    }

    // Closing during the group's yield throws ProgramClosing out of runBatch, with no message box,
    // the run marked inactive and the group's name as the last host call.
    void closingTheWindowDuringARun() {
        Rig r;
        r.host.addDocument("/d/a.psd", {Node::layer("A"), Node::groupOf("G", {Node::layer("B")})});
        r.host.addDocument("/d/b.psd", {Node::layer("C")});
        r.window.entries = {"/d/a.psd", "/d/b.psd"};
        r.window.onYield = [&](int n) {
            if (n == 2) { // inside the group walk
                mf::beginClosing();
                mf::yieldToEvents();
            }
        };
        bool closed = false;
        try {
            r.run();
        } catch (const mf::ProgramClosing&) {
            closed = true;
        }
        // Resets the global closing state before any check can return early, so later tests start
        // unaffected.
        mf::resetClosingForTest();
        QVERIFY(closed);
        QVERIFY(!mf::runActive());
        QVERIFY(r.ui.messages().isEmpty());
        QCOMPARE(r.log().last(), QString("a.psd>G.name()"));
        // A, saved before the close, stays; B inside the group is never written.
        QCOMPARE(r.files(), QStringList{"a_1_A.bmp"});
    }
};

MF_TEST_MAIN(BatchRunTest)
#include "tst_batchrun.moc"
