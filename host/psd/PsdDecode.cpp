// Pixel decoding: channel planes to 8-bit straight RGBA, one layer at a time. Each channel
// is decoded from its own slice of the file, row by row, straight into the output image;
// only the rows and columns that lie inside the canvas are converted.

#include "PsdFile.h"

#include "AppError.h"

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

// Where one channel's converted 8-bit samples go: the pixel at canvas position
// (area.left, area.top) is base[0]; samples are pixelStride apart.
struct Target {
    uchar* base = nullptr;
    qsizetype rowStride = 0;
    int pixelStride = 1;
    Rect area;
    bool colour = false; // 32-bit colour is linear light and needs the display curve
};

// One stored plane: its bytes, where it sits on the canvas and how it is compressed.
struct Plane {
    int compression = 0;
    const uchar* counts = nullptr; // RLE row byte counts, one per row
    const uchar* data = nullptr;   // the rows (after the counts for RLE)
    quint64 size = 0;              // bytes available at data
    Rect where;
    int depth = 8;
    bool psb = false;
    bool tolerant = false; // the composite may be cut short: decode what is there
};

const std::array<uchar, 65536>& displayCurve() {
    static const auto table = [] {
        std::array<uchar, 65536> t{};
        for (int i = 0; i < 65536; ++i)
            t[size_t(i)] = uchar(std::lround(std::pow(i / 65535.0, 1 / 2.2) * 255));
        return t;
    }();
    return table;
}

inline float beFloat(const uchar* p) {
    const quint32 bits = quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3];
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

inline int floatIndex(float f) {
    if (!(f > 0)) // also NaN
        return 0;
    if (f >= 1)
        return 65535;
    return int(f * 65535.0f + 0.5f);
}

// Converts samples x0 .. x0+n-1 of one stored row to 8 bits.
void convertRow(const uchar* row, int depth, qint64 x0, qint64 n, uchar* dst, int stride,
                bool colour) {
    switch (depth) {
    case 8: {
        const uchar* s = row + x0;
        if (stride == 1) {
            std::memcpy(dst, s, size_t(n));
        } else {
            for (qint64 i = 0; i < n; ++i)
                dst[i * stride] = s[i];
        }
        break;
    }
    case 16: {
        const uchar* s = row + 2 * x0;
        for (qint64 i = 0; i < n; ++i)
            dst[i * stride] = uchar(((unsigned(s[2 * i]) << 8 | s[2 * i + 1]) + 128) / 257);
        break;
    }
    case 32: {
        const uchar* s = row + 4 * x0;
        if (colour) {
            const auto& curve = displayCurve();
            for (qint64 i = 0; i < n; ++i)
                dst[i * stride] = curve[size_t(floatIndex(beFloat(s + 4 * i)))];
        } else {
            for (qint64 i = 0; i < n; ++i)
                dst[i * stride] = uchar((floatIndex(beFloat(s + 4 * i)) * 255 + 32767) / 65535);
        }
        break;
    }
    case 1:
        for (qint64 i = 0; i < n; ++i) {
            const qint64 x = x0 + i;
            dst[i * stride] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
        }
        break;
    }
}

