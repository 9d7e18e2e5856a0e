// The main window: layout, start-up sequence, pointer rule, Help, skin, closing.
#include "Automation.h"
#include "FileList.h"
#include "Form1.h"
#include "Guard.h"
#include "MainRoutines.h"
#include "QtUi.h"
#include "ScriptedUi.h"
#include "Settings.h"
#include "TestEnv.h"
#include "Yield.h"

#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QStyleOption>
#include <QTextLayout>
#include <QTimer>

using namespace mf;

namespace {

// Records what the presence check does with the host.
struct RecordingHost : AutomationObject {
    // Points into the test's own list, so every member the code under test calls on the host shows
    // up there in call order.
    QStringList* calls;
    explicit RecordingHost(QStringList* c) : calls(c) {}
    // Records only the member name and drops the arguments; the empty Value it returns is all the
    // presence check gets back.
    Value call(const QString& member, const Args&) override {
        calls->append(member);
        return {};
    }
};

// The exact text the missing-host message must carry, compared whole, so any change to the wording
// has to be made here too.
const QString kNotInstalled = "Photoshop is not installed on this computer. You need to have it "
                              "installed to use this software.";

// Local, scene and global positions are all the same point, which is enough to make the widget's
// enter handling run without moving a real pointer.
void sendEnter(QWidget* w) {
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QCoreApplication::sendEvent(w, &enter);
}

// The next control in the tab chain, skipping the inner parts of composite widgets.
QWidget* nextControl(QWidget* w) {
    // Starts one step along the chain, so w itself is returned only after the walk has gone all
    // the way round.
    QWidget* next = w->nextInFocusChain();
    // Skips unnamed widgets, Qt's own "qt_" parts, and anything that contains w or lies inside it,
    // such as a list view's viewport.
    while (next != w && (next->objectName().isEmpty() || next->objectName().startsWith("qt_") ||
                         next->isAncestorOf(w) || w->isAncestorOf(next)))
        next = next->nextInFocusChain();
    return next;
}

// Where a word-wrapped label starts its lines (after the first).
QList<int> lineStarts(const QLabel* label) {
    // QTextLayout does not break at a plain '\n', so explicit newlines become line separators to
    // match how the label shows them.
    QTextLayout layout(QString(label->text()).replace('\n', QChar::LineSeparator), label->font());
    QTextOption option;
    option.setWrapMode(label->wordWrap() ? QTextOption::WordWrap : QTextOption::NoWrap);
    layout.setTextOption(option);
    QList<int> starts;
    layout.beginLayout();
    // Each line gets the label's content width, so wrapping follows what the label actually has
    // room for.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(label->contentsRect().width());
        // The first line always starts at 0 and is left out; only real break points are collected.
        if (line.textStart() > 0)
            starts << line.textStart();
    }
    layout.endLayout();
    return starts;
}

} // namespace

class Form1Test : public QObject {
    Q_OBJECT
    QStringList hostCalls;

private Q_SLOTS:
    // Each test starts from cleared settings and a host that is present, and the host records into
    // a fresh call list.
    void init() {
        test::resetSettings();
        hostCalls.clear();
        AutomationRegistry::add(kHostProgId,
                                [this] { return std::make_shared<RecordingHost>(&hostCalls); });
    }
    // Unregisters the host so the next init registers it again from scratch; tests that need no
    // host remove it themselves.
    void cleanup() { AutomationRegistry::remove(kHostProgId); }

