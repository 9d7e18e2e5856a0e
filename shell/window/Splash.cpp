#include "Splash.h"

#include "AddFolder.h"
#include "AppError.h"
#include "MainRoutines.h"
#include "ProgramFolder.h"
#include "Settings.h"
#include "Twips.h"
#include "Ui.h"
#include "Yield.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPixmap>
#include <QThread>
#include <algorithm>
#include <sys/stat.h>

namespace mf {

namespace {

// The picture: the first name the listing of Splash/ yields that is an ordinary file
// (no folder, nothing hidden, nothing special such as a pipe), or empty.
QString firstPicture() {
    const QString folder = programFolder() + QStringLiteral("/Splash/");
    QStringList names;
    try {
        names = ListFolderFiles(folder, QStringLiteral("*.*"));
    } catch (const AppError&) {
        return {};
    }
    for (const QString& name : names) {
        struct stat info {};
        if (!name.startsWith(QLatin1Char('.')) &&
            ::stat(QFile::encodeName(folder + name).constData(), &info) == 0 &&
            S_ISREG(info.st_mode))
            return folder + name;
    }
    return {};
}

// A straight line between two points in twips, one pixel thick.
void placeLine(QWidget* line, double x1, double y1, double x2, double y2) {
    const int left = twips(x1), top = twips(y1);
    line->setGeometry(left, top, std::max(1, twips(x2) - left), std::max(1, twips(y2) - top));
}

QWidget* makeLine(QWidget* parent, const char* name) {
    auto* line = new QWidget(parent);
    line->setObjectName(QLatin1String(name));
    QPalette p = line->palette();
    p.setColor(QPalette::Window, p.color(QPalette::WindowText));
    line->setPalette(p);
    line->setAutoFillBackground(true);
    return line;
}

} // namespace

double Splash::shownSeconds_ = 4.0;

void Splash::setShownSecondsForTest(double seconds) {
    shownSeconds_ = seconds;
}

Splash::Splash(QWidget* parent) : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("Splash"));
    // White whatever the desktop's colours, with dark text and a white check box.
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::Base, Qt::white);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        white.setColor(role, Qt::black);
    setPalette(white);
    setAutoFillBackground(true);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image1->setScaledContents(false);

    Check1 = new QCheckBox(QStringLiteral("Hide this at next startup"), this);
    Check1->setObjectName(QStringLiteral("Check1"));
    QFont font(QStringLiteral("Arial"));
    font.setPointSizeF(9);
    font.setBold(true);
    Check1->setFont(font);
    Check1->setPalette(white);
    Check1->setBackgroundRole(QPalette::Window); // a button fills with its face colour
    Check1->setAutoFillBackground(true);
    Check1->setGeometry(twipsRect(120, 0, 4215, 375));
    connect(Check1, &QCheckBox::clicked, this, &Splash::Check1_Click);

    Line1 = makeLine(this, "Line1");
    Line2 = makeLine(this, "Line2");
    Line3 = makeLine(this, "Line3");
    Line4 = makeLine(this, "Line4");
}

void Splash::Check1_Click() {
    settings::write(QStringLiteral("ShowAgain"),
                    Check1->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
}

void Splash::SplashShow() {
    // A value that is not a number counts as 0, so the splash shows and a tick
    // writes a clean value again.
    const double showAgain =
        settings::read(QStringLiteral("ShowAgain"), QStringLiteral("0")).trimmed().toDouble();
    if (showAgain != 0)
        return;
    const QString picturePath = firstPicture();
    if (!FileExists(picturePath))
        return;
    const QPixmap picture(picturePath);
    if (picture.isNull()) // not a picture the loader knows: no splash
        return;

    setWindowTitle(kAppTitle);
    const QSize natural = picture.deviceIndependentSize().toSize();
    Image1->setPixmap(picture);
    const double width = toTwips(natural.width());
    const double height = toTwips(natural.height()) + 300; // the strip below the picture
    Image1->setGeometry(twipsRect(0, 0, width, height));
    setFixedSize(twips(width), twips(height));
    Check1->move(twips(120), twips(height - 375 - 20));
    placeLine(Line1, 0, 0, 0, 10000);
    placeLine(Line2, 0, 0, 10000, 0);
    placeLine(Line3, width - 10, 0, width - 10, 10000);
    placeLine(Line4, 0, height - 10, 10000, height - 10);
    Check1->raise();
    for (QWidget* line : {Line1, Line2, Line3, Line4})
        line->raise();

    show();
    CenterForm(*this);
    WaitSeconds(shownSeconds_);
    hide();
}

void Splash::closeEvent(QCloseEvent* event) {
    beginClosing();
    event->accept();
}

void WaitSeconds(double seconds) {
    QElapsedTimer clock;
    clock.start();
    const qint64 total = static_cast<qint64>(seconds * 1000.0);
    for (qint64 left = total - clock.elapsed(); left > 0; left = total - clock.elapsed()) {
        yieldToEvents(); // a close request ends the wait, and the program, at once
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(left, 10)));
    }
}

} // namespace mf
