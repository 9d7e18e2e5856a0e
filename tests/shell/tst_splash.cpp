/*
 * Checks the splash window that SplashShow puts up from a picture in the Splash folder beside the
 * program: its layout, its centring, how long it stays up, when it stays hidden and how its check
 * box writes the ShowAgain setting. Each test makes pictures with makePicture and then runs
 * SplashShow through showWith, whose timer looks at the window while the splash waits. The shown
 * time is cut to kShown once for the run, and each test function starts from an empty settings
 * store and program folder.
 */
#include "Settings.h"
#include "Splash.h"
#include "TestEnv.h"
#include "TreeSupport.h"
#include "Twips.h"
#include "Yield.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QScopeGuard>
#include <QScreen>
#include <QStyleOption>
#include <QTimer>
#include <functional>

using namespace mf;
using namespace mf::test;

namespace {
// Seconds the splash stays up in these tests; the timing checks compare against it, and showWith's
// 100 ms probe has to fall inside it.
constexpr double kShown = 0.4;

// Writes a solid-colour PNG of the given pixel size, creating its folders first; a failed save
// marks the running test failed.
void makePicture(const QString& path, int width, int height) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QVERIFY(image.save(path, "PNG"));
}

// Runs SplashShow, calling `during` while the splash is up; the seconds it took.
double showWith(Splash& splash, const std::function<void()>& during) {
    bool ran = false;
    // The timer fires only while SplashShow, or the wait below, runs the event loop; `ran` tells
    // which of the two it was.
    QTimer::singleShot(100, [&] {
        ran = true;
        during();
    });
    QElapsedTimer clock;
    clock.start();
    splash.SplashShow();
    const double took = clock.elapsed() / 1000.0;
    if (!ran) // not shown: let the check run afterwards, against a hidden window
        QTest::qWait(150);
    return took;
}
} // namespace

class SplashTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Set once for the whole run; waitProcessesEventsOnTime raises it and then puts it back.
    void initTestCase() { Splash::setShownSecondsForTest(kShown); }
    void init() { resetSettings(); }

    void showsPictureWithStripAndFrame();
    void tickingStoresEveryClick();
    void notShownWhenAskedOrWithoutPicture_data();
    void notShownWhenAskedOrWithoutPicture();
    void takesFirstOrdinaryFileListed();
    void waitProcessesEventsOnTime();
    void checkBoxIsWhiteWithDarkText_data();
    void checkBoxIsWhiteWithDarkText();
};