    void layoutFollowsTheTwipsTable() {
        test::ScriptedUi ui;
        Form1 form;
        form.Form_Load();
        QCOMPARE(form.windowTitle(), QString("Marrowfield"));
        // Pixel sizes and the geometries below are fixed values, so any change to the layout table
        // must update them here.
        QCOMPARE(form.size(), QSize(536, 405));
        QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
        QCOMPARE(form.PushButton16()->geometry(), QRect(8, 8, 520, 27));
        QCOMPARE(form.ListView1()->geometry(), QRect(8, 42, 520, 105));
        QCOMPARE(form.PushButton9()->geometry(), QRect(272, 186, 256, 27));
        QCOMPARE(form.Option2()->parentWidget(), form.Frame2());
        QCOMPARE(form.Option2()->geometry(), QRect(96, 20, 65, 17));
        QCOMPARE(form.PushButton4()->parentWidget(), form.Frame1());
        QCOMPARE(form.PushButton4()->geometry(), QRect(456, 20, 49, 23));
        QCOMPARE(form.ProgressBar1()->geometry(), QRect(8, 370, 520, 27));
        // The control is placed under the client area rather than hidden, so it exists but cannot
        // be seen.
        QVERIFY(form.Creator()->geometry().top() >= form.height()); // below the client area
        QCOMPARE(form.PushButton7()->text(), QString("Start Saving Layers"));
        QCOMPARE(form.Frame1()->title(), QString("Save To Folder"));
        QCOMPARE(form.Frame2()->title(), QString("Save As"));
        QCOMPARE(form.ProgressBar1()->text(), QString("Progress Bar"));
        QCOMPARE(form.ListView1()->toolTip(),
                 QString("Drag and drop files here. Double-click item to remove it. Move bar to "
                         "right and out of window to reveal full names."));
        QCOMPARE(form.font().family(), QString("Arial"));
        QVERIFY(form.font().bold());
        QCOMPARE(form.PushButton1()->font().pointSizeF(), 11.25);
        QCOMPARE(form.palette().color(QPalette::Window), QColor(Qt::white));
        QCOMPARE(form.Option1()->palette().color(QPalette::Window), QColor(Qt::white));
        QVERIFY(!form.windowIcon().isNull());
        for (const char* name :
             {"PushButton16", "ListView1", "PushButton1", "PushButton6", "PushButton5",
              "PushButton9", "Frame2", "Option1", "Option2", "Option3", "Frame1", "Text3",
              "PushButton4", "PushButton7", "ProgressBar1", "Creator"})
            QVERIFY2(form.findChild<QWidget*>(name), name);
        // Tab order by the table's indexes.
        QCOMPARE(nextControl(form.ListView1()), form.PushButton16());
        // Each pair checks one step of the tab order; nextControl skips the inner widgets so the
        // named controls follow one another directly.
        QCOMPARE(nextControl(form.PushButton9()), form.PushButton7());
        QCOMPARE(nextControl(form.Text3()), form.PushButton4());
        QCOMPARE(nextControl(form.Option3()), form.Option2());
    }

    void loadCentresTheWindow() {
        test::ScriptedUi ui;
        Form1 form;
        form.Form_Load();
        const QRect screen = form.screen()->geometry();
        const QRect outer(form.pos(), form.frameGeometry().size());
        // Allows one pixel either way, because halving an odd size difference rounds.
        QVERIFY(qAbs(outer.center().x() - screen.center().x()) <= 1);
        QVERIFY(qAbs(outer.center().y() - screen.center().y()) <= 1);
    }

    void firstStartStoresDesktopFolderAndPsd() {
        test::ScriptedUi ui;
        Form1 form;
        form.Form_Load();
        // With no stored settings, the folder defaults to the desktop with a trailing separator,
        // and both defaults are written back at once.
        QCOMPARE(form.Text3()->text(), DesktopFolder() + "/");
        QVERIFY(form.Option1()->isChecked());
        QCOMPARE(form.selectedFormat(), OutputFormat::Psd);
        QCOMPARE(settings::read("Folder", "none"), DesktopFolder() + "/");
        QCOMPARE(settings::read("Option", "none"), QString("1"));
        QVERIFY(ui.messages().isEmpty());
    }

    // Covers values above and below the range and a value that is not a number; each must leave
    // all three options unchecked.
    void storedOptionOutsideOneToThreeSelectsNothing_data() {
        QTest::addColumn<QString>("stored");
        QTest::newRow("4") << "4";
        QTest::newRow("0") << "0";
        QTest::newRow("not a number") << "two";
    }
    void storedOptionOutsideOneToThreeSelectsNothing() {
        QFETCH(QString, stored);
        settings::write("Option", stored);
        test::ScriptedUi ui;
        Form1 form;
        form.Form_Load();
        QVERIFY(!form.Option1()->isChecked() && !form.Option2()->isChecked() &&
                !form.Option3()->isChecked());
        QCOMPARE(form.selectedFormat(), OutputFormat::None);
        // The bad value stays in settings unchanged, so loading does not overwrite what it could
        // not use.
        QCOMPARE(settings::read("Option", ""), stored);
    }

