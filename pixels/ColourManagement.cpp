#include "ColourManagement.h"

#include <QMutex>
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <lcms2.h>
#include <list>
#include <type_traits>
#include <vector>

namespace mf {

namespace {

struct ProfileCloser {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

struct TransformDeleter {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Handle = std::unique_ptr<void, TransformDeleter>;

using ToneCurve = std::unique_ptr<cmsToneCurve, void (*)(cmsToneCurve*)>;

// QRgb in memory: B G R A on little endian.
constexpr cmsUInt32Number kArgb32 = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? TYPE_BGRA_8 : TYPE_ARGB_8;

// A profile of the given colour space, or null.
Profile openProfile(const QByteArray& icc, cmsColorSpaceSignature space) {
    if (icc.isEmpty())
        return {};
    Profile p(cmsOpenProfileFromMem(icc.constData(), cmsUInt32Number(icc.size())));
    if (p && cmsGetColorSpace(p.get()) != space)
        p.reset();
    return p;
}

cmsUInt32Number intentOf(cmsHPROFILE p) {
    const cmsUInt32Number intent = cmsGetHeaderRenderingIntent(p);
    return intent <= INTENT_ABSOLUTE_COLORIMETRIC ? intent : INTENT_PERCEPTUAL;
}

// With the source's intent and black-point compensation. The extra (alpha) byte of an
// ARGB32 output is left as it is, since no alpha is copied.
Handle transform(cmsHPROFILE source, cmsUInt32Number inFormat, cmsHPROFILE destination,
                 cmsUInt32Number outFormat) {
    if (!source || !destination)
        return {};
    return Handle(cmsCreateTransform(source, inFormat, destination, outFormat, intentOf(source),
                                     cmsFLAGS_BLACKPOINTCOMPENSATION));
}

Handle toSrgb(cmsHPROFILE source, cmsUInt32Number inFormat, cmsUInt32Number outFormat) {
    const Profile srgb(cmsCreate_sRGBProfile());
    return transform(source, inFormat, srgb.get(), outFormat);
}

// lcms's built-in sRGB without its curve: the same primaries and white.
Profile linearSrgb() {
    cmsCIExyY d65;
    cmsWhitePointFromTemp(&d65, 6504);
    const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
    const ToneCurve linear(cmsBuildGamma(nullptr, 1.0), cmsFreeToneCurve);
    if (!linear)
        return {};
    cmsToneCurve* curves[3] = {linear.get(), linear.get(), linear.get()};
    return Profile(cmsCreateRGBProfile(&d65, &primaries, curves));
}

// lcms counts pixels in 32 bits.
template <typename F> void inChunks(qint64 n, F f) {
    constexpr qint64 kChunk = qint64(1) << 30;
    for (qint64 x = 0; x < n; x += kChunk)
        f(x, cmsUInt32Number(std::min(kChunk, n - x)));
}

} // namespace

struct SrgbConverter::Transform {
    Handle handle;
};

SrgbConverter::SrgbConverter(std::unique_ptr<Transform> t) : t_(std::move(t)) {}
SrgbConverter::~SrgbConverter() = default;

std::unique_ptr<const SrgbConverter> SrgbConverter::fromRgbProfile(const QByteArray& icc) {
    const Profile source = openProfile(icc, cmsSigRgbData);
    auto t = std::make_unique<Transform>();
    t->handle = toSrgb(source.get(), kArgb32, kArgb32);
    if (!t->handle)
        return nullptr;
    return std::unique_ptr<const SrgbConverter>(new SrgbConverter(std::move(t)));
}

void SrgbConverter::convert(QRgb* pixels, qint64 n) const {
    inChunks(n, [&](qint64 x, cmsUInt32Number count) {
        cmsDoTransform(t_->handle.get(), pixels + x, pixels + x, count);
    });
}

bool isSrgbProfile(const QByteArray& icc) {
    const Profile source = openProfile(icc, cmsSigRgbData);
    const Profile srgb(cmsCreate_sRGBProfile());
    if (!source || !srgb)
        return false;
    const Handle t(cmsCreateTransform(source.get(), TYPE_RGB_16, srgb.get(), TYPE_RGB_16,
                                      INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE));
    if (!t)
        return false;
    constexpr int kSteps = 9;
    std::vector<quint16> in, out(kSteps * kSteps * kSteps * 3);
    for (int r = 0; r < kSteps; ++r)
        for (int g = 0; g < kSteps; ++g)
            for (int b = 0; b < kSteps; ++b)
                for (int v : {r, g, b})
                    in.push_back(quint16(v * 65535 / (kSteps - 1)));
    cmsDoTransform(t.get(), in.data(), out.data(), cmsUInt32Number(out.size() / 3));
    // sRGB profiles in circulation differ by up to a level and a half (icc-profiles-free's
    // greens); Adobe RGB, Display P3 or linear sRGB by tens of levels.
    for (size_t i = 0; i < in.size(); ++i)
        if (std::abs(int(in[i]) - int(out[i])) > 3 * 257)
            return false;
    return true;
}

// 8- and 16-bit CMYK and Lab take their colours from a grid of what the profile gives,
// interpolated in the simplex of the grid cell that holds each colour, as precalculated
// transforms do, where the profile itself takes a quarter of a microsecond a colour, which
// rows of photographic content would feel. Three things keep it within a level or two of
// the exact conversion (closer than lcms's own 8-bit precalculation, which also takes
// longer, and misses by up to 17 levels):
// - each axis is spaced evenly in the lightness its ink alone gives, so that nodes crowd
//   where dot gain bends the response;
// - nodes hold the colour in Lab, unclipped; only each pixel's own result is clipped to
//   sRGB, so a cell that reaches out of sRGB interpolates no bend;
// - the centre of every cell is checked against the profile itself, and colours in the
//   cells that miss by more than a level go through the profile one by one.
// A document's colours fill a small part of the space (inks separated from RGB lie on a
// surface in it), so a cell is made when a colour first falls in it: a document pays for
// its own colours only, about a tenth of the cells, instead of a whole grid up front.
struct DocumentColour::Lut {
    virtual ~Lut() = default;
    virtual void convert(const std::array<const uchar*, 4>& c, int sampleBytes, qint64 n,
                         quint32* out) const = 0;
};

namespace {

using Vec3 = std::array<double, 3>;
using Matrix = std::array<Vec3, 3>;

Vec3 times(const Matrix& m, const Vec3& v) {
    Vec3 r{};
    for (size_t i = 0; i < 3; ++i)
        r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
    return r;
}

// Between PCS XYZ (D50) and linear sRGB, as lcms converts them.
struct SrgbMatrices {
    Matrix toRgb{}, toXyz{};
    bool ok = false;
};

const SrgbMatrices& srgbMatrices() {
    static const SrgbMatrices m = [] {
        SrgbMatrices r;
        const Profile xyz(cmsCreateXYZProfile()), rgb = linearSrgb();
        if (!xyz || !rgb)
            return r;
        const Handle toRgb(cmsCreateTransform(xyz.get(), TYPE_XYZ_DBL, rgb.get(), TYPE_RGB_DBL,
                                              INTENT_RELATIVE_COLORIMETRIC, 0));
        const Handle toXyz(cmsCreateTransform(rgb.get(), TYPE_RGB_DBL, xyz.get(), TYPE_XYZ_DBL,
                                              INTENT_RELATIVE_COLORIMETRIC, 0));
        if (!toRgb || !toXyz)
            return r;
        for (size_t k = 0; k < 3; ++k) {
            Vec3 unit{}, a{}, b{};
            unit[k] = 1;
            cmsDoTransform(toRgb.get(), unit.data(), a.data(), 1);
            cmsDoTransform(toXyz.get(), unit.data(), b.data(), 1);
            for (size_t i = 0; i < 3; ++i) {
                r.toRgb[i][k] = a[i];
                r.toXyz[i][k] = b[i];
            }
        }
        r.ok = true;
        return r;
    }();
    return m;
}

constexpr double kLabEdge = 6.0 / 29;

double labF(double t) {
    return t > kLabEdge * kLabEdge * kLabEdge ? std::cbrt(t)
                                              : t / (3 * kLabEdge * kLabEdge) + 4.0 / 29;
}

Vec3 labFromLinear(const Vec3& rgb) {
    const Vec3 xyz = times(srgbMatrices().toXyz, rgb);
    const cmsCIEXYZ* white = cmsD50_XYZ();
    const double fy = labF(xyz[1] / white->Y);
    return {116 * fy - 16, 500 * (labF(xyz[0] / white->X) - fy),
            200 * (fy - labF(xyz[2] / white->Z))};
}

// Linear light to the nearest 8-bit sRGB level: a first guess from a table small enough for
// the fastest cache, then the threshold between it and the next level decides.
class SrgbLevels {
public:
    SrgbLevels() {
        for (int level = 1; level < 256; ++level) {
            const double e = (level - 0.5) / 255;
            threshold_[size_t(level)] =
                float(e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4));
        }
        threshold_[0] = -1;
        threshold_[256] = 2;
        size_t level = 0;
        for (size_t i = 0; i < guess_.size(); ++i) {
            while (threshold_[level + 1] <= float(i) / kSteps)
                ++level;
            guess_[i] = uchar(level);
        }
    }

