/*
 * Blend modes on straight float colour in [0, 1], and the compositors that apply them to rows of
 * premultiplied RGBA floats, four per pixel. blendChannel covers the per-channel modes and
 * blendPixel adds the luminosity and saturation ones, falling back to blendChannel. compositeRow
 * draws a source over the backdrop, compositeRowAtop keeps the backdrop's alpha, and drawInterior
 * runs a layer's overlays over its straight colour before multiplying by its alpha again.
 */
#include "Blend.h"

#include "Fill.h"

#include <algorithm>
#include <cmath>

namespace mf::render {
namespace {

float lum(const float* c) {
    return 0.30f * c[0] + 0.59f * c[1] + 0.11f * c[2];
}

// Pulls every channel toward the luminosity until the colour fits [0, 1] with luminosity kept;
// (1.2, 0.5, 0.5) has l = 0.71 and scale 0.29 / 0.49, giving (1.0, 0.586, 0.586).
void clipColor(float* c) {
    const float l = lum(c);
    const float n = std::min({c[0], c[1], c[2]});
    const float x = std::max({c[0], c[1], c[2]});
    for (int i = 0; i < 3; ++i) {
        if (n < 0 && l - n > 0)
            c[i] = l + (c[i] - l) * l / (l - n);
        if (x > 1 && x - l > 0)
            c[i] = l + (c[i] - l) * (1 - l) / (x - l);
    }
}

void setLum(const float* c, float l, float* out) {
    // Shifts all three channels by the same amount, then clips.
    const float d = l - lum(c);
    for (int i = 0; i < 3; ++i)
        out[i] = c[i] + d;
    clipColor(out);
}

float sat(const float* c) {
    return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
}

void setSat(const float* c, float s, float* out) {
    // Three compare-swaps order the indices so c[lo] <= c[mid] <= c[hi]; (0.2, 0.8, 0.5) with s =
    // 0.3 gives lo 0, mid 2, hi 1 and out (0, 0.3, 0.15).
    int lo = 0, mid = 1, hi = 2;
    if (c[lo] > c[mid])
        std::swap(lo, mid);
    if (c[mid] > c[hi])
        std::swap(mid, hi);
    if (c[lo] > c[mid])
        std::swap(lo, mid);
    if (c[hi] > c[lo]) {
        out[mid] = (c[mid] - c[lo]) * s / (c[hi] - c[lo]);
        out[hi] = s;
    } else {
        out[mid] = out[hi] = 0;
    }
    out[lo] = 0;
}

float burn(float cb, float cs) {
    // A white backdrop stays white even under a black source; otherwise a black source gives
    // black.
    if (cb >= 1)
        return 1;
    if (cs <= 0)
        return 0;
    return 1 - std::min(1.0f, (1 - cb) / cs);
}

float dodge(float cb, float cs) {
    // A black backdrop stays black even under a white source.
    if (cb <= 0)
        return 0;
    if (cs >= 1)
        return 1;
    return std::min(1.0f, cb / (1 - cs));
}

float softLight(float cb, float cs) {
    if (cs <= 0.5f)
        return cb - (1 - 2 * cs) * cb * (1 - cb);
    // The lift toward which a light source pulls: a polynomial below 0.25, the square root above.
    const float d = cb <= 0.25f ? ((16 * cb - 12) * cb + 4) * cb : std::sqrt(cb);
    return cb + (2 * cs - 1) * (d - cb);
}

float hardLight(float cb, float cs) {
    if (cs <= 0.5f)
        return 2 * cs * cb;
    // Above one half this is screen with 2 cs - 1.
    const float s = 2 * cs - 1;
    return cb + s - cb * s;
}

float vividLight(float cb, float cs) {
    // The source decides first: 0 and 1 give 0 and 1 whatever the backdrop.
    if (cs <= 0)
        return 0;
    if (cs >= 1)
        return 1;
    // Burn with 2 cs in the lower half, dodge with 2 cs - 1 in the upper.
    return cs <= 0.5f ? burn(cb, 2 * cs) : dodge(cb, 2 * cs - 1);
}

float hardMix(float cb, float cs) {
    // An exact sum of 1 goes the way the backdrop leans (measured at 8 bits).
    const float sum = std::round((cb + cs) * 255);
    if (sum != 255)
        return sum > 255 ? 1 : 0;
    // cb = cs = 0.5 sums to 255 exactly and gives 1 since 127.5 >= 127.5; cb = 0.4 with cs = 0.6
    // also sums to 255 but gives 0.
    return cb * 255 >= 127.5f ? 1 : 0;
}

// A fixed pattern in [0, 1) seeded by the position, so that renders are reproducible.
float noiseAt(qint64 x, qint64 y) {
    // Mixes both coordinates into 64 bits and keeps the top 24, so the result is a multiple of
    // 2^-24 below 1.
    quint64 h = quint64(x) * 0x9E3779B97F4A7C15ull ^ quint64(y) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return float(h >> 40) / float(1 << 24);
}

} // namespace

namespace {

// The straight colours of a premultiplied source and backdrop pixel (both with alpha), and
// Cs' = (1 - ab) Cs + ab B(Cb, Cs), what the source brings where it lies.
void blendStraight(BlendMode mode, const float* s, const float* d, float* cs, float* cb,
                   float* mixed) {
    // Callers reach this only with s[3] and ab above zero, so both divisions are defined; the
    // clamp keeps the straight colours in [0, 1].
    const float ab = d[3];
    for (int c = 0; c < 3; ++c) {
        cs[c] = std::clamp(s[c] / s[3], 0.0f, 1.0f);
        cb[c] = std::clamp(d[c] / ab, 0.0f, 1.0f);
    }
    float b[3];
    blendPixel(mode, cb, cs, b);
    for (int c = 0; c < 3; ++c)
        mixed[c] = (1 - ab) * cs[c] + ab * b[c];
}

} // namespace

float blendChannel(BlendMode mode, float cb, float cs) {
    switch (mode) {
    case BlendMode::Darken:
        return std::min(cb, cs);
    case BlendMode::Multiply:
        return cb * cs;
    case BlendMode::ColorBurn:
        return burn(cb, cs);
    case BlendMode::LinearBurn:
        return std::max(0.0f, cb + cs - 1);
    case BlendMode::Lighten:
        return std::max(cb, cs);
    case BlendMode::Screen:
        return cb + cs - cb * cs;
    case BlendMode::ColorDodge:
        return dodge(cb, cs);
    case BlendMode::LinearDodge:
        return std::min(1.0f, cb + cs);
    case BlendMode::Overlay:
        // Overlay is hard light with backdrop and source swapped.
        return hardLight(cs, cb);
    case BlendMode::SoftLight:
        return softLight(cb, cs);
    case BlendMode::HardLight:
        return hardLight(cb, cs);
    case BlendMode::VividLight:
        return vividLight(cb, cs);
    case BlendMode::LinearLight:
        return std::clamp(cb + 2 * cs - 1, 0.0f, 1.0f);
    case BlendMode::PinLight:
        return cs <= 0.5f ? std::min(cb, 2 * cs) : std::max(cb, 2 * cs - 1);
    case BlendMode::HardMix:
        return hardMix(cb, cs);
    case BlendMode::Difference:
        return std::abs(cb - cs);
    case BlendMode::Exclusion:
        return cb + cs - 2 * cb * cs;
    case BlendMode::Subtract:
        return std::max(0.0f, cb - cs);
    case BlendMode::Divide:
        // A black source gives 0 over a black backdrop and 1 over any other.
        return cs <= 0 ? (cb <= 0 ? 0 : 1) : std::min(1.0f, cb / cs);
    default:
        return cs;
    }
}

void blendPixel(BlendMode mode, const float* cb, const float* cs, float* out) {
    float t[3];
    switch (mode) {
    case BlendMode::DarkerColor:
        // Picks the whole pixel of lower luminosity; on a tie the backdrop wins, and likewise in
        // LighterColor.
        std::copy_n(lum(cs) < lum(cb) ? cs : cb, 3, out);
        return;
    case BlendMode::LighterColor:
        std::copy_n(lum(cs) > lum(cb) ? cs : cb, 3, out);
        return;
    case BlendMode::Hue:
        // The source's hue with the backdrop's saturation and luminosity.
        setSat(cs, sat(cb), t);
        setLum(t, lum(cb), out);
        return;
    case BlendMode::Saturation:
        setSat(cb, sat(cs), t);
        setLum(t, lum(cb), out);
        return;
    case BlendMode::Color:
        setLum(cs, lum(cb), out);
        return;
    case BlendMode::Luminosity:
        setLum(cb, lum(cs), out);
        return;
    default:
        for (int i = 0; i < 3; ++i)
            out[i] = blendChannel(mode, cb[i], cs[i]);
    }
}

// True for exactly these eight modes; any other value, Unknown included, gives false.
bool isFillSensitive(BlendMode mode) {
    switch (mode) {
    case BlendMode::ColorBurn:
    case BlendMode::LinearBurn:
    case BlendMode::ColorDodge:
    case BlendMode::LinearDodge:
    case BlendMode::VividLight:
    case BlendMode::LinearLight:
    case BlendMode::HardMix:
    case BlendMode::Difference:
        return true;
    default:
        return false;
    }
}

void compositeRow(BlendMode mode, const float* source, const float* shape, float opacity,
                  float* backdrop, int n, qint64 x0, qint64 y) {
    const bool normal =
        mode == BlendMode::Normal || mode == BlendMode::PassThrough || mode == BlendMode::Unknown;
    if (normal && !shape) {
        // Source-over without a branch: a transparent source is all zeros, leaving the
        // backdrop as it is.
        for (int x = 0; x < n; ++x) {
            // Premultiplied source-over; source (0.5, 0, 0, 0.5) at opacity 1 over opaque white
            // gives (1, 0.5, 0.5, 1).
            const float keep = 1 - source[4 * x + 3] * opacity;
            for (int c = 0; c < 4; ++c)
                backdrop[4 * x + c] = source[4 * x + c] * opacity + backdrop[4 * x + c] * keep;
        }
        return;
    }
    for (int x = 0; x < n; ++x) {
        const float* s = source + 4 * x;
        float* d = backdrop + 4 * x;
        float k = shape ? opacity * shape[x] : opacity;
        if (mode == BlendMode::Dissolve) {
            // Opaque where the pattern falls below the pixel's alpha, absent elsewhere.
            const float a = s[3] * k;
            // A pixel of alpha 0.3 is drawn where the pattern gives 0.2 and skipped where it gives
            // 0.5; setting k to 1 / s[3] then makes it opaque in its straight colour.
            if (a <= 0 || noiseAt(x0 + x, y) >= a)
                continue;
            k = s[3] > 0 ? 1 / s[3] : 0;
        }
        const float as = s[3] * k;
        if (as <= 0)
            continue;
        const float ab = d[3];
        // Over an empty backdrop there is nothing to blend with, so plain source-over applies.
        if (normal || ab <= 0) {
            for (int c = 0; c < 4; ++c)
                d[c] = s[c] * k + d[c] * (1 - as);
            continue;
        }
        float cs[3], cb[3], mixed[3];
        blendStraight(mode, s, d, cs, cb, mixed);
        // mixed is straight, so as * mixed is the source's premultiplied share; alpha is the usual
        // union.
        for (int c = 0; c < 3; ++c)
            d[c] = as * mixed[c] + (1 - as) * d[c];
        d[3] = as + ab * (1 - as);
    }
}

void compositeRowAtop(BlendMode mode, const float* source, float opacity, float* backdrop, int n,
                      qint64 x0, qint64 y) {
    (void)x0, (void)y;
    // Dissolve counts as normal here, and x0 and y go unused, so atop draws no noise pattern.
    const bool normal = mode == BlendMode::Normal || mode == BlendMode::Dissolve ||
                        mode == BlendMode::PassThrough || mode == BlendMode::Unknown;
    for (int x = 0; x < n; ++x) {
        const float* s = source + 4 * x;
        float* d = backdrop + 4 * x;
        const float ab = d[3];
        const float as = s[3] * opacity;
        // Empty backdrop pixels stay empty and d[3] is never written, which keeps the backdrop's
        // alpha.
        if (ab <= 0 || as <= 0)
            continue;
        if (normal) {
            for (int c = 0; c < 3; ++c)
                d[c] = ab * s[c] * opacity + (1 - as) * d[c];
            continue;
        }
        // Source-atop: the result has the base's alpha and its colour is the blend where
        // the source lies.
        float cs[3], cb[3], mixed[3];
        blendStraight(mode, s, d, cs, cb, mixed);
        for (int c = 0; c < 3; ++c)
            d[c] = ab * (as * mixed[c] + (1 - as) * cb[c]);
    }
}

void Overlay::row(qint64 y, qint64 x0, int n, float* out) const {
    if (source) {
        source->row(y, x0, n, out);
        return;
    }
    // Without a source, a solid opaque colour, whose straight and premultiplied values agree.
    for (int x = 0; x < n; ++x) {
        float* p = out + 4 * x;
        p[0] = colour[0], p[1] = colour[1], p[2] = colour[2], p[3] = 1;
    }
}

void drawInterior(const std::vector<Overlay>& overlays, float fill, float* row, int n, qint64 x0,
                  qint64 y) {
    // Each overlay's row is fetched once for the whole span before the pixels are composited.
    std::vector<std::vector<float>> sources(overlays.size(), std::vector<float>(size_t(n) * 4));
    for (size_t k = 0; k < overlays.size(); ++k)
        overlays[k].row(y, x0, n, sources[k].data());
    for (int x = 0; x < n; ++x) {
        float* p = row + 4 * x;
        const float a = p[3];
        // Transparent pixels are skipped, which keeps the division by a defined and leaves them
        // unchanged.
        if (a <= 0)
            continue;
        // Starts from the straight colour at alpha fill; (0.25, 0, 0, 0.5) with fill 1 becomes
        // (0.5, 0, 0, 1), a normal opaque blue overlay turns it into (0, 0, 1, 1), and multiplying
        // by a gives (0, 0, 0.5, 0.5).
        float acc[4] = {p[0] / a * fill, p[1] / a * fill, p[2] / a * fill, fill};
        for (size_t k = 0; k < overlays.size(); ++k)
            compositeRow(overlays[k].mode, sources[k].data() + 4 * x, nullptr, overlays[k].opacity,
                         acc, 1, x0 + x, y);
        for (int c = 0; c < 4; ++c)
            p[c] = acc[c] * a;
    }
}

} // namespace mf::render
