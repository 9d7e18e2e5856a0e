/*
 * Keeps one process-wide folder override; programFolder returns it when set, otherwise the
 * executable's folder.
 */
#include "ProgramFolder.h"

#include <QCoreApplication>

namespace mf {

namespace {
QString& override() {
    static QString folder;
    return folder;
}
} // namespace

QString programFolder() {
    return override().isEmpty() ? QCoreApplication::applicationDirPath() : override();
}

void setProgramFolder(const QString& folder) {
    override() = folder;
}

} // namespace mf
