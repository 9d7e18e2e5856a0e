#include "SaveAsJPG.h"

#include "AppError.h"

#include <QSaveFile>
#include <QtEndian>
#include <memory>
#include <turbojpeg.h>

namespace mf {

namespace {

[[noreturn]] void fail(int status) {
    throw AppError(err::InvalidCall,
                   QStringLiteral("Cannot save the image. GDI+ Error:") + QString::number(status));
}

struct CompressorDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
struct JpegBufferDeleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// 32-bit pixels in memory order, for TurboJPEG. Converting at most once keeps the
// cost to one copy of the picture, and none when it is already opaque RGB32.
QImage opaquePixels(const QImage& picture) {
    if (!picture.hasAlphaChannel())
        return picture.convertToFormat(QImage::Format_RGB32);
    // Over white, a premultiplied channel c with alpha a becomes c + (255 - a).
    QImage image = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return image;
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = row[x];
            const int lift = 255 - qAlpha(p);
            row[x] = qRgb(qRed(p) + lift, qGreen(p) + lift, qBlue(p) + lift);
        }
    }
    return image;
}

} // namespace

void SavePictureAsJPG(const QImage& picture, const QString& path, quint8 quality) {
    if (picture.isNull())
        fail(gdiplus::InvalidParameter);
    const QImage pixels = opaquePixels(picture);
    if (pixels.isNull())
        fail(gdiplus::OutOfMemory);

    std::unique_ptr<void, CompressorDeleter> compressor(tjInitCompress());
    if (!compressor)
        fail(gdiplus::GenericError);
    const int format = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? TJPF_BGRX : TJPF_XRGB;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(compressor.get(), pixels.constBits(), pixels.width(),
                               int(pixels.bytesPerLine()), pixels.height(), format, &out, &size,
                               TJSAMP_420, quality, 0);
    std::unique_ptr<unsigned char, JpegBufferDeleter> jpeg(out);
    if (rc != 0 || !jpeg)
        fail(gdiplus::GenericError);

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail(gdiplus::Win32Error);
    if (file.write(reinterpret_cast<const char*>(jpeg.get()), qint64(size)) != qint64(size) ||
        !file.commit())
        fail(gdiplus::Win32Error);
}

} // namespace mf
