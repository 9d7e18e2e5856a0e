#pragma once

#include "HeldFolder.h"
#include "ReplacingFile.h"

#include <QImage>
#include <QString>

namespace mf {

// The bitmap S.bmp that a JPG or PSD export passes its picture through. It is written as
// "<layer name>.bmp" inside a new private hidden folder of the output folder, so it can
// never overwrite a file of the user's, a missing folder still fails the save, and a
// document opened from it names its layer after the exported one. Deleted quietly when
// the export is done or ends early; what a killed run left is cleared by the next run.
class TempBitmap {
public:
    TempBitmap() = default;
    TempBitmap(const TempBitmap&) = delete;
    TempBitmap& operator=(const TempBitmap&) = delete;
    ~TempBitmap() { discard(); }

    // Writes `picture` for the output stem `stem`. A write that fails leaves nothing.
    void write(const QImage& picture, const QString& stem, const QString& layerName);
    // Raises err::FileNotFound when nothing was written.
    const QString& path() const;
    bool exists() const;
    // Reads the file back, only when it is whole; raises err::InvalidPicture when it is not.
    QImage load() const;
    // Deletes the file, ignoring every error.
    void discard();

private:
    QString shown_; // S.bmp: the name messages give it
    QString folder_;
    FileDescriptor parentHandle_; // the folder of S, where the private folder lies
    QByteArray folderName_;       // the private folder's name in it
    FileDescriptor folderHandle_;
    HeldFolder held_;
    QByteArray fileName_;
    QString path_;
};

} // namespace mf
