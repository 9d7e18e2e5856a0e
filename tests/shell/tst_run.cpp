// The whole window path: adding the samples and running them through the built-in
// engine in every format; closing the window in the middle of a run; the start-up
// order of the splash and the host message.
#include "Automation.h"
#include "CloseOnStop.h"
#include "FileList.h"
#include "Form1.h"
#include "PsdEngine.h"
#include "ScriptedUi.h"
#include "SimHost.h"
#include "Splash.h"
#include "StopSignals.h"
#include "TestEnv.h"
#include "Yield.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QWindow>
#include <csignal>

using namespace mf;

namespace {

QStringList filesIn(const QString& dir) {
    QDir d(dir);
    return d.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

QStringList expectedStems(const QStringList& documents) {
    QProcess p;
    p.start("/usr/bin/python3",
            QStringList{MF_SOURCE_DIR "/tests/shell/expected_layers.py"} + documents);
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return {};
    QStringList stems =
        QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    stems.sort();
    stems.removeDuplicates();
    return stems;
}

// A document of `layers` layers "Layer N" of the given size, made by the benchmark's maker.
QString largeDocument(const QString& path, int layers, int width, int height) {
    const int status = QProcess::execute(
        MF_RUNTIME_DIR "/make-large",
        {path, QString::number(layers), QString::number(width), QString::number(height)});
    return status == 0 ? path : QString();
}

// The shown window over the built-in engine, set to write JPG files of `documents` into
// a fresh folder.
struct EngineWindow {
    explicit EngineWindow(const QStringList& documents) {
        psd::registerEngine();
        form.Form_Load();
        form.show();
        form.Text3()->setText(out + "/");
        QTest::mouseClick(form.Option2(), Qt::LeftButton);
        for (const QString& d : documents)
            form.ListView1()->append(d);
        ui.clear();
    }
    test::ScriptedUi ui;
    Form1 form;
    const QString out = test::freshDir("out");
};

} // namespace

class GuiRunTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() {
        test::resetSettings();
        resetClosingForTest();
    }
    void cleanup() { AutomationRegistry::remove(kHostProgId); }

    void samplesRunThroughTheEngine_data() {
        QTest::addColumn<QString>("format");
        QTest::newRow("psd") << "psd";
        QTest::newRow("jpg") << "jpg";
        QTest::newRow("bmp") << "bmp";
    }
    void samplesRunThroughTheEngine() {
        QFETCH(QString, format);
        psd::registerEngine();
        const QString samples = test::programDir() + "/Samples";
        QDir().mkpath(samples);
        QStringList copies;
        for (const QString& name : QDir(MF_RUNTIME_DIR "/Samples").entryList(QDir::Files)) {
            QVERIFY(QFile::copy(MF_RUNTIME_DIR "/Samples/" + name, samples + "/" + name));
            copies << samples + "/" + name;
        }
        QVERIFY(copies.size() >= 2);
        const QStringList stems = expectedStems(copies);
        if (stems.isEmpty())
            QSKIP("psd-tools (python3-psd-tools) is not available");

        test::ScriptedUi ui; // the samples question is answered No
        Form1 form;
        form.Form_Load();
        QVERIFY(ui.messages().isEmpty()); // the engine is there
        const QString out = test::freshDir("out");
        form.Text3()->setText(out + "/");
        QRadioButton* button = format == "psd"   ? form.Option1()
                               : format == "jpg" ? form.Option2()
                                                 : form.Option3();
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::mouseClick(form.PushButton9(), Qt::LeftButton);
        QCOMPARE(form.ListView1()->count(), copies.size());
        ui.clear();
        QTest::mouseClick(form.PushButton7(), Qt::LeftButton);

        const auto boxes = ui.messages();
        QVERIFY2(boxes.size() == 1, qPrintable(boxes.isEmpty() ? "" : boxes.first().text));
        QCOMPARE(boxes.first().text, QString("Done."));
        QCOMPARE(form.ProgressBar1()->value(), 0);
        QCOMPARE(form.mousePointer(), Form1::Pointer::Normal);

        QStringList expected;
        for (const QString& stem : stems)
            expected << stem + "." + format;
        expected.sort();
        QCOMPARE(filesIn(out), expected); // no temporary bitmap left either
        for (const QString& name : expected) {
            const QString path = out + "/" + name;
            if (format == "psd") {
                // Every written document opens again as one layer.
                const ObjectRef host = AutomationRegistry::create(kHostProgId);
                const ObjectRef doc = host->call("Open", {Value(path)}).toObject();
                QCOMPARE(doc->call("layers").toObject()->call("Count").toInt(), 1);
                doc->call("Close", {Value::int16(2)});
            } else {
                const QImage image(path);
                QVERIFY2(!image.isNull(), qPrintable(path));
                QVERIFY(image.width() > 0 && image.height() > 0);
                if (format == "bmp")
                    QVERIFY(image.hasAlphaChannel());
            }
        }
    }

