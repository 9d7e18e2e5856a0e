/*
 * Writes and reads 32-bit bitmaps whose BITMAPV5 header carries an alpha mask, so transparency
 * survives. headerBytes builds the fixed 138-byte header for a size and resolution.
 * writeBitmapRows writes that header first, then takes rows top-down from a PixelSource and seeks
 * to place bands of them bottom-up, so the device must be seekable. readOwnBitmap rebuilds the
 * header from the width, height and resolution it read, accepts the file only when every byte
 * matches, and then reads the rows straight into an ARGB32 image. The save functions write through
 * a ReplacingFile and commit it only after a complete write.
 */
#include "BitmapFile.h"

#include "AppError.h"
#include "FileErrors.h"
#include "MemoryBudget.h"
#include "ReplacingFile.h"
#include "Yield.h"

#include <QLocale>
#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace mf {

namespace {

constexpr quint32 kFileHeaderSize = 14;
// Together with the 14-byte file header this gives 138 bytes, which is both the pixel data offset
// and the exact size readOwnBitmap compares.
constexpr quint32 kInfoHeaderSize = 124; // BITMAPV5HEADER

// Appends fields in call order as little-endian bytes; the assert in headerBytes checks that the
// total matches the declared header sizes.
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

// The file and info headers writeBitmap() writes for a picture of this size.
QByteArray headerBytes(qint32 width, qint32 height, qint32 dpmX, qint32 dpmY) {
    // This wraps modulo 2^32 for huge pictures, so callers reject those first. For example, 100 x
    // 50 gives 20000 data bytes and a file size of 20138.
    const quint32 dataBytes = quint32(width) * quint32(height) * 4;
    HeaderBuilder h;
    h.u16(0x4D42); // "BM"
    h.u32(kFileHeaderSize + kInfoHeaderSize + dataBytes);
    h.u32(0);
    h.u32(kFileHeaderSize + kInfoHeaderSize);
    h.u32(kInfoHeaderSize);
    h.u32(quint32(width));
    h.u32(quint32(height)); // positive: rows bottom-up
    h.u16(1);               // planes
    h.u16(32);              // bits per pixel
    h.u32(3);               // BI_BITFIELDS
    h.u32(dataBytes);
    h.u32(quint32(qMax(0, dpmX)));
    h.u32(quint32(qMax(0, dpmY)));
    h.u32(0); // colours used
    h.u32(0); // colours important
    // Red, green, blue and alpha masks of a little-endian 32-bit pixel, which match the B G R A
    // bytes of ARGB32 memory.
    h.u32(0x00FF0000);
    h.u32(0x0000FF00);
    h.u32(0x000000FF);
    h.u32(0xFF000000);
    h.u32(0x73524742); // LCS_sRGB
    // The endpoints and gamma stay zero because the colour space is declared as sRGB.
    h.zeros(36 + 12);  // endpoints, gamma
    h.u32(4);          // LCS_GM_IMAGES
    h.zeros(12);       // profile data, profile size, reserved
    Q_ASSERT(h.bytes().size() == qsizetype(kFileHeaderSize + kInfoHeaderSize));
    return h.bytes();
}

} // namespace

bool writeBitmap(const QImage& picture, QIODevice& out) {
    if (picture.isNull())
        throw err::InvalidPicture.error();
    // Non-premultiplied ARGB32 is, per pixel, the B G R A order the file holds: the
    // layers come in that format, so their rows go out as they are.
    const PixelSource pixels = imagePixels(picture);
    if (pixels.isEmpty())
        throw err::OutOfMemory.error();
    return writeBitmapRows(pixels, out);
}