void SplashTest::showsPictureWithStripAndFrame() {
    makePicture(programDir() + "/Splash/logo.png", 300, 150);
    Splash splash;
    bool visible = false;
    QRect geometry, check, image, lines[4];
    QString title;
    QPoint centreOffset;
    const double took = showWith(splash, [&] {
        visible = splash.isVisible();
        geometry = splash.geometry();
        check = splash.Check1->geometry();
        image = splash.Image1->geometry();
        int i = 0;
        for (QWidget* l : {splash.Line1, splash.Line2, splash.Line3, splash.Line4})
            lines[i++] = l->geometry();
        title = splash.windowTitle();
        centreOffset = splash.frameGeometry().center() - splash.screen()->geometry().center();
    });
    QVERIFY(visible);
    QVERIFY(took >= kShown);
    QVERIFY(splash.isHidden());
    QCOMPARE(title, QStringLiteral("Marrowfield"));
    QCOMPARE(splash.objectName(), QStringLiteral("Splash"));
    QVERIFY(splash.windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(splash.palette().color(QPalette::Window), QColor(Qt::white));
    // The window is the picture's 300 x 150 pixels plus a 20-pixel strip below it; the image label
    // covers both, while its pixmap keeps the picture's own size. In twips the 150 pixels are 150
    // * 15 = 2250, so the check box's top is 2250 + 300 - 375 - 20 = 2155.
    QCOMPARE(geometry.size(), QSize(300, 170));
    QCOMPARE(image, QRect(0, 0, 300, 170));
    QCOMPARE(splash.Image1->pixmap().size(), QSize(300, 150));
    // 20 twips above the bottom of the 300-twip strip.
    QCOMPARE(check, twipsRect(120, 150 * 15 + 300 - 375 - 20, 4215, 375));
    QCOMPARE(splash.Check1->text(), QStringLiteral("Hide this at next startup"));
    QCOMPARE(lines[0], QRect(0, 0, 1, 667));
    QCOMPARE(lines[1], QRect(0, 0, 667, 1));
    QCOMPARE(lines[2], QRect(299, 0, 1, 667));
    QCOMPARE(lines[3], QRect(0, 169, 667, 1));
    QVERIFY2(centreOffset.manhattanLength() <= 2, "the splash is centred on the screen");
}

void SplashTest::tickingStoresEveryClick() {
    makePicture(programDir() + "/Splash/logo.png", 320, 120);
    Splash splash;
    QStringList stored;
    showWith(splash, [&] {
        const QPoint box(8, splash.Check1->height() / 2);
        QTest::mouseClick(splash.Check1, Qt::LeftButton, {}, box);
        // Read right after each click, so each value must have been written by that click, not
        // when the splash closes.
        stored << settings::read("ShowAgain", "absent");
        QTest::mouseClick(splash.Check1, Qt::LeftButton, {}, box);
        stored << settings::read("ShowAgain", "absent");
        QTest::mouseClick(splash.Check1, Qt::LeftButton, {}, box);
        stored << settings::read("ShowAgain", "absent");
    });
    QCOMPARE(stored, (QStringList{"1", "0", "1"}));
    // The last click left ShowAgain at 1, which keeps a new instance from showing.
    Splash next; // the next start shows nothing
    bool shownAgain = false;
    const double took = showWith(next, [&] { shownAgain = next.isVisible(); });
    QVERIFY(!shownAgain);
    QVERIFY(took < kShown);
}

// Each row names a setup: ShowAgain written as 1 or as 2, no Splash folder at all, a folder
// holding only a hidden picture and a subfolder, or a folder holding only a text file.
void SplashTest::notShownWhenAskedOrWithoutPicture_data() {
    QTest::addColumn<QString>("setup");
    QTest::newRow("ShowAgain 1") << "ticked";
    QTest::newRow("ShowAgain 2") << "two";
    QTest::newRow("no folder") << "none";
    QTest::newRow("only hidden and folders") << "hidden";
    QTest::newRow("not a picture") << "text";
}

void SplashTest::notShownWhenAskedOrWithoutPicture() {
    QFETCH(QString, setup);
    const QString folder = programDir() + "/Splash";
    if (setup == "ticked" || setup == "two") {
        makePicture(folder + "/logo.png", 50, 50);
        settings::write("ShowAgain", setup == "ticked" ? "1" : "2");
    } else if (setup == "hidden") {
        makePicture(folder + "/.logo.png", 50, 50);
        makePicture(folder + "/inner/logo.png", 50, 50);
    } else if (setup == "text") {
        makeFile(folder + "/readme.txt", "not a picture");
    }
    Splash splash;
    bool visible = false;
    const double took = showWith(splash, [&] { visible = splash.isVisible(); });
    QVERIFY(!visible);
    QVERIFY(took < kShown);
}

void SplashTest::takesFirstOrdinaryFileListed() {
    const QString folder = programDir() + "/Splash";
    makePicture(folder + "/.hidden.png", 90, 90);
    makePicture(folder + "/sub.png/inner.png", 80, 80);
    makePicture(folder + "/one.png", 100, 40);
    makePicture(folder + "/two.png", 200, 60);
    makePicture(folder + "/three.png", 150, 50);
    QString first;
    // Works out the expected file by walking the folder in the file system's own order, skipping
    // dot-names and the folder named sub.png, so the test does not depend on alphabetical order.
    for (const QString& name : rawListing(folder))
        if (!name.startsWith('.') && QFileInfo(folder + "/" + name).isFile()) {
            first = name;
            break;
        }
    // The splash adds its 20-pixel strip; if one.png came first, its 100 x 40 would be expected as
    // 100 x 60.
    const QSize expected = QImage(folder + "/" + first).size() + QSize(0, 20);
    Splash splash;
    QSize shown;
    showWith(splash, [&] { shown = splash.size(); });
    QCOMPARE(shown, expected);
}

void SplashTest::waitProcessesEventsOnTime() {
    bool queued = false, timed = false;
    QMetaObject::invokeMethod(
        qApp, [&] { queued = true; }, Qt::QueuedConnection);
    QTimer::singleShot(150, [&] { timed = true; });
    QElapsedTimer clock;
    clock.start();
    // This has to run the event loop while it waits, because the queued call and the 150 ms timer
    // must both run inside the 0.3 seconds.
    WaitSeconds(0.3);
    const qint64 took = clock.elapsed();
    QVERIFY(queued);
    QVERIFY(timed);
    QVERIFY(took >= 300);
    QVERIFY(took < 1500);
    clock.restart();
    WaitSeconds(0);
    QVERIFY(clock.elapsed() < 50);

    // Closing the splash during its wait ends the wait, and the program, at once.
    makePicture(programDir() + "/Splash/logo.png", 30, 15);
    Splash splash;
    // With ten seconds, the 1000 ms bound below shows that the close, not the timeout, ended
    // SplashShow.
    Splash::setShownSecondsForTest(10);
    QTimer::singleShot(100, &splash, &QWidget::close);
    clock.restart();
    bool closing = false;
    try {
        splash.SplashShow();
    } catch (const mf::ProgramClosing&) {
        closing = true;
    }
    // Put back before the checks, because a failing QVERIFY returns from the function and the
    // later tests would otherwise wait ten seconds.
    Splash::setShownSecondsForTest(kShown);
    QVERIFY(closing && mf::programClosing());
    QVERIFY(clock.elapsed() < 1000);
    mf::resetClosingForTest();
}

void SplashTest::checkBoxIsWhiteWithDarkText_data() {
    QTest::addColumn<bool>("darkDesktop");
    QTest::newRow("light desktop") << false;
    QTest::newRow("dark desktop") << true;
}

void SplashTest::checkBoxIsWhiteWithDarkText() {
    QFETCH(bool, darkDesktop);
    const QPalette desktop = QApplication::palette();
    // The guard restores the desktop palette even when a QCOMPARE below returns early.
    const auto restore = qScopeGuard([&] { QApplication::setPalette(desktop); });
    if (darkDesktop)
        QApplication::setPalette(darkDesktopPalette());
    Splash splash;
    QCheckBox* box = splash.Check1;
    const QImage image = box->grab().toImage();
    // A pixel two in from the right edge at mid height must be white under either palette.
    QCOMPARE(image.pixelColor(image.width() - 2, image.height() / 2), QColor(Qt::white));
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect text = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
    QVERIFY2(darkPixels(box, text) > 10, "the caption is dark on white");
}

MF_TEST_MAIN(SplashTest)
#include "tst_splash.moc"
