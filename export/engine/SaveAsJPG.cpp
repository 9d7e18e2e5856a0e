#include "SaveAsJPG.h"

#include "AppError.h"
#include "FileErrors.h"
#include "MemoryBudget.h"
#include "ReplacingFile.h"

#include <climits>
#include <memory>
#include <turbojpeg.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mf {

namespace {

// The encoder's text and status, followed for a file failure by the file and the cause.
[[noreturn]] void fail(int status, const QString& cause = {}) {
    QString text = QStringLiteral("Cannot save the image. GDI+ Error:") + QString::number(status);
    if (!cause.isEmpty())
        text += QStringLiteral(" (") + cause + QLatin1Char(')');
    throw AppError(err::InvalidCall, text);
}

struct CompressorDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
struct JpegBufferDeleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// One pass over non-premultiplied B G R A pixels: each channel c with alpha a is
// premultiplied as Qt rounds it, (c a + (c a >> 8) + 128) >> 8, then lifted by 255 - a.
void flattenRow(quint32* row, int width) {
    int x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi16(0x80);
    const __m128i full = _mm_set1_epi16(0xFF);
    const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
    // Two pixels in 16-bit lanes; no step can pass 65407.
    const auto two = [&](__m128i v) {
        __m128i a = _mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 3, 3, 3));
        a = _mm_shufflehi_epi16(a, _MM_SHUFFLE(3, 3, 3, 3));
        __m128i t = _mm_mullo_epi16(v, a);
        t = _mm_add_epi16(t, _mm_srli_epi16(t, 8));
        t = _mm_srli_epi16(_mm_add_epi16(t, half), 8);
        return _mm_add_epi16(t, _mm_sub_epi16(full, a));
    };
    for (; x + 4 <= width; x += 4) {
        auto* at = reinterpret_cast<__m128i*>(row + x);
        const __m128i p = _mm_loadu_si128(at);
        const __m128i lo = two(_mm_unpacklo_epi8(p, zero));
        const __m128i hi = two(_mm_unpackhi_epi8(p, zero));
        _mm_storeu_si128(at, _mm_or_si128(_mm_packus_epi16(lo, hi), opaque));
    }
#endif
    for (; x < width; ++x) {
        const quint32 p = row[x];
        const quint32 a = p >> 24;
        quint32 out = 0xFF000000u;
        for (int shift = 0; shift < 24; shift += 8) {
            const quint32 t = ((p >> shift) & 0xFF) * a;
            out |= (((t + (t >> 8) + 0x80) >> 8) + 255 - a) << shift;
        }
        row[x] = out;
    }
}

} // namespace

bool flattenOntoWhite(QImage& image) {
    if (!image.hasAlphaChannel()) {
        if (image.format() != QImage::Format_RGB32)
            image.convertTo(QImage::Format_RGB32);
        return !image.isNull() && image.format() == QImage::Format_RGB32;
    }
    const int width = image.width();
    const int height = image.height();
    if (image.format() == QImage::Format_ARGB32) { // what the JPG export loads back
        if (!image.bits())                         // the one copy, when shared; none could be made
            return false;
        for (int y = 0; y < height; ++y)
            flattenRow(reinterpret_cast<quint32*>(image.scanLine(y)), width);
        return true;
    }
    // Over white, a premultiplied channel c becomes c + (255 - a): for all three
    // channels and the alpha at once, one addition of (255 - a) x 0x01010101.
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
    if (image.isNull() || image.format() != QImage::Format_ARGB32_Premultiplied)
        return false;
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] += (255 - (row[x] >> 24)) * 0x01010101u;
    }
    return true;
}

void SavePictureAsJPG(QImage picture, const QString& path, quint8 quality) {
    if (picture.isNull())
        fail(gdiplus::InvalidParameter);
    if (!flattenOntoWhite(picture))
        fail(gdiplus::OutOfMemory);

    std::unique_ptr<void, CompressorDeleter> compressor(tjInitCompress());
    if (!compressor)
        fail(gdiplus::GenericError);
    const int format = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? TJPF_BGRX : TJPF_XRGB;
    // A buffer of the largest size the JPEG can take is never grown and copied, and
    // only the pages the JPEG fills are touched. TurboJPEG grows its own beyond that.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int flags = 0;
    const unsigned long bound = tjBufSize(picture.width(), picture.height(), TJSAMP_420);
    // The encoded picture is held beside the pixels: it is counted with them.
    const MemoryReservation reservation{qint64(bound)};
    if (!reservation)
        fail(gdiplus::OutOfMemory);
    if (bound != static_cast<unsigned long>(-1) && bound <= unsigned(INT_MAX)) {
        out = tjAlloc(int(bound));
        if (out) {
            size = bound;
            flags = TJFLAG_NOREALLOC;
        }
    }
    const int rc = tjCompress2(compressor.get(), picture.constBits(), picture.width(),
                               int(picture.bytesPerLine()), picture.height(), format, &out, &size,
                               TJSAMP_420, quality, flags);
    std::unique_ptr<unsigned char, JpegBufferDeleter> jpeg(out);
    if (rc != 0 || !jpeg)
        fail(gdiplus::GenericError);
    picture = QImage(); // its memory goes before the file is written

    ReplacingFile file(path);
    if (!file.open() ||
        file.device().write(reinterpret_cast<const char*>(jpeg.get()), qint64(size)) !=
            qint64(size) ||
        !file.commit())
        fail(gdiplus::Win32Error, fileFailure(path, file.error()));
}

} // namespace mf
