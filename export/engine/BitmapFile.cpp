/*
 * Writes a picture as a 32-bit BMP with a BITMAPV5 header and bit-field masks, so alpha is kept.
 * writeBitmap builds the 138-byte header in a HeaderBuilder, then streams rows bottom-up to any
 * device; saveBitmapFile wraps it in a QSaveFile so the target is replaced only on commit.
 * raiseFileError turns an open or commit failure into an AppError chosen by looking at the path:
 * missing folder, unwritable file, or a general access error.
 */
#include "BitmapFile.h"

#include "AppError.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QtEndian>
#include <vector>

namespace mf {

namespace {

constexpr quint32 kFileHeaderSize = 14;
constexpr quint32 kInfoHeaderSize = 124; // BITMAPV5HEADER

// Appends fields as little-endian bytes in call order, so the order of the u16, u32 and zeros
// calls below is the field order of the file.
class HeaderBuilder {
public:
    void u16(quint16 v) { append(qToLittleEndian(v)); }
    void u32(quint32 v) { append(qToLittleEndian(v)); }
    void zeros(int n) { bytes_.append(n, '\0'); }
    const QByteArray& bytes() const { return bytes_; }

private:
    template <class T> void append(T v) {
        bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    QByteArray bytes_;
};

} // namespace

// Never returns: it always throws, checking the folder first, then the file's write permission.
void raiseFileError(const QString& path, const QString& detail) {
    const QFileInfo info(path);
    if (!info.absoluteDir().exists())
        throw AppError(err::PathNotFound, QStringLiteral("Path not found"));
    if (info.exists() && !info.isWritable())
        throw AppError(err::PermissionDenied, QStringLiteral("Permission denied"));
    throw AppError(75, QStringLiteral("Path/File access error: ") + detail);
}

void writeBitmap(const QImage& picture, QIODevice& out) {
    if (picture.isNull())
        throw AppError(481, QStringLiteral("Invalid picture"));
    // Non-premultiplied ARGB32 is, per pixel, the B G R A order the file holds.
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    if (image.isNull())
        throw AppError(err::OutOfMemory, QStringLiteral("Out of memory"));
    const quint64 rowBytes = quint64(image.width()) * 4;
    const quint64 dataBytes = rowBytes * quint64(image.height());
    // Keeps the total size within the 32-bit size field: with 138 header bytes, the pixel data may
    // be at most 4294967157 bytes.
    if (dataBytes > 0xFFFFFFFFull - kFileHeaderSize - kInfoHeaderSize)
        throw AppError(6, QStringLiteral("Overflow"));

    HeaderBuilder h;
    h.u16(0x4D42); // "BM"
    // Total file size, header plus pixels.
    h.u32(quint32(kFileHeaderSize + kInfoHeaderSize + dataBytes));
    h.u32(0);
    // Offset of the pixels: directly after both headers, at byte 138.
    h.u32(kFileHeaderSize + kInfoHeaderSize);
    h.u32(kInfoHeaderSize);
    h.u32(quint32(image.width()));
    h.u32(quint32(image.height())); // positive: rows bottom-up
    h.u16(1);                       // planes
    h.u16(32);                      // bits per pixel
    h.u32(3);                       // BI_BITFIELDS
    h.u32(quint32(dataBytes));
    // Negative resolutions are written as 0 rather than wrapping.
    h.u32(quint32(qMax(0, image.dotsPerMeterX())));
    h.u32(quint32(qMax(0, image.dotsPerMeterY())));
    h.u32(0); // colours used
    h.u32(0); // colours important
    // Red, green, blue and alpha masks, matching the bits of an ARGB32 word.
    h.u32(0x00FF0000);
    h.u32(0x0000FF00);
    h.u32(0x000000FF);
    h.u32(0xFF000000);
    h.u32(0x73524742); // LCS_sRGB
    // 36 bytes of colour endpoints plus 12 bytes of red, green and blue gamma.
    h.zeros(36 + 12);  // endpoints, gamma
    h.u32(4);          // LCS_GM_IMAGES
    h.zeros(12);       // profile data, profile size, reserved
    // 14 file header bytes plus 124 info header bytes; any field added or dropped above breaks
    // this.
    Q_ASSERT(h.bytes().size() == qsizetype(kFileHeaderSize + kInfoHeaderSize));

    if (out.write(h.bytes()) != h.bytes().size())
        throw AppError(75, QStringLiteral("Path/File access error: ") + out.errorString());
    // One row buffer reused for every row; each row is width x 4 bytes, a multiple of four, so the
    // format needs no row padding.
    std::vector<quint32> row(image.width());
    // Bottom-up, to match the positive height written in the header.
    for (int y = image.height() - 1; y >= 0; --y) {
        const auto* src = reinterpret_cast<const quint32*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            row[x] = qToLittleEndian(src[x]);
        if (out.write(reinterpret_cast<const char*>(row.data()), qint64(rowBytes)) !=
            qint64(rowBytes))
            throw AppError(75, QStringLiteral("Path/File access error: ") + out.errorString());
    }
}

void saveBitmapFile(const QImage& picture, const QString& path) {
    if (picture.isNull())
        throw AppError(481, QStringLiteral("Invalid picture"));
    // Output goes to a temporary file; if writeBitmap throws, nothing is committed and the target
    // is left as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        raiseFileError(path, file.errorString());
    writeBitmap(picture, file);
    if (!file.commit())
        raiseFileError(path, file.errorString());
}

} // namespace mf