// PackBits; 0x80 is a no-op. True when the row expands to exactly its size.
bool unpackRow(const uchar* src, quint64 srcLen, uchar* dst, quint64 dstLen) {
    quint64 i = 0, o = 0;
    while (i < srcLen && o < dstLen) {
        const int h = qint8(src[i++]);
        if (h >= 0) {
            const quint64 n = quint64(h) + 1;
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
    return o == dstLen;
}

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

void undoPrediction(uchar* row, quint64 rowBytes, int depth, qint64 width, uchar* scratch) {
    if (depth == 16) {
        quint16 prev = quint16(row[0] << 8 | row[1]);
        for (qint64 x = 1; x < width; ++x) {
            prev = quint16(prev + (row[2 * x] << 8 | row[2 * x + 1]));
            row[2 * x] = uchar(prev >> 8);
            row[2 * x + 1] = uchar(prev);
        }
        return;
    }
    for (quint64 i = 1; i < rowBytes; ++i)
        row[i] = uchar(row[i] + row[i - 1]);
    if (depth == 32) {
        // The row is four byte planes, most significant first: interleave them.
        for (qint64 x = 0; x < width; ++x)
            for (int k = 0; k < 4; ++k)
                scratch[4 * x + k] = row[k * width + x];
        std::memcpy(row, scratch, rowBytes);
    }
}

} // namespace

namespace detail {

// Decodes the part of a plane that falls in the target's area.
class PlaneDecoder {
public:
    PlaneDecoder(const PsdFile& f, const Plane& p, const Target& t, const QString& what)
        : file_(f), p_(p), t_(t), what_(what) {}

    void run() {
        const Rect region = p_.where.intersected(t_.area);
        if (region.isEmpty())
            return;
        width_ = p_.where.width();
        const qint64 height = p_.where.height();
        if (width_ > kMaxChannelSide || height > kMaxChannelSide)
            fail(QStringLiteral("its rectangle of %1 x %2 pixels is too large")
                     .arg(width_)
                     .arg(height));
        rowBytes_ = (quint64(width_) * quint64(p_.depth) + 7) / 8;
        y0_ = region.top - p_.where.top;
        y1_ = region.bottom - p_.where.top;
        x0_ = region.left - p_.where.left;
        n_ = region.width();
        dst_ = t_.base + (region.top - t_.area.top) * t_.rowStride +
               (region.left - t_.area.left) * t_.pixelStride;
        switch (p_.compression) {
        case 0:
            raw(height);
            break;
        case 1:
            rle(height);
            break;
        case 2:
        case 3:
            zip(height);
            break;
        default:
            fail(QStringLiteral("its compression method %1 is unknown").arg(p_.compression));
        }
    }

private:
    const PsdFile& file_;
    const Plane& p_;
    const Target& t_;
    const QString& what_;
    qint64 width_ = 0, x0_ = 0, n_ = 0, y0_ = 0, y1_ = 0;
    quint64 rowBytes_ = 0;
    uchar* dst_ = nullptr;

    [[noreturn]] void fail(const QString& why) const {
        throw AppError(err::Automation, QStringLiteral("Cannot read %1 of \"%2\": %3.")
                                            .arg(what_, file_.path().section('/', -1), why));
    }

    void put(const uchar* row, qint64 y) {
        convertRow(row, p_.depth, x0_, n_, dst_ + (y - y0_) * t_.rowStride, t_.pixelStride,
                   t_.colour);
    }

    void raw(qint64 height) {
        qint64 rows = height;
        if (rowBytes_ * quint64(height) > p_.size) {
            if (!p_.tolerant)
                fail(QStringLiteral("its raw data are shorter than %1 rows of %2 bytes")
                         .arg(height)
                         .arg(rowBytes_));
            rows = qint64(p_.size / rowBytes_);
        }
        for (qint64 y = y0_; y < std::min(y1_, rows); ++y)
            put(p_.data + quint64(y) * rowBytes_, y);
    }

    void rle(qint64 height) {
        std::vector<uchar> row(rowBytes_);
        const int w = p_.psb ? 4 : 2;
        quint64 pos = 0;
        for (qint64 y = 0; y < y1_; ++y) {
            const uchar* c = p_.counts + y * w;
            const quint64 count =
                w == 2 ? quint64(c[0] << 8 | c[1])
                       : (quint64(c[0]) << 24 | quint64(c[1]) << 16 | quint64(c[2]) << 8 | c[3]);
            if (count > p_.size - pos) {
                if (p_.tolerant)
                    return;
                fail(QStringLiteral("row %1 of %2 runs past the end of its data")
                         .arg(y)
                         .arg(height));
            }
            if (y >= y0_) {
                if (!unpackRow(p_.data + pos, count, row.data(), rowBytes_))
                    fail(
                        QStringLiteral("row %1 does not expand to %2 bytes").arg(y).arg(rowBytes_));
                put(row.data(), y);
            }
            pos += count;
        }
    }

    void zip(qint64 height) {
        Inflater inf;
        if (!inf.ok)
            fail(QStringLiteral("the decompressor cannot start"));
        std::vector<uchar> row(rowBytes_), scratch(p_.depth == 32 ? rowBytes_ : 0);
        const uchar* in = p_.data;
        quint64 left = p_.size;
        bool ended = false;
        for (qint64 y = 0; y < y1_; ++y) {
            inf.zs.next_out = row.data();
            inf.zs.avail_out = uInt(rowBytes_);
            while (inf.zs.avail_out > 0) {
                if (ended)
                    fail(QStringLiteral("its compressed data end at row %1 of %2")
                             .arg(y)
                             .arg(height));
                if (inf.zs.avail_in == 0 && left > 0) {
                    const quint64 chunk = std::min<quint64>(left, 1u << 30);
                    inf.zs.next_in = const_cast<Bytef*>(in);
                    inf.zs.avail_in = uInt(chunk);
                    in += chunk;
                    left -= chunk;
                }
                const int r = inflate(&inf.zs, Z_NO_FLUSH);
                if (r == Z_STREAM_END)
                    ended = true;
                else if (r != Z_OK)
                    fail(QStringLiteral("its compressed data are damaged at row %1").arg(y));
            }
            if (y >= y0_) {
                if (p_.compression == 3)
                    undoPrediction(row.data(), rowBytes_, p_.depth, width_, scratch.data());
                put(row.data(), y);
            }
        }
    }
};

} // namespace detail

namespace {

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

quint64 readLength(const uchar* p, bool wide) {
    return wide ? quint64(p[0]) << 24 | quint64(p[1]) << 16 | quint64(p[2]) << 8 | p[3]
                : quint64(p[0] << 8 | p[1]);
}

float labInverse(float t) {
    constexpr float d = 6.0f / 29.0f;
    return t > d ? t * t * t : 3 * d * d * (t - 4.0f / 29.0f);
}

// Lab (D50) to sRGB by the textbook formulas, without colour management.
void labToRgb(uchar* px, qsizetype count) {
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
        return encode[size_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 4095))];
    };
    for (qsizetype i = 0; i < count; ++i, px += 4) {
        const float fy = (px[0] * (100.0f / 255.0f) + 16) / 116;
        const float fx = fy + (px[1] - 128) / 500.0f;
        const float fz = fy - (px[2] - 128) / 200.0f;
        const float x = 0.96422f * labInverse(fx), y = labInverse(fy),
                    z = 0.82521f * labInverse(fz);
        px[0] = out(3.1338561f * x - 1.6168667f * y - 0.4906146f * z);
        px[1] = out(-0.9787684f * x + 1.9161415f * y + 0.0334540f * z);
        px[2] = out(0.0719453f * x - 0.2289914f * y + 1.4052427f * z);
    }
}