bool writeBitmapRows(const PixelSource& pixels, QIODevice& out) {
    const int width = pixels.width, height = pixels.height;
    const quint64 rowBytes = quint64(width) * 4;
    if (pixels.isEmpty())
        throw err::InvalidPicture.error();
    // The file size field is 32 bits wide, so the header plus the data must fit in it.
    if (rowBytes * quint64(height) > 0xFFFFFFFFull - kFileHeaderSize - kInfoHeaderSize)
        throw err::Overflow.error(
            QStringLiteral("a BMP file holds at most 4 GiB, %1 pixels at 32 bits, and this "
                           "picture has %2 x %3")
                .arg(QLocale(QLocale::English)
                         .toString((0xFFFFFFFFull - kFileHeaderSize - kInfoHeaderSize) / 4))
                .arg(width)
                .arg(height));
    const QByteArray header =
        headerBytes(width, height, pixels.dotsPerMeterX, pixels.dotsPerMeterY);
    if (out.write(header) != header.size())
        return false;
    // Bands of rows come in top-down and go to their place bottom-up, each in one write; a
    // quarter of a megabyte keeps the writes few and each of several jobs small.
    const int rowsPerBlock = int(qBound<quint64>(1, (1u << 18) / rowBytes, quint64(height)));
    std::vector<char> block(size_t(rowBytes) * size_t(rowsPerBlock));
    const std::unique_ptr<RowReader> rows = pixels.open();
    for (int y0 = 0; y0 < height; y0 += rowsPerBlock) {
        keepResponsive();
        const int k = std::min(rowsPerBlock, height - y0);
        // Slots fill from the last one back, so the band's first (top) row ends up last, in the
        // bottom-up order the file needs.
        for (int j = k - 1; j >= 0; --j) {
            char* to = block.data() + size_t(j) * size_t(rowBytes);
            std::memcpy(to, rows->next(), size_t(rowBytes));
            if constexpr (Q_BYTE_ORDER == Q_BIG_ENDIAN) {
                auto* p = reinterpret_cast<quint32*>(to);
                for (int x = 0; x < width; ++x)
                    p[x] = qToLittleEndian(p[x]);
            }
        }
        // Rows y0..y0+k-1 occupy file rows height-y0-k onward. For example, with height 10 and
        // 4-row bands, the first band goes at file row 6 and the last (y0 8, k 2) goes at file row
        // 0.
        const qint64 at = qint64(header.size()) + qint64(height - y0 - k) * qint64(rowBytes);
        const qint64 bytes = qint64(k) * qint64(rowBytes);
        if (!out.seek(at) || out.write(block.data(), bytes) != bytes)
            return false;
    }
    rows->finish();
    // Leaves the device positioned at the end of the file; a failed seek also reports failure.
    return out.seek(qint64(header.size()) + qint64(rowBytes) * height);
}

void saveBitmapRows(const PixelSource& pixels, const QString& path) {
    ReplacingFile file(path);
    if (!file.open() || !writeBitmapRows(pixels, file.device()) || !file.commit())
        raiseFileError(path, file.error());
}

QImage readOwnBitmap(QIODevice& in, bool* ours) {
    if (ours)
        *ours = false;
    char header[kFileHeaderSize + kInfoHeaderSize];
    if (in.read(header, sizeof header) != qint64(sizeof header))
        return {};
    const auto field = [&header](int offset) { return qFromLittleEndian<qint32>(header + offset); };
    // Offsets 18 and 22 are the info header's width and height; offsets 38 and 42 hold the
    // resolution.
    const qint32 width = field(18);
    const qint32 height = field(22);
    // A negative height (a top-down file) never matches what headerBytes writes, so it is refused
    // here.
    if (width <= 0 || height <= 0 || quint64(width) * quint64(height) * 4 > 0xFFFFFFFFull)
        return {};
    // Anything but the exact header writeBitmap() gives is left to Qt's reader.
    if (headerBytes(width, height, field(38), field(42)) !=
        QByteArray::fromRawData(header, sizeof header))
        return {};
    if (ours)
        *ours = true;
    const qint64 rowBytes = qint64(width) * 4;
    // On a seekable device a truncated file is refused before any allocation, while `ours` already
    // says the header matched.
    if (!in.isSequential() && in.size() < qint64(sizeof header) + rowBytes * height)
        return {};
    QImage image = budgetedImage(width, height, QImage::Format_ARGB32);
    if (image.isNull())
        throw err::pictureTooLarge(width, height);
    // The file's first row is the picture's bottom one, so scanlines are filled from the last to
    // the first.
    for (int y = height - 1; y >= 0; --y) {
        if (y % 64 == 0)
            keepResponsive();
        char* row = reinterpret_cast<char*>(image.scanLine(y));
        if (in.read(row, rowBytes) != rowBytes)
            return {};
        if constexpr (Q_BYTE_ORDER == Q_BIG_ENDIAN) {
            auto* pixels = reinterpret_cast<quint32*>(row);
            for (int x = 0; x < width; ++x)
                pixels[x] = qFromLittleEndian(pixels[x]);
        }
    }
    image.setDotsPerMeterX(field(38));
    image.setDotsPerMeterY(field(42));
    return image;
}

void saveBitmapFile(const QImage& picture, const QString& path) {
    if (picture.isNull())
        throw err::InvalidPicture.error();
    saveBitmapRows(imagePixels(picture), path);
}

} // namespace mf
