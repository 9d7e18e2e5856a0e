#include "PsdColour.h"

#include "PsdFile.h"

#include <QMutex>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <lcms2.h>
#include <list>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

namespace mf::psd {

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

namespace detail {

// 8- and 16-bit CMYK and Lab take their colours from a grid of what the profile gives,
// interpolated in the simplex of the grid cell that holds each colour, as precalculated
// transforms do: a few nanoseconds a pixel, where a general transform takes ten times that,
// which rows of photographic content would feel. Three things keep it within a level or
// two of the exact conversion (closer than lcms's own 16-bit precalculation):
// - each axis is spaced evenly in the lightness its ink alone gives, so that nodes crowd
//   where dot gain bends the response;
// - nodes hold the colour in Lab (or, for profiles where that fits worse, linear light),
//   unclipped; only each pixel's own result is clipped to sRGB, so a cell that reaches out
//   of sRGB interpolates no bend;
// - the centre of every cell is checked against the profile itself, and colours in the
//   cells that miss by more than a level go through the profile one by one.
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
    quint32 operator()(float linear) const {
        const float v = std::clamp(linear, 0.0f, 1.0f);
        const size_t level = guess_[size_t(v * kSteps)];
        return quint32(level) + (v >= threshold_[level + 1]);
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

template <int N> class GridLut final : public DocumentColour::Lut {
public:
    static constexpr int kSide = 18;         // nodes an axis
    static constexpr quint32 kWeight = 4096; // a cell's width in interpolation weights
    static constexpr int kFracShift = 19;    // keys: fraction above, the axis's stride below
    static constexpr quint32 kStrideMask = (1u << kFracShift) - 1;
    static constexpr double kProbeLimit = 1.0; // levels a cell's centre may miss by

    // exact: to sRGB (TYPE_RGB_FLT); linear: to linear sRGB, unclipped; both from lcms's
    // float format of the units. Lab axes are even already; ink axes are spaced.
    GridLut(Handle exact, cmsHTRANSFORM linear, Units units)
        : exact_(std::move(exact)), units_(units) {
        const cmsCIEXYZ* white = cmsD50_XYZ();
        for (size_t i = 0; i < 3; ++i) {
            const Vec3& row = srgbMatrices().toRgb[i];
            labToRgb_[i] = {float(row[0] * white->X), float(row[1] * white->Y),
                            float(row[2] * white->Z)};
        }
        quint32 stride = 1;
        for (int axis = N - 1; axis >= 0; --axis) {
            strides_[size_t(axis)] = stride;
            stride *= kSide;
        }
        if (units == Units::InvertedInk)
            spaceAxes(linear);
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
        build(linear, stride);
    }

    void convert(const std::array<const uchar*, 4>& c, int sampleBytes, qint64 n,
                 quint32* out) const override {
        if (sampleBytes == 1)
            convertRow<uchar>(c, n, out);
        else
            convertRow<quint16>(c, n, out);
    }

private:
    // Lab or linear sRGB, scaled, and whether the cell starting here goes through the
    // profile itself: eight bytes keep the grid in the caches.
    using Node = std::array<qint16, 4>;
    using Sums = std::array<qint32, 3>; // a node's channels weighted, weights summing to kWeight
    static constexpr float kLabScale = 128, kLinearScale = 16384;

    static Node node(const Vec3& v, float scale) {
        Node n{};
        for (size_t c = 0; c < 3; ++c)
            n[c] = qint16(std::lround(std::clamp(v[c] * scale, -32767.0, 32767.0)));
        return n;
    }

    Handle exact_;
    Units units_;
    quint64 id_ = nextId(); // for the caches of converted colours
    const SrgbLevels& levels_ = srgbLevels();
    bool lab_ = true;                                // the nodes hold Lab, else linear sRGB
    std::array<std::array<float, 3>, 3> labToRgb_{}; // from f(X/Xn), f(Y/Yn), f(Z/Zn)
    std::array<quint32, N> strides_{};
    // A stored sample (in 8-bit units, the last repeated) to its place on its axis.
    std::array<std::array<float, 257>, N> coord_{};
    std::array<std::array<quint32, 256>, N> base8_{}, key8_{};
    std::vector<Node> nodes_;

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
    void spaceAxes(cmsHTRANSFORM linear) {
        for (size_t j = 0; j < N; ++j) {
            std::vector<float> in(256 * N, 1.0f), ink(256 * N), rgb(256 * 3);
            for (size_t v = 0; v < 256; ++v)
                in[v * N + j] = float(v) / 255;
            toLcms(units_, N, in.data(), ink.data(), 256);
            cmsDoTransform(linear, ink.data(), rgb.data(), 256);
            std::array<double, 256> sum{};
            double last = 0;
            for (size_t v = 0; v < 256; ++v) {
                const double l = labFromLinear({rgb[v * 3], rgb[v * 3 + 1], rgb[v * 3 + 2]})[0];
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

    void build(cmsHTRANSFORM linear, size_t count) {
        // Cell centres through the profile itself, on a second core meanwhile.
        size_t cells = 1;
        for (size_t j = 0; j < N; ++j)
            cells *= kSide - 1;
        std::vector<float> centres(cells * 3);
        auto probe = [&] {
            forEachPlace(cells, kSide - 1, 0.5f, exact_.get(), [&](size_t i, const float* srgb) {
                std::copy_n(srgb, 3, centres.begin() + std::ptrdiff_t(i * 3));
            });
        };
        std::jthread prober;
        try {
            prober = std::jthread(probe);
        } catch (const std::system_error&) {
            probe(); // no thread to be had: here, then
        }
        // Nodes, in both forms until the better one is known.
        std::vector<Node> lin(count);
        nodes_.resize(count);
        forEachPlace(count, kSide, 0.0f, linear, [&](size_t i, const float* rgb) {
            const Vec3 lab = labFromLinear({rgb[0], rgb[1], rgb[2]});
            lin[i] = node({rgb[0], rgb[1], rgb[2]}, kLinearScale);
            nodes_[i] = node(lab, kLabScale);
        });
        if (prober.joinable())
            prober.join();
        std::vector<uchar> missLab(count), missLinear(count);
        size_t labMisses = 0, linearMisses = 0;
        for (size_t i = 0; i < cells; ++i) {
            quint32 base = 0;
            std::array<quint32, N> k;
            size_t rest = i;
            for (int j = N - 1; j >= 0; --j) {
                const auto [cell, kk] = place(size_t(j), float(rest % (kSide - 1)) + 0.5f);
                rest /= kSide - 1;
                base += cell * strides_[size_t(j)];
                k[size_t(j)] = kk;
            }
            auto misses = [&](quint32 got) {
                for (size_t c = 0; c < 3; ++c) {
                    const double want = std::clamp(double(centres[i * 3 + c]), 0.0, 1.0) * 255;
                    if (std::abs(double(got >> (16 - 8 * c) & 0xFF) - want) > kProbeLimit)
                        return true;
                }
                return false;
            };
            missLab[base] = misses(rgbOf(interpolate(base, k, nodes_), true));
            missLinear[base] = misses(rgbOf(interpolate(base, k, lin), false));
            labMisses += missLab[base];
            linearMisses += missLinear[base];
        }
        lab_ = labMisses <= linearMisses;
        if (!lab_)
            nodes_ = std::move(lin);
        // The cell's first node carries the mark, so that no other table is read for it.
        const std::vector<uchar>& miss = lab_ ? missLab : missLinear;
        for (size_t i = 0; i < count; ++i)
            nodes_[i][3] = miss[i];
    }

    // Evaluates the transform at the places of a grid of count places, side a side, each
    // shifted by offset along every axis, in batches, handing each result on.
    template <typename Take>
    void forEachPlace(size_t count, size_t side, float offset, cmsHTRANSFORM t, Take take) const {
        constexpr size_t kBatch = 4096;
        std::vector<float> in(kBatch * N), lcmsIn(kBatch * N), out(kBatch * 3);
        for (size_t first = 0; first < count; first += kBatch) {
            const size_t m = std::min(kBatch, count - first);
            for (size_t i = 0; i < m; ++i) {
                size_t rest = first + i;
                for (int j = N - 1; j >= 0; --j) {
                    in[i * N + size_t(j)] = sampleAt(size_t(j), float(rest % side) + offset) / 255;
                    rest /= side;
                }
            }
            toLcms(units_, N, in.data(), lcmsIn.data(), m);
            cmsDoTransform(t, lcmsIn.data(), out.data(), cmsUInt32Number(m));
            for (size_t i = 0; i < m; ++i)
                take(first + i, out.data() + i * 3);
        }
    }

    static void order(quint32& a, quint32& b) {
        const quint32 hi = std::max(a, b), lo = std::min(a, b);
        a = hi;
        b = lo;
    }

    static Sums interpolate(quint32 base, std::array<quint32, N> k,
                            const std::vector<Node>& nodes) {
        // Largest fraction first: the simplex walks the axes in that order.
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
        const Node* p = nodes.data() + base;
        qint32 w = qint32(kWeight - (k[0] >> kFracShift));
        Sums sum{(*p)[0] * w, (*p)[1] * w, (*p)[2] * w};
        quint32 offset = 0;
        for (size_t j = 0; j < N; ++j) {
            offset += k[j] & kStrideMask;
            w = qint32((k[j] >> kFracShift) - (j + 1 < N ? k[j + 1] >> kFracShift : 0));
            for (size_t c = 0; c < 3; ++c)
                sum[c] += p[offset][c] * w;
        }
        return sum;
    }

    quint32 rgbOf(const Sums& sum, bool lab) const {
        std::array<float, 3> rgb;
        if (lab) {
            constexpr float kUnit = 1.0f / (kWeight * kLabScale);
            auto inverse = [](float t) {
                constexpr float e = 6.0f / 29;
                return t > e ? t * t * t : 3 * e * e * (t - 4.0f / 29);
            };
            const float fy = float(sum[0]) * (kUnit / 116) + 16.0f / 116;
            const std::array<float, 3> f{inverse(fy + float(sum[1]) * (kUnit / 500)), inverse(fy),
                                         inverse(fy - float(sum[2]) * (kUnit / 200))};
            for (size_t c = 0; c < 3; ++c)
                rgb[c] = labToRgb_[c][0] * f[0] + labToRgb_[c][1] * f[1] + labToRgb_[c][2] * f[2];
        } else {
            for (size_t c = 0; c < 3; ++c)
                rgb[c] = float(sum[c]) / (kWeight * kLinearScale);
        }
        quint32 out = 0;
        for (size_t c = 0; c < 3; ++c)
            out = out << 8 | levels_(rgb[c]);
        return out;
    }

    // Converted colours this thread met last, by their samples: the rows of a gradient or
    // of repeated shapes find theirs here. Entries hold the colour with bit 24 set.
    struct Seen {
        static constexpr int kBits = 14;
        struct Entry {
            quint64 key;
            quint32 rgb;
        };
        quint64 owner = 0;
        std::array<Entry, 1 << kBits> entries{};
        Entry& at(quint64 key) {
            return entries[size_t((key * 0x9E3779B97F4A7C15u) >> (64 - kBits))];
        }
    };

    // Keys of 8- and 16-bit samples differ: each size has its own owner.
    Seen& seen(size_t sampleBytes) const {
        thread_local std::unique_ptr<Seen> cache;
        if (!cache)
            cache = std::make_unique<Seen>();
        const quint64 owner = id_ * 2 + (sampleBytes > 1);
        if (cache->owner != owner) {
            cache->entries.fill({});
            cache->owner = owner;
        }
        return *cache;
    }

    static constexpr quint32 kExact = 1u << 31; // in a row's colours: an index of exactKeys

    template <typename Sample>
    void convertRow(const std::array<const uchar*, 4>& c, qint64 n, quint32* out) const {
        using Key = std::conditional_t<sizeof(Sample) == 1, quint32, quint64>;
        constexpr int kBits = 8 * sizeof(Sample);
        const size_t m = size_t(n);
        // In passes that the compiler can vectorise, but for the walk over the colours.
        const auto keys = std::make_unique_for_overwrite<Key[]>(m);
        Key* __restrict all = keys.get();
        const Sample* __restrict first = reinterpret_cast<const Sample*>(c[0]);
        for (size_t x = 0; x < m; ++x)
            all[x] = first[x];
        for (size_t j = 1; j < N; ++j) {
            const Sample* __restrict p = reinterpret_cast<const Sample*>(c[j]);
            for (size_t x = 0; x < m; ++x)
                all[x] = Key(all[x] << kBits | p[x]);
        }
        Seen& cache = seen(sizeof(Sample));
        const auto rgb = std::make_unique_for_overwrite<quint32[]>(m);
        std::vector<quint64> exactKeys; // colours that go through the profile itself
        quint32 last = 0;
        for (size_t x = 0; x < m; ++x) {
            if (x > 0 && keys[x] == keys[x - 1]) {
                rgb[x] = last;
                continue;
            }
            auto& entry = cache.at(keys[x]);
            if ((entry.rgb >> 24) && entry.key == keys[x]) {
                rgb[x] = last = entry.rgb & 0xFFFFFF;
                continue;
            }
            quint32 base = 0;
            std::array<quint32, N> k;
            for (size_t j = 0; j < N; ++j) {
                const quint32 v = quint32(keys[x] >> (kBits * (N - 1 - j))) & ((1u << kBits) - 1);
                if constexpr (sizeof(Sample) == 1) {
                    base += base8_[j][v];
                    k[j] = key8_[j][v];
                } else {
                    const float at = float(v) / 257;
                    const size_t i = std::min<size_t>(size_t(at), 254);
                    const float t = at - float(i);
                    const auto [cell, kk] = place(j, coord_[j][i] * (1 - t) + coord_[j][i + 1] * t);
                    base += cell * strides_[j];
                    k[j] = kk;
                }
            }
            if (nodes_[base][3]) {
                rgb[x] = last = kExact | quint32(exactKeys.size());
                exactKeys.push_back(keys[x]);
                continue;
            }
            rgb[x] = last = rgbOf(interpolate(base, k, nodes_), lab_);
            entry = {keys[x], last | 0x1000000u};
        }
        if (!exactKeys.empty()) {
            const std::vector<quint32> exact = convertExactly(exactKeys, kBits, cache);
            for (size_t x = 0; x < m; ++x)
                if (rgb[x] & kExact)
                    rgb[x] = exact[rgb[x] & ~kExact];
        }
        for (size_t x = 0; x < m; ++x)
            out[x] = (out[x] & 0xFF000000u) | rgb[x];
    }

    std::vector<quint32> convertExactly(const std::vector<quint64>& keys, int bits,
                                        Seen& cache) const {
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
        for (size_t i = 0; i < keys.size(); ++i) {
            rgb[i] = encodeLevels(srgb.data() + i * 3);
            cache.at(keys[i]) = {keys[i], rgb[i] | 0x1000000u};
        }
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
    const Profile linear = linearSrgb();
    Handle exact = toSrgb(source, format, TYPE_RGB_FLT);
    const Handle capture = transform(source, format, linear.get(), TYPE_RGB_FLT);
    if (!exact || !capture || !srgbMatrices().ok)
        return nullptr;
    std::shared_ptr<const DocumentColour::Lut> lut;
    if (units == Units::Lab)
        lut = std::make_shared<GridLut<3>>(std::move(exact), capture.get(), units);
    else
        lut = std::make_shared<GridLut<4>>(std::move(exact), capture.get(), units);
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

DocumentColour::DocumentColour(ColorMode mode, int depth, const QByteArray& icc) {
    const bool wide = depth == 16 || depth == 32;
    switch (mode) {
    case ColorMode::CMYK: {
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
    case ColorMode::Lab: {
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
    case ColorMode::RGB:
    case ColorMode::Grayscale: {
        // Only 32-bit samples, linear light, need a curve at all: the profile's, when
        // there is one, instead of the fixed display gamma.
        const bool rgb = mode == ColorMode::RGB;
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

} // namespace detail
} // namespace mf::psd