    void choicesPersistIntoTheNextStart() {
        test::ScriptedUi ui;
        {
            // The inner scope destroys the first window before the second loads, so the second can
            // only see what reached the settings.
            Form1 first;
            first.Form_Load();
            QTest::mouseClick(first.Option3(), Qt::LeftButton);
            QCOMPARE(settings::read("Option", ""), QString("3"));
            // setText alone, with no typing, is enough for the folder to be there at the next
            // start.
            first.Text3()->setText("/srv/out/");
        }
        Form1 second;
        second.Form_Load();
        QVERIFY(second.Option3()->isChecked());
        QCOMPARE(second.Text3()->text(), QString("/srv/out/"));
    }

    void typingIntoTheFolderBoxStoresEveryChange() {
        test::ScriptedUi ui;
        Form1 form;
        form.Form_Load();
        // Clearing the box first means the stored value is exactly the typed text, with no default
        // left in front of it.
        form.Text3()->clear();
        QTest::keyClicks(form.Text3(), "/tmp/a");
        QCOMPARE(settings::read("Folder", ""), QString("/tmp/a"));
        QTest::keyClick(form.Text3(), Qt::Key_Backspace);
        QCOMPARE(settings::read("Folder", ""), QString("/tmp/"));
    }

    void folderButtonAddsOneSeparator_data() {
        QTest::addColumn<QString>("picked");
        QTest::addColumn<QString>("expected");
        // The root row shows that a path already ending in a separator gets none added; the cancel
        // row shows that an empty pick keeps the folder as it was.
        QTest::newRow("folder") << "/data/images"
                                << "/data/images/";
        QTest::newRow("root") << "/"
                              << "/";
        QTest::newRow("cancel") << ""
                                << "/before/";
    }
    void folderButtonAddsOneSeparator() {
        QFETCH(QString, picked);
        QFETCH(QString, expected);
        settings::write("Folder", "/before/");
        test::ScriptedUi ui;
        Form1 form;
        form.Form_Load();
        ui.folders.enqueue(picked);
        QTest::mouseClick(form.PushButton4(), Qt::LeftButton);
        // The last recorded dialog must be the folder picker with this caption, which proves the
        // button went through the scripted UI.
        QCOMPARE(ui.calls.last().kind, QString("folder"));
        QCOMPARE(ui.calls.last().text, QString("Select Folder"));
        QCOMPARE(form.Text3()->text(), expected);
        QCOMPARE(settings::read("Folder", ""), expected);
    }

    void missingHostIsSaidBeforeTheWindowShows() {
        // With no host registered, creating it fails, so the load takes the not-installed path.
        AutomationRegistry::remove(kHostProgId);
        test::ScriptedUi ui;
        Form1 form;
        bool visibleAtMessage = true;
        bool titledAtMessage = false;
        // Captures the window's state at the moment the message is shown, not after the load
        // returns.
        ui.onMessage = [&](const test::ScriptedUi::Call&) {
            visibleAtMessage = form.isVisible();
            titledAtMessage = form.windowTitle() == "Marrowfield"; // after the splash step
        };
        form.Form_Load();
        QCOMPARE(ui.messages().size(), 1);
        const auto box = ui.messages().first();
        QCOMPARE(box.text, kNotInstalled);
        QCOMPARE(box.title, QString("Marrowfield"));
        QCOMPARE(box.icon, MsgIcon::None);
        QCOMPARE(box.buttons, MsgButtons::Ok);
        // The message comes while the window is still hidden but already titled, and the window
        // can still be shown afterwards.
        QVERIFY(!visibleAtMessage);
        QVERIFY(titledAtMessage);
        form.show();
        QVERIFY(form.isVisible());
    }

    void presentHostIsQuitOnceAtStartUp() {
        test::ScriptedUi ui;
        Form1 form;
        form.Form_Load();
        // A present host gets exactly one call, "quit", and no message.
        QCOMPARE(hostCalls, QStringList{"quit"});
        QVERIFY(ui.messages().isEmpty());
    }