    // Buckets are narrower than the levels, also near black, so one step up is the most.
    // For linear light within 0 .. 1.
    quint32 fromClamped(float v) const {
        const quint32 level = guess_[size_t(int(v * kSteps))];
        return level + (v >= threshold_[level + 1]);
    }

private:
    static constexpr int kSteps = 4095;
    std::array<uchar, kSteps + 1> guess_{};
    std::array<float, 257> threshold_{};
};

const SrgbLevels& srgbLevels() {
    static const SrgbLevels levels;
    return levels;
}

quint32 encodeLevels(const float* srgb) {
    quint32 out = 0;
    for (size_t c = 0; c < 3; ++c)
        out = out << 8 | quint32(std::clamp(srgb[c], 0.0f, 1.0f) * 255 + 0.5f);
    return out;
}

// Stored samples, scaled to 0..1, in the units of lcms's float formats.
enum class Units { InvertedInk, Lab };

void toLcms(Units units, int channels, const float* s, float* d, size_t pixels) {
    for (size_t i = 0; i < pixels * size_t(channels); ++i) {
        if (units == Units::InvertedInk)
            d[i] = (1 - s[i]) * 100;
        else
            d[i] = i % size_t(channels) == 0 ? s[i] * 100 : s[i] * 255 - 128;
    }
}

// sRGB's curve undone, as lcms continues it beyond 0 and 1 for colours outside sRGB.
double linearFromSrgb(double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

template <int N> class GridLut final : public DocumentColour::Lut {
public:
    static constexpr int kSide = 18;         // nodes an axis
    static constexpr quint32 kWeight = 4096; // a cell's width in interpolation weights
    static constexpr int kFracShift = 19;    // keys: fraction above, the axis's stride below
    static constexpr quint32 kStrideMask = (1u << kFracShift) - 1;
    static constexpr float kProbeLimit = 1.0f; // levels a cell's centre may miss by

    // exact: to sRGB, unclipped (TYPE_RGB_FLT), from lcms's float format of the units. Lab
    // axes are even already; ink axes are spaced.
    GridLut(Handle exact, Units units)
        : exact_(std::move(exact)), units_(units), nodes_(kCount), made_(kCount),
          cells_(std::make_unique<std::atomic<uchar>[]>(kCount)) {
        const cmsCIEXYZ* white = cmsD50_XYZ();
        for (size_t c = 0; c < 3; ++c) {
            const Vec3& row = srgbMatrices().toRgb[c];
            for (size_t i = 0; i < 3; ++i)
                labToRgb_[i][c] = float(row[i] * std::array{white->X, white->Y, white->Z}[i]);
        }
        quint32 stride = 1;
        for (int axis = N - 1; axis >= 0; --axis) {
            strides_[size_t(axis)] = stride;
            stride *= kSide;
        }
        if (units == Units::InvertedInk)
            spaceAxes();
        else
            for (auto& axis : coord_)
                for (size_t v = 0; v < axis.size(); ++v)
                    axis[v] = float(std::min<size_t>(v, 255)) * (kSide - 1) / 255;
        for (size_t j = 0; j < N; ++j)
            for (size_t v = 0; v < 256; ++v) {
                const auto [cell, key] = place(j, coord_[j][v]);
                base8_[j][v] = cell * strides_[j];
                key8_[j][v] = key;
            }
    }

    void convert(const std::array<const uchar*, 4>& c, int sampleBytes, qint64 n,
                 quint32* out) const override {
        if (sampleBytes == 1)
            convertRow<uchar>(c, n, out);
        else
            convertRow<quint16>(c, n, out);
    }

private:
    static constexpr size_t kCount = [] {
        size_t n = 1;
        for (int j = 0; j < N; ++j)
            n *= kSide;
        return n;
    }();
    // What the profile gives at a node, in Lab, unclipped; the fourth lane is unused.
    using Lanes = float __attribute__((vector_size(16)));
    // Of the cell whose first node has the same index.
    enum Cell : uchar { Unmade, Interpolated, Exact };

    Handle exact_;
    Units units_;
    std::array<quint32, N> strides_{};
    // A stored sample (in 8-bit units, the last repeated) to its place on its axis.
    std::array<std::array<float, 257>, N> coord_{};
    std::array<std::array<quint32, 256>, N> base8_{}, key8_{};
    const SrgbLevels& levels_ = srgbLevels();
    std::array<Lanes, 3> labToRgb_{}; // columns: linear sRGB from f(X/Xn), f(Y/Yn), f(Z/Zn)
    // Nodes and cells are made under the mutex; a cell is published, after its nodes, by
    // its state, so that readers take nothing but that state's load.
    mutable QMutex mutex_;
    mutable std::vector<Lanes> nodes_;
    mutable std::vector<bool> made_;
    std::unique_ptr<std::atomic<uchar>[]> cells_;
    quint64 id_ = nextId(); // for the caches of converted colours

    static quint64 nextId() {
        static std::atomic<quint64> last{0};
        return ++last;
    }

    std::pair<quint32, quint32> place(size_t axis, float coordinate) const {
        const quint32 cell = std::min(quint32(std::max(coordinate, 0.0f)), quint32(kSide - 2));
        const float frac = std::clamp(coordinate - float(cell), 0.0f, 1.0f);
        return {cell, quint32(std::lround(frac * kWeight)) << kFracShift | strides_[axis]};
    }

    // The stored sample (in 8-bit units) at a place on an axis.
    float sampleAt(size_t axis, float coordinate) const {
        const auto& c = coord_[axis];
        const size_t i =
            size_t(std::upper_bound(c.begin(), c.begin() + 256, coordinate) - c.begin());
        if (i == 0)
            return 0;
        if (i >= 256)
            return 255;
        const float a = c[i - 1], b = c[i];
        return float(i - 1) + (b > a ? (coordinate - a) / (b - a) : 0);
    }

    // Each ink alone, from none to full: its lightness, summed over the ramp, spaces its axis.
    void spaceAxes() {
        for (size_t j = 0; j < N; ++j) {
            std::vector<float> in(256 * N, 1.0f), ink(256 * N), rgb(256 * 3);
            for (size_t v = 0; v < 256; ++v)
                in[v * N + j] = float(v) / 255;
            toLcms(units_, N, in.data(), ink.data(), 256);
            cmsDoTransform(exact_.get(), ink.data(), rgb.data(), 256);
            std::array<double, 256> sum{};
            double last = 0;
            for (size_t v = 0; v < 256; ++v) {
                const double l = labFromSrgb(rgb.data() + v * 3)[0];
                sum[v] = v == 0 ? 0 : sum[v - 1] + std::abs(l - last);
                last = l;
            }
            // A little evenness keeps every axis rising, also where an ink changes nothing.
            const double even = sum[255] * 0.002 / 255 + 1e-6;
            for (size_t v = 0; v < 256; ++v)
                coord_[j][v] =
                    float((sum[v] + even * double(v)) / (sum[255] + even * 255) * (kSide - 1));
            coord_[j][256] = coord_[j][255];
        }
    }

    static Vec3 labFromSrgb(const float* srgb) {
        return labFromLinear(
            {linearFromSrgb(srgb[0]), linearFromSrgb(srgb[1]), linearFromSrgb(srgb[2])});
    }

    // Makes the cells that start at the given nodes, those not made yet: their corners that
    // no cell made yet, and their centres, go through the profile in one call.
    void make(std::vector<quint32>& bases) const {
        std::sort(bases.begin(), bases.end());
        bases.erase(std::unique(bases.begin(), bases.end()), bases.end());
        QMutexLocker lock(&mutex_);
        std::erase_if(bases, [&](quint32 base) {
            return cells_[base].load(std::memory_order_relaxed) != Unmade;
        });
        std::vector<quint32> nodes;
        std::vector<float> in;
        auto add = [&](quint32 base, quint32 corner, float shift) {
            for (size_t j = 0; j < N; ++j)
                in.push_back(sampleAt(j, float(base / strides_[j] % kSide) +
                                             ((corner >> j & 1) ? shift : 0)) /
                             255);
        };
        for (const quint32 base : bases)
            for (quint32 corner = 0; corner < (1u << N); ++corner) {
                quint32 node = base;
                for (size_t j = 0; j < N; ++j)
                    node += (corner >> j & 1) * strides_[j];
                if (made_[node])
                    continue;
                made_[node] = true;
                nodes.push_back(node);
                add(base, corner, 1);
            }
        for (const quint32 base : bases)
            add(base, (1u << N) - 1, 0.5f);
        const size_t m = in.size() / N;
        std::vector<float> lcmsIn(in.size()), out(m * 3);
        toLcms(units_, N, in.data(), lcmsIn.data(), m);
        inChunks(qint64(m), [&](qint64 i, cmsUInt32Number count) {
            cmsDoTransform(exact_.get(), lcmsIn.data() + i * N, out.data() + i * 3, count);
        });
        for (size_t i = 0; i < nodes.size(); ++i) {
            const Vec3 lab = labFromSrgb(out.data() + i * 3);
            nodes_[nodes[i]] = Lanes{float(lab[0]), float(lab[1]), float(lab[2]), 0};
        }
        // Each centre against what the cell makes of it.
        for (size_t i = 0; i < bases.size(); ++i) {
            std::array<quint32, N> k{};
            for (size_t j = 0; j < N; ++j)
                k[j] = place(j, float(bases[i] / strides_[j] % kSide) + 0.5f).second;
            const quint32 got = rgbOf(interpolate(bases[i], sorted(k)));
            const float* want = out.data() + (nodes.size() + i) * 3;
            uchar state = Interpolated;
            for (size_t c = 0; c < 3; ++c)
                if (std::abs(float(got >> (16 - 8 * c) & 0xFF) -
                             std::clamp(want[c], 0.0f, 1.0f) * 255) > kProbeLimit)
                    state = Exact;
            cells_[bases[i]].store(state, std::memory_order_release);
        }
    }

    // Without a branch: a colour's fractions are as good as random.
    static void order(quint32& a, quint32& b) {
        const quint32 swap = (a ^ b) & (0u - quint32(a < b));
        a ^= swap;
        b ^= swap;
    }

    // Largest fraction first: the simplex walks the axes in that order.
    static std::array<quint32, N> sorted(std::array<quint32, N> k) {
        if constexpr (N == 4) {
            order(k[0], k[1]);
            order(k[2], k[3]);
            order(k[0], k[2]);
            order(k[1], k[3]);
            order(k[1], k[2]);
        } else {
            static_assert(N == 3);
            order(k[0], k[1]);
            order(k[1], k[2]);
            order(k[0], k[1]);
        }
        return k;
    }

    Lanes interpolate(quint32 base, const std::array<quint32, N>& k) const {
        const Lanes* p = nodes_.data() + base;
        Lanes sum = p[0] * float(kWeight - (k[0] >> kFracShift));
        quint32 offset = 0;
        for (size_t j = 0; j < N; ++j) {
            offset += k[j] & kStrideMask;
            sum +=
                p[offset] * float((k[j] >> kFracShift) - (j + 1 < N ? k[j + 1] >> kFracShift : 0));
        }
        return sum * (1.0f / kWeight);
    }

    // Lab to 8-bit sRGB levels.
    quint32 rgbOf(const Lanes& lab) const {
        std::array<float, 12> v{lab[0], 0, 0, 0, lab[1], 0, 0, 0, lab[2], 0, 0, 0};
        toLinear(v.data(), v.data() + 4, v.data() + 8, 1);
        return levels_.fromClamped(v[0]) << 16 | levels_.fromClamped(v[4]) << 8 |
               levels_.fromClamped(v[8]);
    }

    // Lab, a plane each, in place to linear sRGB within 0 .. 1, four colours at a time;
    // the planes hold a multiple of four.
    void toLinear(float* l, float* a, float* b, size_t count) const {
        constexpr float e = 6.0f / 29, slope = 3 * e * e, offset = 4.0f / 29;
        auto inverse = [](Lanes t) { return t > e ? t * t * t : (t - offset) * slope; };
        for (size_t i = 0; i < count; i += 4) {
            Lanes vl, va, vb;
            std::memcpy(&vl, l + i, sizeof vl);
            std::memcpy(&va, a + i, sizeof va);
            std::memcpy(&vb, b + i, sizeof vb);
            const Lanes fy = (vl + 16) * (1.0f / 116);
            const Lanes x = inverse(fy + va * (1.0f / 500)), y = inverse(fy),
                        z = inverse(fy - vb * (1.0f / 200));
            for (float* plane : {l, a, b}) {
                const size_t c = plane == l ? 0 : plane == a ? 1 : 2;
                Lanes v = labToRgb_[0][c] * x + labToRgb_[1][c] * y + labToRgb_[2][c] * z;
                v = v < 0 ? Lanes{} : v;
                v = v > 1 ? Lanes{} + 1 : v;
                std::memcpy(plane + i, &v, sizeof v);
            }
        }
    }

    // Converted colours this thread met last, by their samples: the rows of a gradient or
    // of repeated shapes find theirs here. Entries hold the colour with bit 24 set.
    template <typename Key> struct Seen {
        static constexpr int kBits = 14;
        struct Entry {
            Key key;
            quint32 rgb;
        };
        quint64 owner = 0;
        std::array<Entry, 1 << kBits> entries{};
        Entry& at(Key key) {
            return entries[size_t((quint64(key) * 0x9E3779B97F4A7C15u) >> (64 - kBits))];
        }
    };

    // Each sample size has its own: 8-bit samples make keys of half the size.
    template <typename Key> Seen<Key>& seen() const {
        thread_local std::unique_ptr<Seen<Key>> cache;
        if (!cache)
            cache = std::make_unique<Seen<Key>>();
        if (cache->owner != id_) {
            cache->entries.fill({});
            cache->owner = id_;
        }
        return *cache;
    }

    // A row in passes over the colours that differ from the pixel before, each pass simple
    // enough that the colours overlap in the processor instead of waiting on each other.
    template <typename Sample>
    void convertRow(const std::array<const uchar*, 4>& c, qint64 n, quint32* out) const {
        constexpr int kBits = 8 * sizeof(Sample);
        const size_t m = size_t(n);
        if (m == 0)
            return;
        std::array<const Sample*, N> p;
        for (size_t j = 0; j < N; ++j)
            p[j] = reinterpret_cast<const Sample*>(c[j]);
        auto differs = [&](size_t x) {
            bool d = false;
            for (size_t j = 0; j < N; ++j)
                d |= p[j][x] != p[j][x - 1];
            return d;
        };
        // Where the colour changes; most of a row repeats the pixel before it, which blocks
        // of eight bytes a plane find at once.
        const auto starts = std::make_unique_for_overwrite<quint32[]>(m + 1);
        size_t count = 1;
        starts[0] = 0;
        constexpr size_t kBlock = 8 / sizeof(Sample);
        size_t x = 1;
        for (; x + kBlock <= m; x += kBlock) {
            quint64 d = 0;
            for (size_t j = 0; j < N; ++j) {
                quint64 now, before;
                std::memcpy(&now, p[j] + x, 8);
                std::memcpy(&before, p[j] + x - 1, 8);
                d |= now ^ before;
            }
            if (d == 0)
                continue;
            for (size_t i = 0; i < kBlock; ++i) {
                starts[count] = quint32(x + i);
                if constexpr (std::endian::native == std::endian::little)
                    count += (d >> (kBits * i) & ((1u << kBits) - 1)) != 0;
                else
                    count += differs(x + i);
            }
        }
        for (; x < m; ++x) {
            starts[count] = quint32(x);
            count += differs(x);
        }
        starts[count] = quint32(m);
        // Colours met lately keep theirs; each other colour's cell and simplex.
        using Key = std::conditional_t<sizeof(Sample) == 1, quint32, quint64>;
        auto& seen = this->seen<Key>();
        const auto rgb = std::make_unique_for_overwrite<quint32[]>(count);
        const auto todo = std::make_unique_for_overwrite<quint32[]>(count);
        const auto colourKeys = std::make_unique_for_overwrite<Key[]>(count);
        const auto bases = std::make_unique_for_overwrite<quint32[]>(count);
        const auto keys = std::make_unique_for_overwrite<std::array<quint32, N>[]>(count);
        size_t left = 0;
        for (size_t i = 0; i < count; ++i) {
            const size_t at = starts[i];
            Key key = 0;
            for (size_t j = 0; j < N; ++j)
                key = Key(key << kBits | p[j][at]);
            const auto& entry = seen.at(key);
            if (entry.key == key && entry.rgb >> 24) {
                rgb[i] = entry.rgb & 0xFFFFFF;
                continue;
            }
            quint32 base = 0;
            std::array<quint32, N> k;
            for (size_t j = 0; j < N; ++j) {
                const quint32 v = p[j][at];
                if constexpr (sizeof(Sample) == 1) {
                    base += base8_[j][v];
                    k[j] = key8_[j][v];
                } else {
                    const float t = float(v) / 257;
                    const size_t s = std::min<size_t>(size_t(t), 254);
                    const float f = t - float(s);
                    const auto [cell, kk] = place(j, coord_[j][s] * (1 - f) + coord_[j][s + 1] * f);
                    base += cell * strides_[j];
                    k[j] = kk;
                }
            }
            todo[left] = quint32(i);
            colourKeys[left] = key;
            bases[left] = base;
            keys[left] = sorted(k);
            ++left;
        }
        // Cells that no colour fell in before are made first, all at once.
        std::vector<quint32> unmade;
        for (size_t t = 0; t < left; ++t)
            if (cells_[bases[t]].load(std::memory_order_acquire) == Unmade) [[unlikely]]
                unmade.push_back(bases[t]);
        if (!unmade.empty())
            make(unmade);
        std::vector<quint32> exactAt; // of the colours left, those that go through the profile
        for (size_t t = 0; t < left; ++t)
            if (cells_[bases[t]].load(std::memory_order_acquire) == Exact) [[unlikely]]
                exactAt.push_back(quint32(t));
        const size_t padded = (left + 3) & ~size_t(3);
        const auto planes = std::make_unique<float[]>(padded * 3);
        float* const l = planes.get();
        float* const a = l + padded;
        float* const b = a + padded;
        for (size_t t = 0; t < left; ++t) {
            const Lanes lab = interpolate(bases[t], keys[t]);
            l[t] = lab[0];
            a[t] = lab[1];
            b[t] = lab[2];
        }
        toLinear(l, a, b, left);
        const auto made = std::make_unique_for_overwrite<quint32[]>(left);
        for (size_t t = 0; t < left; ++t)
            made[t] = levels_.fromClamped(l[t]) << 16 | levels_.fromClamped(a[t]) << 8 |
                      levels_.fromClamped(b[t]);
        if (!exactAt.empty()) {
            std::vector<quint64> exactKeys(exactAt.size());
            for (size_t e = 0; e < exactAt.size(); ++e)
                exactKeys[e] = colourKeys[exactAt[e]];
            const std::vector<quint32> exact = convertExactly(exactKeys, kBits);
            for (size_t e = 0; e < exactAt.size(); ++e)
                made[exactAt[e]] = exact[e];
        }
        for (size_t t = 0; t < left; ++t) {
            rgb[todo[t]] = made[t];
            seen.at(colourKeys[t]) = {colourKeys[t], made[t] | 0x1000000u};
        }
        for (size_t i = 0; i < count; ++i) {
            const quint32 colour = rgb[i];
            for (size_t at = starts[i]; at < starts[i + 1]; ++at)
                out[at] = (out[at] & 0xFF000000u) | colour;
        }
    }

    std::vector<quint32> convertExactly(const std::vector<quint64>& keys, int bits) const {
        const float maxSample = float((1u << bits) - 1);
        std::vector<float> samples(keys.size() * N), lcmsIn(samples.size()), srgb(keys.size() * 3);
        for (size_t i = 0; i < keys.size(); ++i)
            for (size_t j = 0; j < N; ++j)
                samples[i * N + j] =
                    float(keys[i] >> (bits * int(N - 1 - j)) & ((1u << bits) - 1)) / maxSample;
        toLcms(units_, N, samples.data(), lcmsIn.data(), keys.size());
        inChunks(qint64(keys.size()), [&](qint64 i, cmsUInt32Number m) {
            cmsDoTransform(exact_.get(), lcmsIn.data() + i * N, srgb.data() + i * 3, m);
        });
        std::vector<quint32> rgb(keys.size());
        for (size_t i = 0; i < keys.size(); ++i)
            rgb[i] = encodeLevels(srgb.data() + i * 3);
        return rgb;
    }
};

// One grid per profile and mode for the whole process: documents of one press share it.
std::shared_ptr<const DocumentColour::Lut> sharedLut(Units units, const QByteArray& icc,
                                                     cmsHPROFILE source) {
    struct Entry {
        Units units;
        QByteArray icc;
        std::shared_ptr<const DocumentColour::Lut> lut;
    };
    static QMutex mutex;
    static std::list<Entry> recent; // most recent first
    constexpr size_t kKept = 4;
    QMutexLocker lock(&mutex);
    for (auto it = recent.begin(); it != recent.end(); ++it)
        if (it->units == units && it->icc == icc) {
            recent.splice(recent.begin(), recent, it);
            return recent.front().lut;
        }
    const cmsUInt32Number format = units == Units::Lab ? TYPE_Lab_FLT : TYPE_CMYK_FLT;
    Handle exact = toSrgb(source, format, TYPE_RGB_FLT);
    if (!exact || !srgbMatrices().ok)
        return nullptr;
    std::shared_ptr<const DocumentColour::Lut> lut;
    if (units == Units::Lab)
        lut = std::make_shared<GridLut<3>>(std::move(exact), units);
    else
        lut = std::make_shared<GridLut<4>>(std::move(exact), units);
    recent.push_front({units, icc, lut});
    if (recent.size() > kKept)
        recent.pop_back();
    return lut;
}

// The planes side by side, as lcms takes them.
template <typename T>
std::vector<T> interleave(const std::array<const uchar*, 4>& planes, int channels, qint64 n) {
    std::vector<T> v(size_t(n) * size_t(channels));
    for (int c = 0; c < channels; ++c) {
        const auto* p = reinterpret_cast<const T*>(planes[size_t(c)]);
        for (qint64 x = 0; x < n; ++x)
            v[size_t(x) * size_t(channels) + size_t(c)] = p[x];
    }
    return v;
}

} // namespace

struct DocumentColour::Transform {
    Handle handle;
};

DocumentColour::DocumentColour(ColourSpace space, int depth, const QByteArray& icc) {
    const bool wide = depth == 16 || depth == 32;
    switch (space) {
    case ColourSpace::Cmyk: {
        channels_ = 4;
        sampleBytes_ = wide ? 2 : 1;
        // Without a profile the fixed formula stays, from all 16 bits when there are more.
        kind_ = wide ? Kind::WideCmykFormula : Kind::None;
        const Profile source = openProfile(icc, cmsSigCmykData);
        if (source)
            lut_ = sharedLut(Units::InvertedInk, icc, source.get());
        if (lut_)
            kind_ = Kind::Grid;
        break;
    }
    case ColourSpace::Lab: {
        channels_ = 3;
        Profile source = openProfile(icc, cmsSigLabData);
        QByteArray key = icc;
        if (!source) {
            source.reset(cmsCreateLab4Profile(nullptr)); // Lab values are colours already
            key.clear();
        }
        if (source)
            lut_ = sharedLut(Units::Lab, key, source.get());
        if (lut_) {
            kind_ = Kind::Grid;
            sampleBytes_ = wide ? 2 : 1;
        } // else the decoder's formula, from 8 bits
        break;
    }
    case ColourSpace::Rgb:
    case ColourSpace::Grayscale: {
        // Only 32-bit samples, linear light, need a curve at all: the profile's, when
        // there is one, instead of the fixed display gamma.
        const bool rgb = space == ColourSpace::Rgb;
        const Profile source = openProfile(icc, rgb ? cmsSigRgbData : cmsSigGrayData);
        if (depth != 32 || !source)
            break;
        auto t = std::make_unique<Transform>();
        if (rgb) {
            t->handle = toSrgb(source.get(), TYPE_RGB_FLT, kArgb32);
        } else {
            // Gray stays gray: to a gray space with sRGB's curve.
            const cmsFloat64Number srgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92,
                                                   0.04045};
            const ToneCurve curve(cmsBuildParametricToneCurve(nullptr, 4, srgbCurve),
                                  cmsFreeToneCurve);
            const Profile gray(curve ? cmsCreateGrayProfile(cmsD50_xyY(), curve.get()) : nullptr);
            t->handle = transform(source.get(), TYPE_GRAY_FLT, gray.get(), TYPE_GRAY_8);
        }
        if (!t->handle)
            break;
        transform_ = std::move(t);
        kind_ = rgb ? Kind::Wide : Kind::WideGray;
        channels_ = rgb ? 3 : 1;
        sampleBytes_ = 4;
        break;
    }
    default:
        break;
    }
}

DocumentColour::DocumentColour() = default;
DocumentColour::~DocumentColour() = default;

void DocumentColour::convert(const std::array<const uchar*, 4>& planes, qint64 n,
                             quint32* out) const {
    switch (kind_) {
    case Kind::None:
        break;
    case Kind::Grid:
        lut_->convert(planes, sampleBytes_, n, out);
        break;
    case Kind::Wide: {
        const std::vector<float> in = interleave<float>(planes, channels_, n);
        inChunks(n, [&](qint64 x, cmsUInt32Number count) {
            cmsDoTransform(transform_->handle.get(), in.data() + x * channels_, out + x, count);
        });
        break;
    }
    case Kind::WideCmykFormula: {
        // The fixed formula from all 16 bits: inverted CMYK multiplied out.
        std::array<const quint16*, 4> p;
        for (size_t c = 0; c < 4; ++c)
            p[c] = reinterpret_cast<const quint16*>(planes[c]);
        auto mul = [](quint64 a, quint64 k) {
            constexpr quint64 kMax = quint64(65535) * 65535;
            return quint32((a * k * 255 + kMax / 2) / kMax);
        };
        for (qint64 x = 0; x < n; ++x) {
            const quint64 k = p[3][x];
            out[x] = (out[x] & 0xFF000000u) | mul(p[0][x], k) << 16 | mul(p[1][x], k) << 8 |
                     mul(p[2][x], k);
        }
        break;
    }
    case Kind::WideGray: {
        std::vector<uchar> gray(static_cast<size_t>(n));
        inChunks(n, [&](qint64 x, cmsUInt32Number count) {
            cmsDoTransform(transform_->handle.get(), reinterpret_cast<const float*>(planes[0]) + x,
                           gray.data() + x, count);
        });
        for (qint64 x = 0; x < n; ++x)
            out[x] = (out[x] & 0xFF000000u) | quint32(gray[size_t(x)]) * 0x010101u;
        break;
    }
    }
}

} // namespace mf
