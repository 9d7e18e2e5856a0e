#include "TestEnv.h"

#include "ProgramFolder.h"

#include <QDir>
#include <QFile>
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

} // namespace mf::test
