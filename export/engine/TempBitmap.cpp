#include "TempBitmap.h"

#include "AppError.h"
#include "BitmapFile.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QRandomGenerator>

namespace mf {

void TempBitmap::write(const QImage& picture, const QString& folder) {
    discard();
    if (picture.isNull())
        throw AppError(481, QStringLiteral("Invalid picture"));
    const QString base = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    for (int attempt = 0;; ++attempt) {
        const QString candidate =
            base + QStringLiteral(".mf-%1.bmp")
                       .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        QFile file(candidate);
        // NewOnly: the name is ours alone, whatever else lives in the folder.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (file.error() == QFileDevice::OpenError && QFileInfo::exists(candidate) &&
                attempt < 8)
                continue;
            raiseFileError(candidate, file.errorString());
        }
        path_ = candidate;
        writeBitmap(picture, file);
        if (!file.flush())
            raiseFileError(candidate, file.errorString());
        return;
    }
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
    QImageReader reader(path(), "bmp");
    QImage image = reader.read();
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
