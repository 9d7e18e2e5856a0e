#include "TempBitmap.h"

#include "AppError.h"
#include "BitmapFile.h"
#include "ReplacingFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

namespace mf {

void TempBitmap::write(const QImage& picture, const QString& folder) {
    discard();
    if (picture.isNull())
        throw AppError(481, QStringLiteral("Invalid picture"));
    // A plain write: the name is new and the file is deleted after use, so there is
    // nothing a safe save would protect.
    QFile file;
    const QString error = openUniqueFile(file, folder, QStringLiteral(".bmp"));
    if (!error.isEmpty()) // the error depends on the folder, not on the name tried
        raiseFileError(QDir(folder).filePath(QStringLiteral(".mf.bmp")), error);
    path_ = file.fileName();
    writeBitmap(picture, file);
    file.close();
    if (file.error() != QFileDevice::NoError)
        raiseFileError(path_, file.errorString());
}

const QString& TempBitmap::path() const {
    if (path_.isEmpty())
        throw AppError(err::FileNotFound, QStringLiteral("File not found"));
    return path_;
}

bool TempBitmap::exists() const {
    return !path_.isEmpty() && QFileInfo::exists(path_);
}

QImage TempBitmap::load() const {
    QFile file(path());
    QImage image;
    if (file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        image = readOwnBitmap(file);
    if (image.isNull()) {
        file.close();
        image = QImageReader(path_, "bmp").read();
    }
    if (image.isNull())
        throw AppError(481, QStringLiteral("Invalid picture"));
    return image;
}

void TempBitmap::discard() {
    if (!path_.isEmpty())
        QFile::remove(path_);
    path_.clear();
}

} // namespace mf
