// Pixel decoding: channel planes to 8-bit straight ARGB, one layer at a time. Each channel
// is decoded from its own slice of the file; all channels advance together row by row, so
// a row of each is combined straight into the output image without whole-plane buffers.
// Only the rows and columns that lie inside the canvas are converted.

#include "AppError.h"
#include "ColourManagement.h"
#include "MemoryBudget.h"
#include "PsdFile.h"
#include "RowFilters.h"
#include "Yield.h"

#include <QColor>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unistd.h>
#include <zlib.h>

namespace mf::psd {

namespace {

// A channel's row buffer is sized by its width: refuse absurd crafted rectangles first.
constexpr qint64 kMaxChannelSide = qint64(1) << 20;

// One stored plane: its bytes, where it sits on the canvas and how it is compressed.
struct Plane {
    // Raw, RLE, zip or zip with prediction, as read from the plane's first two bytes by
    // channelPlane; RowSource fails on any other value.
    int compression = 0;
    const uchar* counts = nullptr; // RLE row byte counts, one per row
    const uchar* data = nullptr;   // the rows (after the counts for RLE)
    quint64 size = 0;              // bytes available at data
    // The plane's rectangle on the canvas: its width gives the row length, its height the row
    // count, and plane row y is canvas row where.top + y.
    Rect where;
    // Bits per sample, copied from the header; depth 8 is handed out as stored, 1, 16 and 32 go
    // through convertRow or widenRow.
    int depth = 8;
    int countBytes = 2;    // of each RLE row count
    bool tolerant = false; // the composite may be cut short: decode what is there
    bool colour = false;   // 32-bit colour is linear light and needs the display curve
};

// Lookup built on first use and kept for the program's life: entry i is (i/65535)^(1/2.2) scaled
// to 0..255 and rounded, so entry 0 gives 0 and entry 65535 gives 255.
const std::array<uchar, 65536>& displayCurve() {
    static const auto table = [] {
        std::array<uchar, 65536> t{};
        for (int i = 0; i < 65536; ++i)
            t[size_t(i)] = uchar(std::lround(std::pow(i / 65535.0, 1 / 2.2) * 255));
        return t;
    }();
    return table;
}

// Maps a float sample to 0..65535, rounding to nearest: zero, negatives and NaN give 0, 1 and
// above give 65535, and 0.5 gives int(32767.5 + 0.5) = 32768.
inline int floatIndex(float f) {
    if (!(f > 0)) // also NaN
        return 0;
    if (f >= 1)
        return 65535;
    return int(f * 65535.0f + 0.5f);
}

// Converts samples x0 .. x0+n-1 of one stored row of 1, 16 or 32 bits to 8 bits.
void convertRow(const uchar* row, int depth, qint64 x0, qint64 n, uchar* dst, bool colour) {
    // RowSource returns 8-bit rows as they are, so only 16, 32 and 1 have cases here; any other
    // depth leaves dst untouched.
    switch (depth) {
    case 16: {
        // Big-endian 16-bit samples; (v + 128) / 257 rounds into 0..255, so 65535 gives 255 and
        // 32768 gives 128.
        const uchar* s = row + 2 * x0;
        for (qint64 i = 0; i < n; ++i)
            dst[i] = uchar((unsigned(be16(s + 2 * i)) + 128) / 257);
        break;
    }
    case 32: {
        const uchar* s = row + 4 * x0;
        // Colour floats go through displayCurve; alpha and mask floats are rescaled linearly.
        if (colour) {
            const auto& curve = displayCurve();
            for (qint64 i = 0; i < n; ++i)
                dst[i] = curve[size_t(floatIndex(beFloat(s + 4 * i)))];
        } else {
            // (index * 255 + 32767) / 65535 rounds the 0..65535 index to 0..255: 65535 gives
            // 16744192 / 65535 = 255.
            for (qint64 i = 0; i < n; ++i)
                dst[i] = uchar((floatIndex(beFloat(s + 4 * i)) * 255 + 32767) / 65535);
        }
        break;
    }
    // Eight pixels per byte, most significant bit first; a set bit gives 0 and a clear bit 255.
    case 1:
        for (qint64 i = 0; i < n; ++i) {
            const qint64 x = x0 + i;
            dst[i] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
        }
        break;
    }
}

// The same for a colour plane that is converted from its full precision: native 16-bit
// samples, or for 32-bit documents native floats (sampleBytes 4) or 16-bit samples.
void widenRow(const uchar* row, int depth, qint64 x0, qint64 n, uchar* dst, int sampleBytes) {
    // Big-endian 16-bit samples become native quint16 values; dst receives n of them, which out_
    // holds because it is sized width times sampleBytes.
    if (depth == 16) {
        const uchar* s = row + 2 * x0;
        auto* d = reinterpret_cast<quint16*>(dst);
        for (qint64 i = 0; i < n; ++i)
            d[i] = be16(s + 2 * i);
        return;
    }
    // Any depth other than 16 is read as four-byte big-endian floats.
    const uchar* s = row + 4 * x0;
    // Floats become 16-bit samples through floatIndex: 0.25 gives int(16383.75 + 0.5) = 16384.
    if (sampleBytes == 2) {
        auto* d = reinterpret_cast<quint16*>(dst);
        for (qint64 i = 0; i < n; ++i)
            d[i] = quint16(floatIndex(beFloat(s + 4 * i)));
        return;
    }
    // Native floats keep their precision but are clamped into 0..1.
    auto* d = reinterpret_cast<float*>(dst);
    for (qint64 i = 0; i < n; ++i) {
        const float f = beFloat(s + 4 * i);
        d[i] = f > 0 ? std::min(f, 1.0f) : 0.0f; // also NaN
    }
}

// PackBits; 0x80 is a no-op. True when the row expands to exactly its size.
bool unpackRow(const uchar* src, quint64 srcLen, uchar* dst, quint64 dstLen) {
    quint64 i = 0, o = 0;
    // Stops when either side runs out: input left over once the row is full is ignored, and input
    // that runs out early fails at the final check.
    while (i < srcLen && o < dstLen) {
        const int h = qint8(src[i++]);
        // A header from 0 to 127 copies the next h + 1 literal bytes, so header 2 copies 3 bytes.
        if (h >= 0) {
            const quint64 n = quint64(h) + 1;
            // Both the remaining input and the remaining output are checked before copying, so
            // neither buffer is read or written past its end.
            if (n > srcLen - i || n > dstLen - o)
                return false;
            std::memcpy(dst + o, src + i, n);
            i += n;
            o += n;
        } else if (h != -128) {
            const quint64 n = quint64(1 - h);
            if (i >= srcLen || n > dstLen - o)
                return false;
            std::memset(dst + o, src[i++], n);
            o += n;
        }
    }
    // A row that expands to fewer than dstLen bytes fails here; one that would overrun has already
    // failed above.
    return o == dstLen;
}

// Owns one zlib inflate stream; ok records whether inflateInit succeeded and inflateEnd runs only
// then, and copying is deleted so the stream is ended once.
struct Inflater {
    z_stream zs{};
    bool ok = false;
    Inflater() { ok = inflateInit(&zs) == Z_OK; }
    ~Inflater() {
        if (ok)
            inflateEnd(&zs);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

// Reverses the horizontal delta filter in place; at 16 bits each big-endian sample is the previous
// one plus its stored delta modulo 65536, so deltas 10, 5, 65535 give 10, 15, 14.
void undoPrediction(uchar* row, quint64 rowBytes, int depth, qint64 width, uchar* scratch) {
    if (depth == 16) {
        quint16 prev = be16(row);
        for (qint64 x = 1; x < width; ++x) {
            prev = quint16(prev + be16(row + 2 * x));
            putBe16(row + 2 * x, prev);
        }
        return;
    }
    // At 8 and 32 bits the delta runs over every byte of the row, modulo 256.
    for (quint64 i = 1; i < rowBytes; ++i)
        row[i] = uchar(row[i] + row[i - 1]);
    if (depth == 32) {
        // The row is four byte planes, most significant first: interleave them.
        for (qint64 x = 0; x < width; ++x)
            for (int k = 0; k < 4; ++k)
                scratch[4 * x + k] = row[k * width + x];
        // With width 2 the planar bytes A0 A1 B0 B1 C0 C1 D0 D1 become A0 B0 C0 D0 A1 B1 C1 D1,
        // each group of four one big-endian float; scratch_ is allocated only for depth 32.
        std::memcpy(row, scratch, rowBytes);
    }
}

} // namespace

namespace detail {

// Hands out the rows of one stored plane, in increasing order, as 8-bit samples.
class RowSource {
public:
    // Checks the plane once and sizes every buffer here: the side cap bounds them, raw planes must
    // hold all rows unless tolerant, and zip planes get their inflate stream, so handing out rows
    // later needs no allocation.
    RowSource(const PsdFile& f, const Plane& p, const QString& what)
        : file_(f), p_(p), what_(what) {
        width_ = p_.where.width();
        const qint64 height = p_.where.height();
        if (width_ > kMaxChannelSide || height > kMaxChannelSide)
            fail(QStringLiteral("its rectangle of %1 x %2 pixels is too large")
                     .arg(width_)
                     .arg(height));
        // Bytes per stored row, rounded up for 1-bit depth: width 10 gives (10 + 7) / 8 = 2 bytes
        // at depth 1 and 20 bytes at depth 16.
        rowBytes_ = (quint64(width_) * quint64(p_.depth) + 7) / 8;
        switch (Compression(p_.compression)) {
        case Compression::Raw:
            // A tolerant plane skips this check; stored() then returns null for rows past its
            // data.
            if (!p_.tolerant && rowBytes_ * quint64(height) > p_.size)
                fail(QStringLiteral("its raw data are shorter than %1 rows of %2 bytes")
                         .arg(height)
                         .arg(rowBytes_));
            break;
        case Compression::Rle:
            // RLE and zip rows are expanded into row_; raw rows are read where they lie in the
            // file.
            row_.resize(rowBytes_);
            break;
        case Compression::Zip:
        case Compression::ZipPrediction:
            row_.resize(rowBytes_);
            scratch_.resize(p_.depth == 32 ? rowBytes_ : 0);
            inflater_ = std::make_unique<Inflater>();
            if (!inflater_->ok)
                fail(QStringLiteral("the decompressor cannot start"));
            // in_ and left_ track the compressed bytes not yet handed to zlib.
            in_ = p_.data;
            left_ = p_.size;
            break;
        default:
            fail(QStringLiteral("its compression method %1 is unknown").arg(p_.compression));
        }
        // Colour planes may be handed out wider for the colour conversion; sampleBytes_ then comes
        // from the document's colour settings, and it stays 1 for alpha and mask planes.
        if (p_.colour)
            sampleBytes_ = f.colour().sampleBytes();
        // 8-bit rows are handed out straight from stored or expanded bytes, so only other depths
        // need out_, sized for a full row of the widest samples.
        if (p_.depth != 8)
            out_.resize(size_t(width_) * size_t(sampleBytes_));
    }

