/*
 * Converts rows between straight ARGB32 and colour matted against white, and places a layer's rows
 * on a larger transparent canvas. The SSE2 loop and the scalar tail of matteRowOnWhite apply the
 * same rounding, so a pixel's result does not depend on which of them handles it.
 */
#include "RowFilters.h"

#include <algorithm>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mf {

void matteRowOnWhite(quint32* row, qint64 width) {
    qint64 x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi16(0x80);
    const __m128i full = _mm_set1_epi16(0xFF);
    const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
    // Two pixels in 16-bit lanes; no step can pass 65407.
    const auto two = [&](__m128i v) {
        // Copies each pixel's alpha lane into all four of its lanes; the alpha lane's own result
        // is later overwritten by the OR with opaque.
        __m128i a = _mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 3, 3, 3));
        a = _mm_shufflehi_epi16(a, _MM_SHUFFLE(3, 3, 3, 3));
        __m128i t = _mm_mullo_epi16(v, a);
        t = _mm_add_epi16(t, _mm_srli_epi16(t, 8));
        t = _mm_srli_epi16(_mm_add_epi16(t, half), 8);
        return _mm_add_epi16(t, _mm_sub_epi16(full, a));
    };
    // Four pixels per unaligned 16-byte load, widened into two halves of two pixels each; the
    // scalar loop takes whatever is left.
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
            // Shifts 0, 8 and 16 are blue, green and red; c = 200, a = 128 gives t = 25600, (25600
            // + 100 + 128) >> 8 = 100, plus 127 makes 227.
            out |= (((t + (t >> 8) + 0x80) >> 8) + 255 - a) << shift;
        }
        row[x] = out;
    }
}

void unmatteRowFromWhite(QRgb* row, qint64 width) {
    for (qint64 x = 0; x < width; ++x) {
        const QRgb p = row[x];
        const int al = qAlpha(p);
        auto un = [al](int c) {
            // Solves the matte for C by integer division and clamps, since a value below 255 - a
            // has no straight colour; 227 at a = 128 gives 100 * 255 / 128 = 199.
            return al == 0 ? 0 : std::clamp((c - 255 + al) * 255 / al, 0, 255);
        };
        row[x] = qRgba(un(qRed(p)), un(qGreen(p)), un(qBlue(p)), al);
    }
}

void mattePlaneOnWhite(const quint32* row, int channel, qint64 width, uchar* plane) {
    for (qint64 x = 0; x < width; ++x) {
        const quint32 p = row[x];
        const unsigned a = p >> 24;
        // Channels 0, 1 and 2 read shifts 16, 8 and 0; the rounding here differs from
        // matteRowOnWhite's.
        plane[x] = channel == 3
                       ? uchar(a)
                       : uchar((((p >> (8 * (2 - channel))) & 0xFF) * a + 127) / 255 + 255 - a);
    }
}

PixelSource placedOnCanvas(const PixelSource& layer, int width, int height) {
    class Rows : public RowReader {
    public:
        Rows(const PixelSource& layer, int width)
            : layer_(layer), rows_(layer.open()), row_(size_t(width), 0) {}
        const quint32* next() override {
            // Canvas rows above or below the layer come back as zeros without touching the layer's
            // reader, which therefore advances only for the layer's own rows, in order.
            const qint64 inside = y_++ - layer_.top;
            if (inside < 0 || inside >= layer_.height) {
                std::fill(row_.begin(), row_.end(), 0);
                return row_.data();
            }
            const quint32* from = rows_->next();
            // The layer's rows lie inside the canvas: the engine gives only what is there.
            const qint64 left = std::clamp<qint64>(layer_.left, 0, qint64(row_.size()));
            const qint64 count = std::min<qint64>(layer_.width, qint64(row_.size()) - left);
            // Cleared on every row because the buffer is reused and the previous row's pixels
            // would otherwise remain.
            std::fill(row_.begin(), row_.end(), 0);
            std::copy_n(from, count, row_.begin() + left);
            return row_.data();
        }
        void finish() override { rows_->finish(); }

    private:
        PixelSource layer_;
        std::unique_ptr<RowReader> rows_;
        std::vector<quint32> row_;
        qint64 y_ = 0;
    };
    // Keeps the layer's format and resolution; only size and origin change, and each open() builds
    // a new Rows.
    PixelSource canvas = layer;
    canvas.width = width;
    canvas.height = height;
    canvas.left = canvas.top = 0;
    canvas.open = [layer, width]() -> std::unique_ptr<RowReader> {
        return std::make_unique<Rows>(layer, width);
    };
    return canvas;
}

} // namespace mf