// Turns the colour samples left in bytes 0-2 (and the K plane) into RGB.
void toRgb(QImage& img, ColorMode mode, const uchar* k, const std::array<quint8, 768>& pal) {
    const qsizetype w = img.width();
    for (int y = 0; y < img.height(); ++y) {
        uchar* px = img.scanLine(y);
        switch (mode) {
        case ColorMode::RGB:
            return;
        case ColorMode::CMYK: {
            const uchar* kr = k + y * w;
            for (qsizetype x = 0; x < w; ++x, px += 4)
                for (int c = 0; c < 3; ++c)
                    px[c] = uchar((px[c] * kr[x] + 127) / 255);
            break;
        }
        case ColorMode::Lab:
            labToRgb(px, w);
            break;
        case ColorMode::Indexed:
            for (qsizetype x = 0; x < w; ++x, px += 4) {
                const uchar i = px[0];
                px[0] = pal[i];
                px[1] = pal[256 + i];
                px[2] = pal[512 + i];
            }
            break;
        default:
            for (qsizetype x = 0; x < w; ++x, px += 4)
                px[1] = px[2] = px[0];
        }
    }
}

} // namespace

QImage PsdFile::decode(const Node& node) const {
    if (node.group)
        return {};
    if (node.layer == Node::kComposite)
        return decodeComposite();
    return decodeLayer(layers_.at(size_t(node.layer)));
}