    // Samples x0 .. x0+n-1 of row y; null when a composite cut short has no such row.
    const uchar* row(qint64 y, qint64 x0, qint64 n) {
        // Rows must be asked for in increasing order, because RLE and zip sources only move
        // forward through their data.
        const uchar* s = stored(y);
        if (!s)
            return nullptr;
        // x0 counts samples; at depth 8 that is also a byte offset, so no copy is made.
        if (p_.depth == 8)
            return s + x0;
        if (sampleBytes_ > 1)
            widenRow(s, p_.depth, x0, n, out_.data(), sampleBytes_);
        else
            convertRow(s, p_.depth, x0, n, out_.data(), p_.colour);
        return out_.data();
    }

    // The stored bytes read so far run from the plane's start to here: what lies before it
    // is not needed again.
    const uchar* consumed() const {
        // The end of the bytes already read, so the caller can release everything behind it. Raw:
        // the rows before the last one returned, capped at the plane size. RLE: data plus pos_.
        // Zip: the end of the last chunk minus the part zlib has not taken yet.
        switch (Compression(p_.compression)) {
        case Compression::Raw:
            return p_.data + std::min(p_.size, quint64(std::max<qint64>(lastRaw_, 0)) * rowBytes_);
        case Compression::Rle:
            return p_.data + pos_;
        default:
            return in_ ? in_ - (inflater_ ? inflater_->zs.avail_in : 0) : p_.data;
        }
    }
    // For RLE the range to release starts at the row-count table, which lies before the rows.
    const uchar* start() const { return p_.counts ? p_.counts : p_.data; }

private:
    const PsdFile& file_;
    Plane p_;
    const QString what_;
    // The last raw row handed out; the rows before it are no longer referenced.
    qint64 lastRaw_ = 0;
    // next_ is the next RLE or zip row to be read.
    qint64 width_ = 0, next_ = 0;
    int sampleBytes_ = 1; // of the samples handed out: wider for colour the profile converts
    // pos_ is the RLE read offset from data.
    quint64 rowBytes_ = 0, pos_ = 0;
    std::vector<uchar> row_, scratch_, out_;
    std::unique_ptr<Inflater> inflater_;
    const uchar* in_ = nullptr;
    quint64 left_ = 0;
    // Set once zlib reports the end of the stream; asking for more output after that fails.
    bool ended_ = false;