    void homePageOpensOnlyOnDrawSeven_data() {
        QTest::addColumn<double>("draw");
        QTest::addColumn<bool>("opened");
        // The row names pair each draw with n = floor(draw × 100) + 1: for example 0.0599 gives
        // 5.99, floor 5, n = 6, while 0.06 gives n = 7.
        QTest::newRow("n=7") << 0.065 << true;
        QTest::newRow("n=7 low edge") << 0.06 << true;
        QTest::newRow("n=6") << 0.0599 << false;
        QTest::newRow("n=8") << 0.07 << false;
        QTest::newRow("n=1") << 0.0 << false;
        QTest::newRow("n=100") << 0.999 << false;
    }
    void homePageOpensOnlyOnDrawSeven() {
        QFETCH(double, draw);
        QFETCH(bool, opened);
        test::ScriptedUi ui;
        ui.draw = draw;
        Form1 form;
        form.Form_Load();
        int urls = 0;
        // Counts every openUrl call, so a second open on the winning draw would fail the check as
        // well.
        for (const auto& c : ui.calls)
            if (c.kind == "openUrl") {
                ++urls;
                QCOMPARE(c.text, kHomePage);
            }
        QCOMPARE(urls, opened ? 1 : 0);
    }

    void pointerRuleLeavesTheBusyPointerAlone() {
        test::ScriptedUi ui;
        Form1 form;
        form.Form_Load();
        sendEnter(form.PushButton7());
        QCOMPARE(form.mousePointer(), Form1::Pointer::Hand);
        // Without HAND-M.CUR the hand looks like the arrow.
        QCOMPARE(form.PushButton7()->cursor().shape(), Qt::ArrowCursor);
        // The list's viewport, not the list itself, receives the pointer events, so that is where
        // the enter is sent.
        sendEnter(form.ListView1()->viewport());
        QCOMPARE(form.mousePointer(), Form1::Pointer::Normal);
        sendEnter(form.Option2()); // option buttons change nothing
        QCOMPARE(form.mousePointer(), Form1::Pointer::Normal);
        // While busy, every surface, the window included, keeps the wait pointer whatever it would
        // otherwise set.
        form.setBusy(true);
        for (QWidget* w : {static_cast<QWidget*>(form.PushButton1()),
                           static_cast<QWidget*>(form.ListView1()->viewport()),
                           static_cast<QWidget*>(form.Frame1()), static_cast<QWidget*>(&form)}) {
            sendEnter(w);
            QCOMPARE(form.mousePointer(), Form1::Pointer::Busy);
        }
        QCOMPARE(form.PushButton1()->cursor().shape(), Qt::WaitCursor);
        QCOMPARE(form.ListView1()->cursor().shape(), Qt::WaitCursor);
        // Leaving busy lets a button set the hand again on its next enter.
        form.setBusy(false);
        sendEnter(form.PushButton1());
        QCOMPARE(form.mousePointer(), Form1::Pointer::Hand);
    }

    void handPointerComesFromTheCursorFile() {
        // A cursor file is an icon file of type 2 whose entry holds the hot spot.
        QImage image(32, 32, QImage::Format_ARGB32);
        image.fill(Qt::red);
        const QString ico = test::programDir() + "/tmp.ico";
        QVERIFY(image.save(ico, "ICO"));
        QFile in(ico);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QByteArray data = in.readAll();
        in.close();
        // Turns the saved icon into a cursor file: byte 2 sets type 2, and bytes 4 to 7 of the
        // first entry, little-endian, give hot spot x = 5 and y = 3, matching the check below.
        data[2] = 2;
        data[6 + 4] = 5;
        data[6 + 5] = 0;
        data[6 + 6] = 3;
        data[6 + 7] = 0;
        // The file goes into the program folder under the name the window loads its hand cursor
        // from.
        QFile out(test::programDir() + "/HAND-M.CUR");
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(data);
        out.close();
        test::ScriptedUi ui;
        Form1 form;
        form.Form_Load();
        QCOMPARE(form.handCursor().shape(), Qt::BitmapCursor);
        QCOMPARE(form.handCursor().hotSpot(), QPoint(5, 3));
        // The loaded bitmap cursor is what a button receives when the pointer enters it.
        sendEnter(form.PushButton5());
        QCOMPARE(form.PushButton5()->cursor().shape(), Qt::BitmapCursor);
    }

