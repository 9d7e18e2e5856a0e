/*
 * Start-up helpers: centring a window by its outer frame, testing a path with stat, finding the
 * desktop folder, a one-in-a-hundred chance of opening the home page, and probing whether the host
 * automation object can be created.
 */
#include "MainRoutines.h"

#include "Automation.h"
#include "Guard.h"
#include "Ui.h"

#include <QDir>
#include <QScreen>
#include <QStandardPaths>
#include <QWidget>
#include <sys/stat.h>

namespace mf {

void CenterForm(QWidget& window) {
    const QScreen* screen = window.screen();
    if (!screen)
        return;
    const QRect area = screen->geometry();
    const QSize outer = window.frameGeometry().size();
    window.move(area.x() + (area.width() - outer.width()) / 2,
                area.y() + (area.height() - outer.height()) / 2);
}

bool FileExists(const QString& path) {
    struct stat info {};
    // An empty path counts as missing without calling stat.
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &info) == 0;
}

QString DesktopFolder() {
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (!desktop.isEmpty() && QDir(desktop).exists())
        return desktop;
    return QDir::homePath();
}

void MaybeOpenHomePage() {
    // For a draw in [0, 1), n runs from 1 to 100; a draw of 0.0634 gives 7 and opens the page.
    const int n = static_cast<int>(ui().randomDraw() * 100) + 1;
    if (n == 7)
        ui().openUrl(QUrl(kHomePage));
}

void CheckHostInstalled() {
    ObjectRef host;
    try {
        host = AutomationRegistry::create(kHostProgId);
    } catch (const AppError&) {
    }
    if (!host) {
        ui().messageBox(QStringLiteral("Photoshop is not installed on this computer. You need to "
                                       "have it installed to use this software."),
                        kAppTitle, MsgIcon::None, MsgButtons::Ok);
        return;
    }
    try {
        // Sends quit to the created host; a failure there is ignored.
        host->call(QStringLiteral("quit"));
    } catch (const AppError&) {
    }
}

} // namespace mf