    void closingTheWindowEndsARunAtOnce() {
        sim::SimHost host;
        host.addDocument("/docs/a.psd", {sim::Node::groupOf("G", {sim::Node::layer("L1")}),
                                         sim::Node::layer("Top")});
        host.addDocument("/docs/b.psd", {sim::Node::layer("B1")});
        host.install();
        test::ScriptedUi ui;
        Form1 form;
        form.Form_Load();
        form.show();
        const QString out = test::freshDir("out");
        form.Text3()->setText(out + "/");
        QTest::mouseClick(form.Option3(), Qt::LeftButton);
        form.ListView1()->append("/docs/a.psd");
        form.ListView1()->append("/docs/b.psd");
        host.clearLog();
        ui.clear();
        // The group walk yields at its start: the window closes there.
        QTimer closer;
        closer.setInterval(0);
        connect(&closer, &QTimer::timeout, &form, [&] {
            if (host.log().join('\n').contains("TypeName")) {
                closer.stop();
                form.close();
            }
        });
        closer.start();
        QTest::mouseClick(form.PushButton7(), Qt::LeftButton);
        QVERIFY(programClosing());
        const QStringList log = host.log();
        QVERIFY(log.join('\n').contains("TypeName"));
        QVERIFY(!log.join('\n').contains("L1"));    // nothing inside the group is touched
        QVERIFY(!log.join('\n').contains("b.psd")); // the second document is never opened
        QVERIFY(!log.join('\n').contains("quit"));
        QVERIFY(ui.messages().isEmpty()); // neither "Done." nor an error box
        QVERIFY(filesIn(out).isEmpty());
        resetClosingForTest();
    }