    void helpShowsTheContactAddress() {
        test::ScriptedUi ui;
        Form1 form;
        form.Form_Load();
        QTest::mouseClick(form.PushButton16(), Qt::LeftButton);
        QCOMPARE(ui.messages().size(), 1);
        QCOMPARE(ui.messages().first().text,
                 "Questions? Please contact Team Quorvane at " + kContactPage);
        QCOMPARE(ui.messages().first().title, QString("Marrowfield"));
        QCOMPARE(ui.messages().first().icon, MsgIcon::None);
    }

    void failingHelpStepGivesTheErrorReportBox() {
        test::ScriptedUi ui;
        Form1 form;
        form.Form_Load();
        bool first = true;
        ui.onMessage = [&](const test::ScriptedUi::Call&) {
            // Only the first message throws; std::exchange clears the flag, so the error box that
            // follows is recorded normally.
            if (std::exchange(first, false))
                throw AppError(7, "Out of memory");
        };
        QTest::mouseClick(form.PushButton16(), Qt::LeftButton);
        // Two messages are expected: the Help box that threw, then the error report built from the
        // thrown code and text.
        QCOMPARE(ui.messages().size(), 2);
        const auto box = ui.messages().at(1);
        QCOMPARE(box.title, QString("Application Error"));
        QCOMPARE(box.icon, MsgIcon::Exclamation);
        QCOMPARE(box.text, QString("Out of memory\r\nin Tessaly11/7/2013.Form1.PushButton16_Click "
                                   "at line 100\r\rPlease email screenshot of this message to "
                                   "support@quorvane.example"));
    }

    void skinIsAppliedOnlyWithTheSkinFile() {
        test::ScriptedUi ui;
        {
            Form1 plain;
            plain.Form_Load();
            // Without the skin file the framework is never called and frames keep their white
            // background.
            QVERIFY(plain.SkinFramework1.calls().isEmpty());
            QCOMPARE(plain.Frame1()->palette().color(QPalette::Window), QColor(Qt::white));
        }
        // The skin file is looked for at this path under the program folder.
        QDir(test::programDir()).mkpath("x");
        QFile skin(test::programDir() + "/x/o.cjs");
        QVERIFY(skin.open(QIODevice::WriteOnly));
        skin.write("QPushButton { color: #123456; }");
        skin.close();
        Form1 form;
        form.Form_Load();
        const auto& calls = form.SkinFramework1.calls();
        // The calls must come in exactly this order and number, with the skin path passed first
        // together with an empty second argument.
        QCOMPARE(calls.size(), 6);
        QCOMPARE(calls[0].member, 2);
        QCOMPARE(calls[0].kind, QString("call"));
        QCOMPARE(calls[0].args, (QVariantList{test::programDir() + "/x/o.cjs", QString()}));
        QCOMPARE(calls[1].member, 1);
        QCOMPARE(calls[1].kind, QString("get"));
        QCOMPARE(calls[2].member, 1);
        QCOMPARE(calls[2].args.first().toInt(), 1);
        QCOMPARE(calls[3].member, 5);
        QCOMPARE(calls[4].member, 10);
        QCOMPARE(calls[5].member, 3);
        QVERIFY(form.styleSheet().contains("#123456"));
        // Once skinned, the white surfaces take the default button face colour instead of white.
        const QColor face = QPalette().color(QPalette::Button);
        QCOMPARE(form.Option1()->palette().color(QPalette::Window), face);
        QCOMPARE(form.palette().color(QPalette::Window), face);
    }

