#pragma once

#include <QImage>
#include <QString>

namespace mf {

// The bitmap a JPG or PSD export passes its picture through: a hidden, uniquely named
// file in the output folder, so it can never overwrite a file of the user's, and a
// missing folder still fails the save. Deleted quietly when the export is done, and
// also when it ends early, so failed runs leave nothing behind.
class TempBitmap {
public:
    TempBitmap() = default;
    TempBitmap(const TempBitmap&) = delete;
    TempBitmap& operator=(const TempBitmap&) = delete;
    ~TempBitmap() { discard(); }

    // Writes `picture` to a new file in `folder`.
    void write(const QImage& picture, const QString& folder);
    // Raises AppError 53 "File not found" when nothing was written.
    const QString& path() const;
    bool exists() const;
    // Reads the file back (its own layout directly, anything else with Qt's BMP
    // reader); raises AppError 481 when it cannot.
    QImage load() const;
    // Deletes the file, ignoring every error.
    void discard();

private:
    QString path_;
};

} // namespace mf