    // Inside one long document the window keeps painting, the bar shows each layer as its
    // work starts, and a close request ends the run at once, leaving only whole files.
    void longDocumentStaysResponsive() {
        const QString docs = test::freshDir("docs");
        QVERIFY(!largeDocument(docs + "/big.psd", 3, 2400, 1800).isEmpty());
        EngineWindow w({docs + "/big.psd"});
        test::ScriptedUi& ui = w.ui;
        Form1& form = w.form;
        const QString& out = w.out;
        QStringList painted;
        struct PaintLog : QObject {
            QStringList& log;
            PaintLog(QStringList& l) : log(l) {}
            bool eventFilter(QObject* o, QEvent* e) override {
                if (e->type() == QEvent::Paint)
                    log << static_cast<QProgressBar*>(o)->format();
                return false;
            }
        } paintLog(painted);
        form.ProgressBar1()->installEventFilter(&paintLog);
        QElapsedTimer sinceClose;
        QTimer closer; // timers run only where the window is kept responsive
        closer.setInterval(10);
        connect(&closer, &QTimer::timeout, &form, [&] {
            if (filesIn(out).contains("big_2_Layer 2.jpg")) {
                closer.stop();
                sinceClose.start();
                form.close();
            }
        });
        closer.start();
        QTest::mouseClick(form.PushButton7(), Qt::LeftButton);
        QVERIFY(programClosing());
        QVERIFY2(sinceClose.elapsed() < 1000, qPrintable(QString::number(sinceClose.elapsed())));
        QVERIFY(painted.contains("Saving Layer 3") && painted.contains("Saving Layer 2"));
        QVERIFY(ui.messages().isEmpty());
        const QStringList files = filesIn(out);
        QVERIFY(files.size() >= 2 && !files.contains("big_3_Layer 1.jpg"));
        for (const QString& f : files)
            QVERIFY2(QImage(out + '/' + f).size() == QSize(2400, 1800), qPrintable(f));
        QVERIFY(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot) ==
                files);
        resetClosingForTest();
    }

    // A click that arrives while a document is worked on waits for the run's next yield:
    // the format changes from the second document on, never inside the first.
    void inputWaitsForTheNextYield() {
        const QString docs = test::freshDir("docs");
        QVERIFY(!largeDocument(docs + "/one.psd", 3, 2400, 1800).isEmpty());
        QVERIFY(QFile::copy(docs + "/one.psd", docs + "/two.psd"));
        EngineWindow w({docs + "/one.psd", docs + "/two.psd"});
        Form1& form = w.form;
        const QString& out = w.out;
        bool clicked = false;
        QTimer clicker; // acts inside the first document's second layer, never at a yield
        clicker.setInterval(5);
        connect(&clicker, &QTimer::timeout, &form, [&] {
            if (clicked || form.ProgressBar1()->format() != "Saving Layer 2" ||
                filesIn(out).contains("one_3_Layer 1.jpg"))
                return;
            clicked = true;
            const QPointF at = form.Option3()->mapTo(&form, QPointF(8, 8));
            for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                QMouseEvent event(type, at, form.mapToGlobal(at), Qt::LeftButton,
                                  type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                  Qt::NoModifier);
                QCoreApplication::sendEvent(form.windowHandle(), &event);
            }
            QVERIFY(form.Option2()->isChecked()); // held back for now
        });
        clicker.start();
        QTest::mouseClick(form.PushButton7(), Qt::LeftButton);
        QVERIFY(clicked);
        QCOMPARE(filesIn(out),
                 QStringList({"one_1_Layer 3.jpg", "one_2_Layer 2.jpg", "one_3_Layer 1.jpg",
                              "two_1_Layer 3.bmp", "two_2_Layer 2.bmp", "two_3_Layer 1.bmp"}));
        QVERIFY(form.Option3()->isChecked());
    }

    // Several clicks, pointer moves and a key held during one document all act at the next
    // yield, in order, each where it was made; input held during the last document acts
    // before "Done." (here "Clear List": the list is empty when the box comes up).
    void heldInputActsInOrder_data() {
        QTest::addColumn<QString>("during");
        QTest::newRow("first document") << "one";
        QTest::newRow("last document") << "two";
    }
    void heldInputActsInOrder() {
        QFETCH(QString, during);
        const QString docs = test::freshDir("docs");
        QVERIFY(!largeDocument(docs + "/one.psd", 3, 2400, 1800).isEmpty());
        QVERIFY(QFile::copy(docs + "/one.psd", docs + "/two.psd"));
        EngineWindow w({docs + "/one.psd", docs + "/two.psd"});
        Form1& form = w.form;
        QWindow* window = form.windowHandle();
        QStringList acted;
        for (QRadioButton* b : {form.Option1(), form.Option2(), form.Option3()})
            connect(b, &QRadioButton::clicked, &form, [&acted, b] { acted << b->text(); });
        for (QPushButton* b : {form.PushButton16(), form.PushButton5()})
            connect(b, &QPushButton::clicked, &form, [&acted, b] { acted << b->text(); });
        int listAtDone = -1;
        w.ui.onMessage = [&](const test::ScriptedUi::Call& call) {
            if (call.text == "Done.")
                listAtDone = form.ListView1()->count();
        };
        const auto at = [&](QWidget* control) {
            return control->mapTo(&form, control->rect().center());
        };
        bool held = false;
        QTimer clicker; // acts inside a document's second or last layer, never at a yield
        clicker.setInterval(5);
        connect(&clicker, &QTimer::timeout, &form, [&] {
            const QString saving = form.ProgressBar1()->format();
            if (held || (saving != "Saving Layer 2" && saving != "Saving Layer 1") ||
                !filesIn(w.out).contains(during + "_1_Layer 3.jpg") ||
                filesIn(w.out).contains(during + "_3_Layer 1.jpg"))
                return;
            held = true;
            QTest::mouseClick(window, Qt::LeftButton, {}, at(form.Option3()));
            QTest::mouseMove(window, at(form.Text3()));
            QTest::mouseClick(window, Qt::LeftButton, {}, at(form.Option1()));
            QTest::mouseMove(window, at(form.PushButton7()));
            QTest::mouseClick(window, Qt::LeftButton, {}, at(form.PushButton16()));
            QTest::keyClick(window, Qt::Key_Space); // the focused "Help" once more
            if (during == "two")
                QTest::mouseClick(window, Qt::LeftButton, {}, at(form.PushButton5()));
            QTest::mouseMove(window, at(form.ListView1()));
            QVERIFY(acted.isEmpty()); // held back for now
        });
        clicker.start();
        QTest::mouseClick(form.PushButton7(), Qt::LeftButton);
        QVERIFY(held);
        QStringList expected{"BMP", "PSD", "Help", "Help"};
        if (during == "two")
            expected << "Clear List";
        QCOMPARE(acted, expected);
        if (during == "one") {
            QVERIFY(filesIn(w.out).contains("two_1_Layer 3.psd"));
        } else {
            QCOMPARE(listAtDone, 0);
            QCOMPARE(w.ui.messages().last().text, QString("Done."));
        }
    }

    // SIGTERM in the middle of a layer ends the run as a close does: the layer in flight
    // leaves nothing behind (no temporary bitmap, no temporary folder), and the status
    // names the signal.
    void stopSignalEndsTheRunAsACloseDoes() {
        const QString docs = test::freshDir("docs");
        QVERIFY(!largeDocument(docs + "/one.psd", 3, 2400, 1800).isEmpty());
        EngineWindow w({docs + "/one.psd"});
        catchStopSignals();
        closeOnStopSignal(w.form);
        bool raised = false;
        QTimer stopper;
        stopper.setInterval(5);
        connect(&stopper, &QTimer::timeout, &w.form, [&] {
            if (!raised && w.form.ProgressBar1()->format() == "Saving Layer 2") {
                raised = true;
                ::raise(SIGTERM);
            }
        });
        stopper.start();
        QTest::mouseClick(w.form.PushButton7(), Qt::LeftButton);
        QVERIFY(raised);
        const QStringList left =
            QDir(w.out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        QCOMPARE(left, QStringList{"one_1_Layer 3.jpg"});
        QCOMPARE(exitStatus(0), 128 + SIGTERM);
        resetClosingForTest();
    }

    // The program waiting idle, in its window or a dialog, ends on SIGINT or SIGTERM.
    void stopSignalEndsTheIdleProgram_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGTERM") << SIGTERM;
    }
    void stopSignalEndsTheIdleProgram() {
        QFETCH(int, signal);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_HOME", test::freshDir("config"));
        p.setProcessEnvironment(env);
        p.start(MF_RUNTIME_DIR "/marrowfield", QStringList());
        QVERIFY(p.waitForStarted());
        QVERIFY(!p.waitForFinished(1500)); // up and waiting
        ::kill(pid_t(p.processId()), signal);
        QVERIFY(p.waitForFinished(3000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 128 + signal);
    }

    // The command line writes straight from the document's rows, on several threads; its
    // files are the window's, byte for byte, and what it reports does not depend on how
    // many layers it writes at once.
    void commandLineWritesTheWindowsBytes_data() {
        QTest::addColumn<QString>("format");
        for (const char* f : {"psd", "jpg", "bmp"})
            QTest::newRow(f) << f;
    }
    void commandLineWritesTheWindowsBytes() {
        QFETCH(QString, format);
        const QString docs = test::freshDir("docs");
        QStringList list;
        for (const char* c : {"16bits", "32bits", "cmyk", "layer-mask", "groups", "indexed",
                              "bitmap-rle", "grayscale", "nested", "psb"}) {
            const QString source = test::testdata(
                QString("psd/%1/src.ps%2").arg(c).arg(QString(c) == "psb" ? 'b' : 'd'));
            list << docs + '/' + c + source.right(4);
            QVERIFY(QFile::copy(source, list.last()));
        }
        list << docs + "/missing.psd"; // a failure among them, reported in its place
        psd::registerEngine();
        test::ScriptedUi ui;
        Form1 form;
        form.Form_Load();
        const QString window = test::freshDir("window");
        form.Text3()->setText(window + "/");
        QTest::mouseClick(format == "psd"   ? form.Option1()
                          : format == "jpg" ? form.Option2()
                                            : form.Option3(),
                          Qt::LeftButton);
        for (const QString& d : list)
            form.ListView1()->append(d);
        QTest::mouseClick(form.PushButton7(), Qt::LeftButton);

        const auto files = [](const QString& dir) {
            QMap<QString, QByteArray> all;
            for (const QString& f : filesIn(dir)) {
                QFile file(dir + '/' + f);
                all[f] = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            }
            return all;
        };
        const auto split = [&](int jobs, const QString& out) {
            QProcess p;
            p.start(
                MF_RUNTIME_DIR "/marrowfield-split",
                QStringList{"--format", format, "--jobs", QString::number(jobs), "--output", out} +
                    list);
            p.waitForFinished(120000);
            return QString::fromUtf8(p.readAllStandardError());
        };
        const QString one = test::freshDir("one"), many = test::freshDir("many");
        const QString reports = split(1, one);
        QCOMPARE(split(3, many), reports);
        QVERIFY(reports.contains("missing.psd"));
        const auto expected = files(window);
        QVERIFY(expected.size() > 10);
        const auto written = files(one);
        QCOMPARE(written.keys(), expected.keys());
        for (const QString& f : expected.keys())
            QVERIFY2(written[f] == expected[f], qPrintable(f));
        QVERIFY(files(many) == expected);
    }

    void hostMessageComesAfterTheSplash() {
        AutomationRegistry::remove(kHostProgId);
        QDir().mkpath(test::programDir() + "/Splash");
        QImage picture(120, 80, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        QVERIFY(picture.save(test::programDir() + "/Splash/splash.png"));
        Splash::setShownSecondsForTest(0.05);
        test::ScriptedUi ui;
        Form1 form;
        bool splashHiddenAtMessage = false;
        bool formHiddenAtMessage = false;
        ui.onMessage = [&](const test::ScriptedUi::Call&) {
            splashHiddenAtMessage = form.splash() && form.splash()->isHidden();
            formHiddenAtMessage = !form.isVisible();
        };
        form.Form_Load();
        Splash::setShownSecondsForTest(4);
        QCOMPARE(ui.messages().size(), 1);
        QVERIFY(ui.messages().first().text.startsWith("Photoshop is not installed"));
        QVERIFY(form.splash()->testAttribute(Qt::WA_WState_ExplicitShowHide)); // it was shown
        QVERIFY(splashHiddenAtMessage);
        QVERIFY(formHiddenAtMessage);
    }
};

MF_TEST_MAIN(GuiRunTest)
#include "tst_run.moc"
