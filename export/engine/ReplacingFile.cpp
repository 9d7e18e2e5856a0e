/*
 * Writes files by way of a hidden temporary in the target's folder. openUniqueFile() creates that
 * temporary under a random name, opened with NewOnly. ReplacingFile::open() resolves the target
 * through links, checks it and creates the temporary, and commit() closes the temporary and
 * renames it over the target. Every failure goes through failed(), which keeps the message and
 * calls discard(). A cleared file name marks that nothing of ours is left to remove.
 */
#include "ReplacingFile.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mf {

QString openUniqueFile(QFile& file, const QString& folder, const QString& suffix,
                       QFileDevice::Permissions permissions) {
    const QString base = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    constexpr QIODevice::OpenMode mode =
        QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered;
    // A name already taken is retried with a fresh random one; attempts 0 through 8 give at most
    // nine tries before giving up.
    for (int attempt = 0;; ++attempt) {
        const QString candidate =
            base +
            QStringLiteral(".mf-%1").arg(QRandomGenerator::global()->generate64(), 16, 16,
                                         QLatin1Char('0')) +
            suffix;
        file.setFileName(candidate);
        // NewOnly: the name is ours alone, whatever else lives in the folder.
        const bool opened = permissions ? file.open(mode, permissions) : file.open(mode);
        if (opened)
            return {};
        // Any failure other than a name collision, or a collision on the ninth try, ends the
        // search.
        if (file.error() != QFileDevice::OpenError || !QFileInfo::exists(candidate) ||
            attempt >= 8) {
            QString error = file.errorString();
            file.setFileName(QString()); // never remove a file that is not ours
            return error.isEmpty() ? QStringLiteral("Unknown error") : error;
        }
    }
}

bool ReplacingFile::open() {
    QFileInfo existing(path_);
    // As QSaveFile does: write where a symbolic link leads, unless it loops.
    for (int depth = 0; depth < 128 && existing.isSymLink(); ++depth)
        existing.setFile(existing.symLinkTarget());
    // A chain that is still a link after 128 hops keeps the given path as the target.
    target_ = existing.isSymLink() ? path_ : existing.filePath();
    if (existing.isDir())
        return failed(QStringLiteral("Filename refers to a directory"));
    if (existing.exists() && !existing.isWritable())
        return failed(QStringLiteral("Existing file %1 is not writable").arg(target_));
    // Until it takes the old file's permissions, nobody else may read the new one.
    const bool replacing = existing.exists();
    const QString error = openUniqueFile(
        file_, existing.path(), QStringLiteral(".part"),
        replacing ? QFileDevice::ReadOwner | QFileDevice::WriteOwner : QFileDevice::Permissions());
    if (!error.isEmpty())
        return failed(error);
    // The temporary was created with owner-only access; here it takes the replaced file's
    // permissions before any caller writes to it.
    if (replacing && !file_.setPermissions(existing.permissions()))
        return failed(file_.errorString());
    return true;
}

bool ReplacingFile::commit() {
    if (!file_.isOpen())
        return failed(QStringLiteral("File not open"));
    file_.close();
    if (file_.error() != QFileDevice::NoError)
        return failed(file_.errorString());
    if (std::rename(QFile::encodeName(file_.fileName()).constData(),
                    QFile::encodeName(target_).constData()) != 0)
        return failed(QString::fromLocal8Bit(std::strerror(errno)));
    // Once renamed, the temporary's name belongs to the new target, so it is cleared to keep
    // discard() from removing that target.
    file_.setFileName(QString());
    return true;
}

bool ReplacingFile::failed(const QString& error) {
    error_ = error;
    discard();
    return false;
}

void ReplacingFile::discard() {
    if (file_.fileName().isEmpty())
        return;
    file_.close();
    file_.remove();
    file_.setFileName(QString());
}

} // namespace mf
