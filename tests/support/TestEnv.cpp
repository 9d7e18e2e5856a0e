/*
 * Sets up a private, headless setting for each test process: the offscreen platform, a temporary
 * config home that holds the settings file, and a temporary folder that stands for the program's
 * folder. All temporary folders sit in one static list, so they live until the process ends. The
 * other helpers build files that are not regular files and count the dark pixels a widget draws.
 */
#include "TestEnv.h"

#include "ProgramFolder.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace mf::test {

namespace {
std::vector<std::unique_ptr<QTemporaryDir>>& dirs() {
    // QTemporaryDir removes its folder when it is destroyed, so holding each one here keeps the
    // folder until static destruction at exit.
    static std::vector<std::unique_ptr<QTemporaryDir>> all;
    return all;
}
QString configDir, progDir;
} // namespace

QString freshDir(const QString& label) {
    // Qt replaces XXXXXX with random characters, so folders that share a label do not collide.
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/mf-" + label + "-XXXXXX");
    QString path = dir->path();
    dirs().push_back(std::move(dir));
    return path;
}

void prepareEnvironment() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    configDir = freshDir(QStringLiteral("config"));
    // settingsFile() builds its path under this folder.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir));
    progDir = freshDir(QStringLiteral("prog"));
    mf::setProgramFolder(progDir);
}

QString programDir() {
    return progDir;
}

QString settingsFile() {
    return configDir + QStringLiteral("/Quorvane/Quorvane.ini");
}

void resetSettings() {
    // Before prepareEnvironment() both paths are empty, and QDir("") is the current folder.
    if (configDir.isEmpty() || progDir.isEmpty())
        qFatal("resetSettings() before prepareEnvironment()");
    QFile::remove(settingsFile());
    // Removing the folder and making it again leaves it empty, so no picture or file from the
    // previous test survives.
    QDir(progDir).removeRecursively();
    QDir().mkpath(progDir);
}

QString testdata(const QString& relative) {
    return QStringLiteral(MF_TESTDATA_DIR "/") + relative;
}

bool makeSpecialFile(const QString& kind, const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    if (kind == u"fifo")
        return mkfifo(name.constData(), 0600) == 0;
    if (kind == u"device")
        return symlink("/dev/null", name.constData()) == 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit with room left for a terminating zero, which the zeroed address already
    // supplies.
    if (kind != u"socket" || size_t(name.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // The socket's file stays after its descriptor is closed.
    const bool bound =
        fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return bound;
}

QPalette darkDesktopPalette() {
    QPalette dark;
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
        dark.setColor(role, QColor(0x2a, 0x2a, 0x2e));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(role, QColor(0xee, 0xee, 0xee));
    return dark;
}

int darkPixels(QWidget* w, const QRect& area) {
    const QImage image = w->grab(area).toImage();
    int dark = 0;
    // Lightness runs from 0 to 255, and a pixel counts as dark below 100.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            dark += image.pixelColor(x, y).lightness() < 100;
    return dark;
}

} // namespace mf::test
