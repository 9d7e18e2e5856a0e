/*
 * Puts a layer's picture in a bitmap inside a private folder created beside the output stem, then
 * reads it back by handle. write() opens the stem's folder, creates the private folder there,
 * holds it, and creates the file with exclusive, no-follow flags. exists() and load() reach the
 * file through the folder's handle rather than its path text. discard() undoes all of it and
 * clears every field, so path() raises FileNotFound afterward.
 */
#include "TempBitmap.h"

#include "AppError.h"
#include "BitmapFile.h"
#include "FileErrors.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mf {

void TempBitmap::write(const QImage& picture, const QString& stem, const QString& layerName) {
    // A second write replaces the first: the earlier folder and file go before anything new is
    // made.
    discard();
    if (picture.isNull())
        throw err::InvalidPicture.error();
    shown_ = stem + QStringLiteral(".bmp");
    const QString name = layerName + QStringLiteral(".bmp");
    QByteArray unused;
    parentHandle_ = openFolderOf(stem, unused);
    if (!parentHandle_)
        raiseFileError(shown_, errno);
    const QString parent = QFileInfo(stem).path();
    if (const int error = createTemporary(parentHandle_.get(), parent, QStringLiteral(".d"), true,
                                          folderHandle_, folderName_)) {
        parentHandle_.reset();
        raiseFileError(shown_, error);
    }
    folder_ = (parent.endsWith(QLatin1Char('/')) ? parent : parent + QLatin1Char('/')) +
              QFile::decodeName(folderName_);
    // The host opens the bitmap by this path: it is read back from this very folder.
    held_.adopt(folder_, FileDescriptor(::fcntl(folderHandle_.get(), F_DUPFD_CLOEXEC, 0)), true);
    fileName_ = QFile::encodeName(name);
    FileDescriptor file(::openat(folderHandle_.get(), fileName_.constData(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    int error = file ? 0 : errno;
    if (!error) {
        DescriptorDevice device(file.get());
        device.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
        // Set before writing so that discard() on any failure clears it with the rest.
        path_ = folder_ + QLatin1Char('/') + name;
        try {
            if (!writeBitmap(picture, device))
                error = device.lastErrno();
        } catch (...) {
            // An exception from the writer likewise leaves no part of a bitmap behind.
            discard();
            throw;
        }
    }
    if (error) {
        discard(); // a part of a bitmap must never be read back
        raiseFileError(shown_, error);
    }
}

const QString& TempBitmap::path() const {
    if (path_.isEmpty())
        throw err::FileNotFound.error();
    return path_;
}

bool TempBitmap::exists() const {
    struct stat st;
    return !path_.isEmpty() &&
           ::fstatat(folderHandle_.get(), fileName_.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

QImage TempBitmap::load() const {
    // Called for its check alone: it raises FileNotFound when nothing was written.
    path();
    FileDescriptor file(
        ::openat(folderHandle_.get(), fileName_.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT)
            throw err::FileNotFound.error(shown_);
        raiseFileError(shown_, errno);
    }
    DescriptorDevice device(file.get());
    device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // Only a bitmap as writeBitmap() wrote it, whole: a cut one would give rows of nothing.
    QImage image = readOwnBitmap(device);
    if (image.isNull())
        throw err::InvalidPicture.error(QStringLiteral("%1 is incomplete or damaged").arg(shown_));
    return image;
}

void TempBitmap::discard() {
    held_.release();
    if (folderHandle_) {
        if (!fileName_.isEmpty())
            ::unlinkat(folderHandle_.get(), fileName_.constData(), 0);
        ::unlinkat(parentHandle_.get(), folderName_.constData(), AT_REMOVEDIR);
    }
    folderHandle_.reset();
    parentHandle_.reset();
    folderName_.clear();
    fileName_.clear();
    folder_.clear();
    path_.clear();
}

} // namespace mf