    // Throws an automation error naming what was being read and the file's name without its
    // directory.
    [[noreturn]] void fail(const QString& why) const {
        throw err::Automation.saying(QStringLiteral("Cannot read %1 of \"%2\": %3.")
                                         .arg(what_, file_.path().section('/', -1), why));
    }

    const uchar* stored(qint64 y) {
        switch (Compression(p_.compression)) {
        case Compression::Raw:
            // A raw row is present only when all rowBytes of it lie within size: with rowBytes 100
            // and size 250, rows 0 and 1 are present and row 2 is not.
            if (rowBytes_ * quint64(y + 1) > p_.size)
                return nullptr; // only a tolerant plane gets here
            lastRaw_ = y;
            return p_.data + quint64(y) * rowBytes_;
        case Compression::Rle:
            return rle(y);
        default:
            return zip(y);
        }
    }

    // Row y's packed length, a big-endian integer of countBytes bytes.
    quint64 count(qint64 y) const { return beN(p_.counts + y * p_.countBytes, p_.countBytes); }

    const uchar* rle(qint64 y) {
        // Rows before y are skipped by their counts without being expanded; only row y is unpacked
        // into row_.
        for (; next_ <= y; ++next_) {
            const quint64 n = count(next_);
            // Written as a subtraction from the remaining size so the sum cannot overflow; pos_
            // never passes size.
            if (n > p_.size - pos_) {
                if (p_.tolerant)
                    return nullptr;
                fail(QStringLiteral("row %1 runs past the end of its data").arg(next_));
            }
            if (next_ == y && !unpackRow(p_.data + pos_, n, row_.data(), rowBytes_))
                fail(QStringLiteral("row %1 does not expand to %2 bytes").arg(y).arg(rowBytes_));
            pos_ += n;
        }
        return row_.data();
    }