namespace {

QImage allocate(const PsdFile& f, const Rect& v, int planes) {
    const qint64 bytes = v.width() * v.height() * (4 + planes);
    static const qint64 physical = qint64(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
    if (bytes > PsdFile::kMaxDecodedBytes || (physical > 0 && bytes > physical / 2))
        throw AppError(err::OutOfMemory,
                       QStringLiteral("Cannot read \"%1\": a layer of %2 x %3 pixels is too "
                                      "large to be held in memory.")
                           .arg(f.path().section('/', -1))
                           .arg(v.width())
                           .arg(v.height()));
    QImage img(int(v.width()), int(v.height()), QImage::Format_RGBA8888);
    if (img.isNull())
        throw AppError(err::OutOfMemory,
                       QStringLiteral("Cannot read \"%1\": out of memory for a layer of %2 x %3 "
                                      "pixels.")
                           .arg(f.path().section('/', -1))
                           .arg(v.width())
                           .arg(v.height()));
    img.fill(QColor(0, 0, 0, 255));
    return img;
}

Target imageTarget(QImage& img, const Rect& v, int byte, bool colour) {
    return Target{img.bits() + byte, img.bytesPerLine(), 4, v, colour};
}

Target planeTarget(std::vector<uchar>& plane, const Rect& v) {
    return Target{plane.data(), qsizetype(v.width()), 1, v, false};
}

} // namespace

QImage PsdFile::decodeLayer(const Layer& layer) const {
    const Rect canvas{0, 0, header_.height, header_.width};
    const Rect v = layer.rect.intersected(canvas);
    const bool hasPixels = std::any_of(layer.channels.begin(), layer.channels.end(),
                                       [](const Channel& c) { return c.id >= -1 && c.length > 2; });
    if (v.isEmpty() || !hasPixels)
        return {};
    const int colours = colourChannels(header_.mode);
    const bool cmyk = header_.mode == ColorMode::CMYK;
    QImage img = allocate(*this, v, int(cmyk) + int(layer.hasMask));
    const qsizetype area = qsizetype(v.width() * v.height());
    std::vector<uchar> k(cmyk ? area : 0, 255),
        mask(layer.hasMask ? area : 0, layer.mask.defaultColor);
    const QString what = QStringLiteral("the layer \"%1\"").arg(layer.name);
    for (const Channel& ch : layer.channels) {
        Target t;
        Rect where = layer.rect;
        if (ch.id == -1) {
            t = imageTarget(img, v, 3, false);
        } else if (cmyk && ch.id == 3) {
            t = planeTarget(k, v);
        } else if (ch.id >= 0 && ch.id < colours) {
            t = imageTarget(img, v, ch.id, true);
        } else if (layer.hasMask && ch.id == layer.mask.channel) {
            t = planeTarget(mask, v);
            where = layer.mask.rect;
        } else {
            continue;
        }
        if (ch.length < 2) // no data stored: the channel keeps its default
            continue;
        const uchar* p = data_ + ch.offset;
        Plane plane;
        plane.compression = p[0] << 8 | p[1];
        plane.where = where;
        plane.depth = header_.depth;
        plane.psb = header_.version == 2;
        plane.data = p + 2;
        plane.size = ch.length - 2;
        if (plane.compression == 1 && !where.isEmpty()) {
            const quint64 table = quint64(where.height()) * (plane.psb ? 4 : 2);
            if (table > plane.size)
                throw AppError(err::Automation,
                               QStringLiteral("Cannot read %1 of \"%2\": its row table does not "
                                              "fit in its data.")
                                   .arg(what, path_.section('/', -1)));
            plane.counts = plane.data;
            plane.data += table;
            plane.size -= table;
        }
        detail::PlaneDecoder(*this, plane, t, what).run();
        releasePages(ch.offset, ch.length);
    }
    toRgb(img, header_.mode, k.data(), palette_);
    if (layer.hasMask) {
        for (int y = 0; y < img.height(); ++y) {
            uchar* px = img.scanLine(y) + 3;
            const uchar* m = mask.data() + y * v.width();
            for (qint64 x = 0; x < v.width(); ++x)
                px[4 * x] = uchar((px[4 * x] * m[x] + 127) / 255);
        }
    }
    return img;
}

QImage PsdFile::decodeComposite() const {
    const QString what = QStringLiteral("the composite image");
    if (imageDataOffset_ == 0)
        fail(QStringLiteral("it has no image data"));
    const Rect canvas{0, 0, header_.height, header_.width};
    const int colours = std::min(colourChannels(header_.mode), header_.channels);
    const bool cmyk = header_.mode == ColorMode::CMYK && colours == 4;
    const bool alpha =
        mergedAlpha_ && header_.channels > colours && header_.mode != ColorMode::Multichannel;
    QImage img = allocate(*this, canvas, int(cmyk));
    std::vector<uchar> k(cmyk ? size_t(canvas.width() * canvas.height()) : 0, 255);

    const uchar* p = data_ + imageDataOffset_;
    const int compression = p[0] << 8 | p[1];
    const bool psb = header_.version == 2;
    const quint64 start = imageDataOffset_ + 2;
    const quint64 rowBytes = (quint64(header_.width) * quint64(header_.depth) + 7) / 8;
    const quint64 rows = quint64(header_.height);
    const int planes = colours + int(alpha);
    const quint64 countWidth = psb ? 4 : 2;
    const quint64 table = compression == 1 ? quint64(header_.channels) * rows * countWidth : 0;
    if (compression == 1 && table > size_ - start)
        fail(QStringLiteral("the row table of the composite image is cut short"));

    quint64 offset = start + table;
    for (int c = 0; c < planes; ++c) {
        Plane plane;
        plane.compression = compression;
        plane.where = canvas;
        plane.depth = header_.depth;
        plane.psb = psb;
        plane.tolerant = true;
        quint64 planeBytes = rowBytes * rows;
        if (compression == 1) {
            plane.counts = data_ + start + quint64(c) * rows * countWidth;
            planeBytes = 0;
            for (quint64 y = 0; y < rows; ++y)
                planeBytes += readLength(plane.counts + y * countWidth, psb);
        } else if (compression != 0) {
            fail(QStringLiteral("the composite image uses the compression method %1, which "
                                "only layers use")
                     .arg(compression));
        }
        plane.data = data_ + std::min(offset, size_);
        plane.size = offset < size_ ? size_ - offset : 0;
        Target t = c == colours     ? imageTarget(img, canvas, 3, false)
                   : cmyk && c == 3 ? planeTarget(k, canvas)
                                    : imageTarget(img, canvas, c, true);
        detail::PlaneDecoder(*this, plane, t, what).run();
        offset += planeBytes;
    }
    releasePages(imageDataOffset_, size_ - imageDataOffset_);
    toRgb(img, header_.mode, k.data(), palette_);
    if (alpha) {
        // The colour is matted against white: recover the straight colour.
        for (int y = 0; y < img.height(); ++y) {
            uchar* px = img.scanLine(y);
            for (int x = 0; x < img.width(); ++x, px += 4) {
                const int a = px[3];
                for (int c = 0; c < 3; ++c)
                    px[c] = a == 0 ? 0 : uchar(std::clamp((px[c] - 255 + a) * 255 / a, 0, 255));
            }
        }
    }
    return img;
}

} // namespace mf::psd
