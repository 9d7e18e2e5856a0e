#include "TestEnv.h"

#include "ProgramFolder.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <memory>
#include <vector>

namespace mf::test {

namespace {
std::vector<std::unique_ptr<QTemporaryDir>>& dirs() {
    static std::vector<std::unique_ptr<QTemporaryDir>> all;
    return all;
}
QString configDir, progDir;
} // namespace

QString freshDir(const QString& label) {
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/mf-" + label + "-XXXXXX");
    QString path = dir->path();
    dirs().push_back(std::move(dir));
    return path;
}

void prepareEnvironment() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    configDir = freshDir(QStringLiteral("config"));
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
    QFile::remove(settingsFile());
    QDir(progDir).removeRecursively();
    QDir().mkpath(progDir);
}

QString testdata(const QString& relative) {
    return QStringLiteral(MF_TESTDATA_DIR "/") + relative;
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
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            dark += image.pixelColor(x, y).lightness() < 100;
    return dark;
}

} // namespace mf::test