    const uchar* zip(qint64 y) {
        z_stream& zs = inflater_->zs;
        // Every row up to y is inflated in turn, because a deflate stream cannot be entered
        // partway through.
        for (; next_ <= y; ++next_) {
            keepResponsive(); // rows above the canvas are inflated too
            zs.next_out = row_.data();
            zs.avail_out = uInt(rowBytes_);
            // inflate may stop when its input is used up, so it is called until the row is full.
            while (zs.avail_out > 0) {
                if (ended_)
                    fail(QStringLiteral("its compressed data end at row %1").arg(next_));
                if (zs.avail_in == 0 && left_ > 0) {
                    // Input is fed in chunks of at most 1 GiB because avail_in is an unsigned int.
                    const quint64 chunk = std::min<quint64>(left_, 1u << 30);
                    zs.next_in = const_cast<Bytef*>(in_);
                    zs.avail_in = uInt(chunk);
                    in_ += chunk;
                    left_ -= chunk;
                }
                const int r = inflate(&zs, Z_NO_FLUSH);
                // A stream that ends while the row is still short fails on the next turn of the
                // loop through ended_.
                if (r == Z_STREAM_END)
                    ended_ = true;
                else if (r != Z_OK)
                    fail(QStringLiteral("its compressed data are damaged at row %1").arg(next_));
            }
        }
        // Prediction is undone only for the requested row, after the loop; rows that were skipped
        // are not needed.
        if (Compression(p_.compression) == Compression::ZipPrediction)
            undoPrediction(row_.data(), rowBytes_, p_.depth, width_, scratch_.data());
        return row_.data();
    }
};

} // namespace detail

namespace {

using detail::RowSource;

// Inverse of the Lab companding function: cubes t above 6/29 and uses the linear segment below it.
float labInverse(float t) {
    constexpr float d = 6.0f / 29.0f;
    return t > d ? t * t * t : 3 * d * d * (t - 4.0f / 29.0f);
}

// Lab (D50) to sRGB by the textbook formulas, for when no colour transform can be made.
QRgb labToRgb(int l8, int a8, int b8, int alpha) {
    // sRGB encoding table of 4096 entries built once: linear values up to 0.0031308 are scaled by
    // 12.92, larger ones use the 1/2.4 power curve.
    static const auto encode = [] {
        std::array<uchar, 4096> t{};
        for (int i = 0; i < 4096; ++i) {
            const double v = i / 4095.0;
            const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
            t[size_t(i)] = uchar(std::lround(std::clamp(s, 0.0, 1.0) * 255));
        }
        return t;
    }();
    auto out = [](float v) {
        return int(encode[size_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 4095))]);
    };
    // L is stored as 0..255 for 0..100, and a and b with 128 as zero; l8 255 with a8 and b8 at 128
    // gives fy = fx = fz = 1, so XYZ is the D50 white.
    const float fy = (l8 * (100.0f / 255.0f) + 16) / 116;
    const float fx = fy + (a8 - 128) / 500.0f;
    const float fz = fy - (b8 - 128) / 200.0f;
    // The D50 white point scales X and Z, and the matrix below turns D50 XYZ into linear sRGB.
    const float x = 0.96422f * labInverse(fx), y = labInverse(fy), z = 0.82521f * labInverse(fz);
    return qRgba(out(3.1338561f * x - 1.6168667f * y - 0.4906146f * z),
                 out(-0.9787684f * x + 1.9161415f * y + 0.0334540f * z),
                 out(0.0719453f * x - 0.2289914f * y + 1.4052427f * z), alpha);
}

// Multiplies two 0..255 values and divides by 255 with rounding, without a division: 255 * 255
// gives 255 and 128 * 255 gives 128.
inline int mul255(int a, int b) {
    const int t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}

// One row of 8-bit channels to ARGB32. c[3] is K in CMYK; m is the mask row or null.
struct RowInput {
    // decodeRow never leaves these null: a missing plane points at a row of the colour default.
    std::array<const uchar*, 4> c{};
    // Points at a row of 255s when there is no transparency channel.
    const uchar* alpha = nullptr;
    const uchar* mask = nullptr;
};

// The mask's test out of the loop, so that the compiler takes many pixels at a time.
template <typename Colour>
void combineWith(const RowInput& in, qint64 n, quint32* out, Colour colour) {
    // With a mask, alpha is alpha times mask over 255, so alpha 200 and mask 128 give 100.
    if (in.mask)
        for (qint64 x = 0; x < n; ++x)
            out[x] = colour(x, mul255(in.alpha[x], in.mask[x]));
    else
        for (qint64 x = 0; x < n; ++x)
            out[x] = colour(x, in.alpha[x]);
}

void combine(ColorMode mode, const RowInput& in, qint64 n, quint32* out,
             const std::array<quint8, 768>& pal, const DocumentColour& colour) {
    const auto& c = in.c;
    // The conversion writes the colour bits after alpha has been placed in the top byte.
    if (colour.converts()) {
        // The conversion fills in the colour: only alpha here.
        combineWith(in, n, out, [](qint64, int a) { return quint32(a) << 24; });
        colour.convert(c, n, out);
        return;
    }
    switch (mode) {
    case ColorMode::RGB:
        combineWith(in, n, out, [&](qint64 x, int a) {
            return quint32(a) << 24 | quint32(c[0][x]) << 16 | quint32(c[1][x]) << 8 | c[2][x];
        });
        break;
    // The formula treats 255 as no ink: C, M and Y each times K over 255 give R, G and B, so C =
    // 255 with K = 255 gives 255.
    case ColorMode::CMYK:
        combineWith(in, n, out, [&](qint64 x, int a) {
            const int k = c[3][x];
            return qRgba(mul255(c[0][x], k), mul255(c[1][x], k), mul255(c[2][x], k), a);
        });
        break;
    case ColorMode::Lab:
        combineWith(in, n, out,
                    [&](qint64 x, int a) { return labToRgb(c[0][x], c[1][x], c[2][x], a); });
        break;
    // The palette holds 256 reds, then 256 greens, then 256 blues.
    case ColorMode::Indexed:
        combineWith(in, n, out, [&](qint64 x, int a) {
            const int i = c[0][x];
            return qRgba(pal[size_t(i)], pal[size_t(256 + i)], pal[size_t(512 + i)], a);
        });
        break;
    // Every mode not handled above is shown as grey from the first plane.
    default:
        combineWith(in, n, out, [&](qint64 x, int a) {
            const quint32 v = c[0][x];
            return quint32(a) << 24 | v << 16 | v << 8 | v;
        });
    }
}

// The stored samples of CMYK and Lab rows, 8 bits (16-bit ones rounded), as Samples asks.
void packSamples(ColorMode mode, model::Samples which, const RowInput& in, qint64 n,
                 int sampleBytes, quint32* out) {
    const auto& c = in.c;
    // A 2-byte sample is read as a native quint16 and rounded to 0..255, so 32768 gives 128.
    const auto at = [&](int plane, qint64 x) -> quint32 {
        if (sampleBytes == 1)
            return c[size_t(plane)][x];
        quint16 v;
        std::memcpy(&v, c[size_t(plane)] + 2 * x, 2);
        return (quint32(v) * 255 + 32767) / 65535;
    };
    // Black shows the K plane as grey; every other choice packs the first three planes as the R, G
    // and B bytes without any colour conversion.
    if (mode == ColorMode::CMYK && which == model::Samples::Black)
        combineWith(in, n, out, [&](qint64 x, int a) {
            const quint32 k = at(3, x);
            return quint32(a) << 24 | k << 16 | k << 8 | k;
        });
    else
        combineWith(in, n, out, [&](qint64 x, int a) {
            return quint32(a) << 24 | at(0, x) << 16 | at(1, x) << 8 | at(2, x);
        });
}

// How many leading channel ids are colour planes; channels with higher ids are not decoded as
// colour.
int colourChannels(ColorMode mode) {
    switch (mode) {
    case ColorMode::RGB:
    case ColorMode::Lab:
        return 3;
    case ColorMode::CMYK:
        return 4;
    default:
        return 1; // the first channel of a Multichannel document only
    }
}

QImage allocate(const PsdFile& f, const Rect& v) {
    // The size is compared with kMaxDecodedBytes first, so an oversized layer fails without any
    // attempt to allocate.
    const qint64 bytes = v.width() * v.height() * 4;
    // Counted against the memory budget that every picture of the export path shares.
    QImage img = bytes > PsdFile::kMaxDecodedBytes
                     ? QImage()
                     : budgetedImage(v.width(), v.height(), QImage::Format_ARGB32);
    // A null image covers both the cap and an allocation that failed or was over budget, and both
    // end in the same out-of-memory error.
    if (img.isNull())
        throw err::OutOfMemory.saying(
            QStringLiteral("Cannot read \"%1\": a layer of %2 x %3 pixels is too "
                           "large to be held in memory.")
                .arg(f.path().section('/', -1))
                .arg(v.width())
                .arg(v.height()));
    return img;
}

} // namespace

// The rows of up to four colour planes, transparency and mask, walked together.
struct Sources {
    // Indexed by channel id; an empty slot reads as colourDefault.
    std::array<std::unique_ptr<RowSource>, 4> colour;
    std::unique_ptr<RowSource> alpha, mask;
    // where is the rectangle that the colour and alpha planes share; maskWhere is the mask's own
    // rectangle.
    Rect where, maskWhere;
    bool masked = false; // the default colour applies outside maskWhere, also without rows
    int maskDefault = 255;
    uchar colourDefault = 0;
};

// zeros_ is one row of colourDefault, wide enough for the widest samples, standing in for missing
// colour planes; opaque_ stands in for missing alpha; maskRow_ exists only for masked layers. y_
// starts at the top of v, so rows come out from top to bottom.
LayerRows::LayerRows(Key, const PsdFile& f, Rect v, std::unique_ptr<Sources> s, bool unmatte,
                     std::vector<std::pair<quint64, quint64>> release)
    : f_(f), v_(v), s_(std::move(s)), unmatte_(unmatte), release_(std::move(release)), y_(v.top),
      zeros_(size_t(v.width()) * size_t(f.colour().sampleBytes()), s_->colourDefault),
      opaque_(size_t(v.width()), 255), maskRow_(s_->masked ? size_t(v.width()) : 0) {}

// Releases the stored pages of every recorded channel once the rows are no longer needed.
LayerRows::~LayerRows() {
    for (const auto& [offset, length] : release_)
        f_.releasePages(offset, length);
}

void LayerRows::next(quint32* out) {
    keepResponsive();
    // Past a cut everything reads as zeros: stop there and say why.
    if (f_.cutShort() || y_ >= v_.bottom)
        f_.checkUnchanged();
    try {
        decodeRow(out);
    } catch (const AppError&) {
        f_.checkUnchanged(); // in a file that changed, bad data only mean that it changed
        throw;
    }
}

void LayerRows::decodeRow(quint32* out) {
    Sources& s = *s_;
    const Rect& v = v_;
    // y_ advances before decoding, so a row that fails is not tried again on the next call.
    const qint64 y = y_++;
    // A large layer's stored bytes leave memory as its rows are done, not only at its end.
    if ((y - v.top) % 256 == 255)
        for (const auto* source :
             {&s.colour[0], &s.colour[1], &s.colour[2], &s.colour[3], &s.alpha, &s.mask})
            if (*source)
                f_.releaseRange((*source)->start(), (*source)->consumed());
    const qint64 n = v.width();
    RowInput in;
    // sy is the row inside the stored planes and sx the first output column inside them; v lies
    // within where, so neither is negative.
    const qint64 sy = y - s.where.top, sx = v.left - s.where.left;
    for (size_t c = 0; c < 4; ++c) {
        const uchar* r = s.colour[c] ? s.colour[c]->row(sy, sx, n) : nullptr;
        // A missing plane, or a row past a cut in a composite, reads as colourDefault.
        in.c[c] = r ? r : zeros_.data();
    }
    const uchar* a = s.alpha ? s.alpha->row(sy, sx, n) : nullptr;
    in.alpha = a ? a : opaque_.data();
    if (s.masked) {
        // The mask rectangle clipped to the output rectangle, so only its columns inside v are
        // read.
        const Rect maskCols = s.maskWhere.intersected(Rect{v.top, v.left, v.bottom, v.right});
        // The row is reset on every call, because columns outside the mask rectangle take the
        // mask's default value.
        std::fill(maskRow_.begin(), maskRow_.end(), uchar(s.maskDefault));
        if (s.mask && y >= maskCols.top && y < maskCols.bottom) {
            const uchar* m = s.mask->row(y - s.maskWhere.top, maskCols.left - s.maskWhere.left,
                                         maskCols.width());
            if (m)
                std::memcpy(maskRow_.data() + (maskCols.left - v.left), m,
                            size_t(maskCols.width()));
        }
        in.mask = maskRow_.data();
    }
    const ColorMode mode = f_.header().mode;
    // A Samples choice other than Shown applies only to CMYK and Lab; other modes are always
    // combined for display.
    if (samples_ != model::Samples::Shown && (mode == ColorMode::CMYK || mode == ColorMode::Lab))
        packSamples(mode, samples_, in, n, f_.colour().sampleBytes(), out);
    else
        combine(mode, in, n, out, f_.palette(), f_.colour());
    // Set only for a composite with merged alpha.
    if (unmatte_)
        unmatteRowFromWhite(out, n);
}

void LayerRows::finish() const {
    f_.checkUnchanged();
}

// The callback that receives the rectangle does nothing here, and within keeps its default.
std::unique_ptr<LayerRows> PsdFile::rows(const Node& node) const {
    return rows(node, [](const Rect&) {});
}

std::unique_ptr<LayerRows> PsdFile::rows(const Node& node, const RectFound& found,
                                         const QRect& within) const {
    // Groups have no pixels and give null, as do layers with nothing to decode.
    if (node.isGroup())
        return {};
    try {
        // kComposite selects the merged image; any other record indexes layers_ through at(),
        // which throws std::out_of_range for a bad index.
        return node.record == Node::kComposite
                   ? compositeRows(found)
                   : layerRows(layers_.at(size_t(node.record)), found, within);
    } catch (const AppError&) {
        checkUnchanged();
        throw;
    }
}

QImage PsdFile::decode(const Node& node) const {
    QImage image;
    // Memory is checked before any data are looked at.
    const std::unique_ptr<LayerRows> rows =
        this->rows(node, [&](const Rect& v) { image = allocate(*this, v); });
    // A null result means no rectangle was reported, so the callback never allocated the image.
    if (!rows)
        return {};
    try {
        // The image has exactly v's height, so next() is called once per output row and never past
        // the bottom.
        for (int y = 0; y < image.height(); ++y)
            rows->next(reinterpret_cast<quint32*>(image.scanLine(y)));
    } catch (const AppError&) {
        checkUnchanged();
        throw;
    }
    rows->finish();
    return image;
}

namespace {

// A channel's stored plane: `length` bytes at p, its compression first.
Plane channelPlane(const uchar* p, quint64 length, const Rect& where, const Header& header,
                   bool colour, const QString& what, const QString& path) {
    // The first two bytes are the big-endian compression, so length must be at least 2; both
    // callers skip shorter channels.
    Plane plane;
    plane.compression = be16(p);
    plane.where = where;
    plane.depth = header.depth;
    plane.countBytes = rleCountBytes(header.version);
    plane.colour = colour;
    plane.data = p + 2;
    plane.size = length - 2;
    if (Compression(plane.compression) == Compression::Rle) {
        // For RLE the count table, height times countBytes, is split off the front: 100 rows of
        // 2-byte counts take 200 bytes.
        const quint64 table = quint64(where.height()) * quint64(plane.countBytes);
        if (table > plane.size)
            throw err::Automation.saying(
                QStringLiteral("Cannot read %1 of \"%2\": its row table does not "
                               "fit in its data.")
                    .arg(what, path.section('/', -1)));
        plane.counts = plane.data;
        plane.data += table;
        plane.size -= table;
    }
    return plane;
}

} // namespace

std::unique_ptr<LayerRows> PsdFile::layerRows(const Layer& layer, const RectFound& found,
                                              const QRect& within) const {
    // Rect takes top, left, bottom and right, with bottom and right exclusive.
    Rect canvas{0, 0, header_.height, header_.width};
    // A non-empty within narrows only the columns; right() + 1 is used because QRect::right is
    // inclusive.
    if (!within.isEmpty())
        canvas = canvas.intersected(
            Rect{canvas.top, within.left(), canvas.bottom, qint64(within.right()) + 1});
    const Rect v = layer.rect.intersected(canvas);
    const int colours = colourChannels(header_.mode);
    // Only channels that are decoded count: a few bytes of a channel that is ignored must
    // not make a canvas-sized picture out of nothing.
    const bool hasPixels =
        std::any_of(layer.channels.begin(), layer.channels.end(), [colours](const Channel& c) {
            // length > 2 because two bytes hold only the compression field and no pixels.
            return c.id >= channelId::Transparency && c.id < colours && c.length > 2;
        });
    if (v.isEmpty() || !hasPixels)
        return {};
    // found runs before any plane is opened, so the caller can allocate or refuse first.
    found(v);
    const QString what = QStringLiteral("the layer \"%1\"").arg(layer.name);
    auto sources = std::make_unique<Sources>();
    Sources& s = *sources;
    s.where = layer.rect;
    // In CMYK a missing plane reads as 255, which combine treats as no ink; in other modes it
    // reads as 0.
    s.colourDefault = header_.mode == ColorMode::CMYK ? 255 : 0;
    if (layer.hasMask) {
        s.masked = true;
        s.maskWhere = layer.mask.rect;
        s.maskDefault = layer.mask.defaultColor;
    }
    for (const Channel& ch : layer.channels) {
        std::unique_ptr<RowSource>* slot = nullptr;
        Rect where = layer.rect;
        if (ch.id == channelId::Transparency) {
            slot = &s.alpha;
        } else if (ch.id >= 0 && ch.id < colours) {
            slot = &s.colour[size_t(ch.id)];
        } else if (layer.hasMask && ch.id == layer.mask.channel) {
            slot = &s.mask;
            where = layer.mask.rect;
        }
        if (!slot || ch.length < 2 || where.isEmpty()) // no data stored: the default holds
            continue;
        // Only channels with non-negative ids are marked as colour; transparency and mask planes
        // are rescaled linearly.
        const Plane plane =
            channelPlane(data_ + ch.offset, ch.length, where, header_, ch.id >= 0, what, path_);
        *slot = std::make_unique<RowSource>(*this, plane, what);
    }
    if (s.mask && s.maskWhere.intersected(v).isEmpty())
        s.mask.reset(); // only its default colour falls on the layer
    // The bytes of every channel are released when the rows object is destroyed, including
    // channels that were never decoded.
    std::vector<std::pair<quint64, quint64>> release;
    for (const Channel& ch : layer.channels)
        release.emplace_back(ch.offset, ch.length);
    return std::make_unique<LayerRows>(LayerRows::Key(), *this, v, std::move(sources), false,
                                       std::move(release));
}

PixelSource PsdFile::maskPixels(const Node& node) const {
    // Negative or out-of-range records give an empty source.
    if (node.record < 0 || size_t(node.record) >= layers_.size())
        return {};
    const Layer& layer = layers_[size_t(node.record)];
    const Rect canvas{0, 0, header_.height, header_.width};
    // Unlike layerRows, the whole canvas width is used, with no column limit.
    const Rect v = layer.mask.rect.intersected(canvas);
    const auto channel = std::find_if(layer.channels.begin(), layer.channels.end(),
                                      [&](const Channel& c) { return c.id == layer.mask.channel; });
    // No mask, a mask outside the canvas, no mask channel, or a channel too short to hold its
    // compression field all give an empty source.
    if (!layer.hasMask || v.isEmpty() || channel == layer.channels.end() || channel->length < 2)
        return {};
    const QString what = QStringLiteral("the mask of \"%1\"").arg(layer.name);
    const Plane plane = channelPlane(data_ + channel->offset, channel->length, layer.mask.rect,
                                     header_, false, what, path_);
    PixelSource source;
    source.width = int(v.width());
    source.height = int(v.height());
    source.left = int(v.left);
    source.top = int(v.top);
    const Rect where = layer.mask.rect;
    // The plane and rectangles are captured by value, and each call to open starts a new decoder
    // at the mask's top row.
    source.open = [this, plane, what, v, where]() -> std::unique_ptr<RowReader> {
        // The mask's values as the alpha of white pixels, row by row.
        class MaskRows : public RowReader {
        public:
            MaskRows(const PsdFile& f, const Plane& p, const QString& what, Rect v, Rect where)
                : f_(f), rows_(f, p, what), v_(v), where_(where), row_(size_t(v.width())),
                  y_(v.top) {}
            const quint32* next() override {
                // Each pixel is white with the mask value as its alpha, so 128 gives 0x80FFFFFF.
                const uchar* m = rows_.row(y_++ - where_.top, v_.left - where_.left, v_.width());
                for (size_t x = 0; x < row_.size(); ++x)
                    row_[x] = quint32(m ? m[x] : 0) << 24 | 0xFFFFFF;
                return row_.data();
            }
            void finish() override { f_.checkUnchanged(); }

        private:
            const PsdFile& f_;
            RowSource rows_;
            Rect v_, where_;
            std::vector<quint32> row_;
            qint64 y_;
        };
        return std::make_unique<MaskRows>(*this, plane, what, v, where);
    };
    return source;
}

std::unique_ptr<LayerRows> PsdFile::compositeRows(const RectFound& found) const {
    const QString what = QStringLiteral("the composite image");
    // An offset of zero means the file has no image data section.
    if (imageDataOffset_ == 0)
        fail(QStringLiteral("it has no image data"));
    const Rect canvas{0, 0, header_.height, header_.width};
    // Capped by the channel count, so a file with fewer channels than its mode implies decodes
    // only the channels it has.
    const int colours = std::min(colourChannels(header_.mode), header_.channels);
    // A channel after the colour channels counts as transparency only when mergedAlpha_ is set,
    // and never in Multichannel mode.
    const bool alpha =
        mergedAlpha_ && header_.channels > colours && header_.mode != ColorMode::Multichannel;
    found(canvas);

    const uchar* p = data_ + imageDataOffset_;
    const int compression = be16(p);
    // Only raw and RLE are accepted for the composite.
    if (Compression(compression) != Compression::Raw &&
        Compression(compression) != Compression::Rle)
        fail(QStringLiteral("the composite image uses the compression method %1, which only "
                            "layers use")
                 .arg(compression));
    const quint64 start = imageDataOffset_ + 2;
    // One row of one plane; all planes share the canvas size.
    const quint64 rowBytes = (quint64(header_.width) * quint64(header_.depth) + 7) / 8;
    const quint64 rows = quint64(header_.height);
    const int countWidth = rleCountBytes(header_.version);
    // For RLE the count tables of all channels come first, one table per channel, in channel
    // order.
    const quint64 table = Compression(compression) == Compression::Rle
                              ? quint64(header_.channels) * rows * quint64(countWidth)
                              : 0;
    // Written as a subtraction so that a huge table cannot wrap around.
    if (table > size_ - start)
        fail(QStringLiteral("the row table of the composite image is cut short"));

    auto sources = std::make_unique<Sources>();
    Sources& s = *sources;
    s.where = canvas;
    s.colourDefault = header_.mode == ColorMode::CMYK ? 255 : 0;
    quint64 offset = start + table;
    for (int c = 0; c < colours + int(alpha); ++c) {
        Plane plane;
        plane.compression = compression;
        plane.where = canvas;
        plane.depth = header_.depth;
        plane.countBytes = countWidth;
        // Tolerant, so a truncated file still yields the rows that are present.
        plane.tolerant = true;
        plane.colour = c < colours;
        // Raw planes follow one another, each rowBytes * rows long; an RLE plane's length is the
        // sum of its row counts, so counts 10, 12 and 8 make 30 bytes.
        quint64 planeBytes = rowBytes * rows;
        if (Compression(compression) == Compression::Rle) {
            plane.counts = data_ + start + quint64(c) * rows * quint64(countWidth);
            planeBytes = 0;
            for (quint64 y = 0; y < rows; ++y)
                planeBytes += beN(plane.counts + y * quint64(countWidth), countWidth);
        }
        // Clamped, so a plane that starts past the end of the file gets an empty range and reads
        // as cut short.
        plane.data = data_ + std::min(offset, size_);
        plane.size = offset < size_ ? size_ - offset : 0;
        (c < colours ? s.colour[size_t(c)] : s.alpha) =
            std::make_unique<RowSource>(*this, plane, what);
        offset += planeBytes;
    }
    // The whole range from the image data to the end of the file is released when the rows object
    // is destroyed, and unmatte is on only when merged alpha is used.
    return std::make_unique<LayerRows>(
        LayerRows::Key(), *this, canvas, std::move(sources), alpha,
        std::vector<std::pair<quint64, quint64>>{{imageDataOffset_, size_ - imageDataOffset_}});
}

} // namespace mf::psd