    void whiteSurfacesKeepDarkText_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("Save As caption") << "Frame2";
        QTest::newRow("Save To Folder caption") << "Frame1";
        QTest::newRow("PSD") << "Option1";
        QTest::newRow("JPG") << "Option2";
        QTest::newRow("BMP") << "Option3";
    }
    void whiteSurfacesKeepDarkText() {
        QFETCH(QString, name);
        const QPalette desktop = QApplication::palette();
        // Restores the desktop palette even when a check fails and leaves the test early.
        const auto restore = qScopeGuard([&] { QApplication::setPalette(desktop); });
        QApplication::setPalette(test::darkDesktopPalette());
        test::ScriptedUi ui;
        Form1 form;
        form.Form_Load();
        QWidget* w = form.findChild<QWidget*>(name);
        QRect text;
        if (auto* frame = qobject_cast<QGroupBox*>(w)) {
            // The frame's caption area is estimated as the title's width plus 16 pixels of
            // padding, one text line high.
            text = QRect(0, 0, frame->fontMetrics().horizontalAdvance(frame->title()) + 16,
                         frame->fontMetrics().height());
        } else {
            QStyleOptionButton option;
            option.initFrom(w);
            text = w->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, w);
        }
        // Samples a pixel near the right edge, away from the text, to confirm the surface itself
        // is still white under a dark palette.
        QCOMPARE(w->grab(QRect(w->width() - 2, 2, 1, 1)).toImage().pixelColor(0, 0),
                 QColor(Qt::white));
        QVERIFY2(test::darkPixels(w, text) > 10, "the text is dark on the white surface");
    }

    void handGoesWhenThePointerLeavesAButton_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("surface");
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<bool>("busy");
        // Gaps between controls, where only the background or a frame lies.
        QTest::newRow("to the window") << "PushButton1"
                                       << "Form1" << QPoint(268, 166) << false;
        // Each point lies in a gap inside the given surface; the childAt check below confirms that
        // no control covers it.
        QTest::newRow("to a frame") << "PushButton4"
                                    << "Frame1" << QPoint(452, 30) << false;
        QTest::newRow("busy stays") << "PushButton7"
                                    << "Form1" << QPoint(268, 364) << true;
    }
    void handGoesWhenThePointerLeavesAButton() {
        QFETCH(QString, button);
        QFETCH(QString, surface);
        QFETCH(QPoint, at);
        QFETCH(bool, busy);
        test::ScriptedUi ui;
        Form1 form;
        form.Form_Load();
        form.show();
        // Real pointer moves need an exposed window; without it the moves would never produce
        // enter events.
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QWidget* over = surface == "Form1" ? &form : form.findChild<QWidget*>(surface);
        QCOMPARE(over->childAt(at), nullptr);
        QTest::mouseMove(form.findChild<QWidget*>(button));
        QCOMPARE(form.mousePointer(), Form1::Pointer::Hand);
        if (busy)
            form.setBusy(true);
        QTest::mouseMove(over, at);
        QCOMPARE(form.mousePointer(), busy ? Form1::Pointer::Busy : Form1::Pointer::Normal);
        // The cursor is checked on the surface that was entered, not only in the form's pointer
        // state.
        QCOMPARE(over->cursor().shape(), busy ? Qt::WaitCursor : Qt::ArrowCursor);
    }

    void realMessageBoxShowsTitleAndAddressesWhole_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        QTest::newRow("Done") << "Done."
                              << "Marrowfield";
        QTest::newRow("no files") << "No files added."
                                  << "Marrowfield";
        QTest::newRow("Help") << "Questions? Please contact Team Quorvane at " + kContactPage
                              << "Marrowfield";
        QTest::newRow("error report")
            << "The file changed or was cut short while it was read\r\nin "
               "Tessaly11/7/2013.Form1.PushButton7_Click \r\nfile: /data/Poster.psdat line 146\r\r"
               "Please email screenshot of this message to " +
                   kSupportEmail
            << "Application Error";
    }
    void realMessageBoxShowsTitleAndAddressesWhole() {
        QFETCH(QString, text);
        QFETCH(QString, title);
        QtUi real;
        // A zero width fails the width check, so a box that never opened cannot pass.
        int width = 0; // stays 0 when no box came up
        QList<int> starts;
        QList<std::pair<int, int>> addresses;
        // The timer fires inside the message box's own event loop, while the modal box is active.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            width = box->width();
            const auto* label = box->findChild<QLabel*>("qt_msgbox_label");
            starts = lineStarts(label);
            // An address is any run of non-space characters that contains "://" or "@".
            static const QRegularExpression address(R"(\S*(://|@)\S*)");
            for (const auto& m : address.globalMatch(label->text()))
                addresses << std::pair(m.capturedStart(), m.capturedEnd());
            // Accepting the box ends its event loop, so messageBox returns.
            box->accept();
        });
        real.messageBox(text, title, MsgIcon::None, MsgButtons::Ok);
        QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
        titleFont.setBold(true);
        const QFontMetrics fm(titleFont);
        // The title bar also holds the window menu and three buttons.
        QVERIFY2(width >= fm.horizontalAdvance(title) + 4 * fm.height(),
                 qPrintable(QString("box %1 px wide").arg(width)));
        if (text.contains("://") || text.contains('@'))
            QVERIFY(!addresses.isEmpty());
        for (const auto& [begin, end] : addresses)
            for (int start : starts)
                QVERIFY2(start <= begin || start >= end, "an address is broken across lines");
    }

    void closingDuringAYieldStopsTheHandler() {
        test::ScriptedUi ui;
        Form1 form;
        form.Form_Load();
        form.show();
        int passes = 0;
        bool after = false;
        // Closes the window 20 ms after the loop starts, while the handler is in the middle of its
        // endless steps.
        QTimer::singleShot(20, &form, [&] { form.close(); });
        runHandler([&] {
            Guard g("in T ");
            for (;;) {
                g.step(100, [&] {
                    ++passes;
                    // Yielding lets the timer fire and the close be handled while the handler is
                    // still running.
                    form.yield();
                });
                // Stops the test from looping for ever if the close never ends the handler.
                QVERIFY(passes < 100000);
            }
            after = true;
        });
        // The line after the loop never runs: the close ends the handler during a yield, and no
        // message is shown for it.
        QVERIFY(!after);
        QVERIFY(programClosing());
        QVERIFY(ui.messages().isEmpty());
        // Clears the program-wide closing flag so later tests start with the program open.
        resetClosingForTest();
    }

    // Qt's xcb drop hands the event to the window, then answers the drag source from the
    // window's native handle, which closing the window destroys.
    void closingWhileADropExpandsEndsTheProgram() {
        test::ScriptedUi ui;
        Form1 form;
        form.Form_Load();
        form.show();
        const QString root = test::freshDir();
        for (const QString& file : {root + "/F/a.psd", root + "/G/s1/s2/b.psd"})
            QVERIFY(QDir().mkpath(QFileInfo(file).path()) &&
                    QFile(file).open(QIODevice::WriteOnly));
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(root + "/F"), QUrl::fromLocalFile(root + "/G")});
        // Polls on every pass of the event loop, and closes only once the first folder's file has
        // been added.
        QTimer closer; // once the first folder is in, while the second one is walked
        connect(&closer, &QTimer::timeout, &form, [&] {
            // Stops polling only after close() reports that the window accepted the close.
            if (form.ListView1()->count() > 0 && form.close())
                closer.stop();
        });
        bool nativeAfterDrop = false;
        QTimer::singleShot(0, &form, [&] {
            closer.start(0);
            QDragEnterEvent enter(QPoint(40, 40), Qt::CopyAction, &data, Qt::LeftButton, {});
            QApplication::sendEvent(form.ListView1()->viewport(), &enter);
            QDropEvent drop(QPointF(40, 40), Qt::CopyAction, &data, Qt::LeftButton, {});
            QApplication::sendEvent(form.ListView1()->viewport(), &drop);
            // Records whether the native window still existed when the drop returned, which the
            // drag source needs to be answered.
            nativeAfterDrop = form.windowHandle()->handle() != nullptr;
        });
        // Exits with code 1 after ten seconds if the close never ends the event loop.
        QTimer::singleShot(10000, &form, [] { QCoreApplication::exit(1); });
        // A clean end gives exit code 0, the same way main() runs the loop.
        QCOMPARE(QApplication::exec(), 0); // as main() runs it
        QVERIFY(nativeAfterDrop);
        // Only the first folder's file remains; the walk of the second folder stops when the
        // window closes.
        QCOMPARE(form.ListView1()->count(), 1);
        QVERIFY(ui.messages().isEmpty());
        // Clears the program-wide closing flag that the close set, so later tests start with the
        // program open.
        resetClosingForTest();
    }
};

MF_TEST_MAIN(Form1Test)
#include "tst_form1.moc"
