/*
 * Generates rows of a gradient or pattern fill as premultiplied RGBA floats, for any canvas row
 * and span of columns. A gradient is sampled once into a table of 4097 premultiplied entries, one
 * per whole location that gradientColourAt accepts. Each pixel then turns its position into a
 * parameter t, according to the style, and copies the nearest entry. A pattern's pixels are
 * premultiplied once and then tiled: copied directly at 100 % scale, or sampled bilinearly at any
 * other scale. Both kinds of source use the caller's SampleUnit to turn 8-bit samples into the
 * values that are blended.
 */
#include "Fill.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace mf::render {

namespace {

using model::GradientFill;

// Where between two stops the mix is, the later stop's midpoint taking the halfway point.
double mixOf(double at, double from, double to, int midpoint) {
    // Stops at the same place, or out of order, make a step at `from`: 0 before it and 1 from it
    // on.
    if (to <= from)
        return at < from ? 0 : 1;
    const double f = std::clamp((at - from) / (to - from), 0.0, 1.0);
    // Clamping the midpoint away from 0 and 1 keeps both branches from dividing by zero. The mix
    // is piecewise linear and reaches 0.5 at f == m; for example, midpoint 25 and f 0.5 give 0.5 +
    // 0.5 * 0.25 / 0.75 ≈ 0.667.
    const double m = std::clamp(midpoint / 100.0, 0.001, 0.999);
    return f < m ? 0.5 * f / m : 0.5 + 0.5 * (f - m) / (1 - m);
}

// The stops' value at `at` as `mix(a, b, k)` sees them; `fallback` without stops.
template <typename Stop, typename Value, typename Mix>
Value interpolate(const std::vector<Stop>& stops, double at, Value fallback,
                  Value (*of)(const Stop&), Mix mix) {
    if (stops.empty())
        return fallback;
    // The end stops hold their value beyond the ends. The span is closed by the first stop, in
    // list order, whose location is at or beyond `at`.
    if (at <= stops.front().location)
        return of(stops.front());
    for (size_t i = 1; i < stops.size(); ++i)
        if (at <= stops[i].location)
            return mix(of(stops[i - 1]), of(stops[i]),
                       mixOf(at, stops[i - 1].location, stops[i].location, stops[i].midpoint));
    return of(stops.back());
}

struct Rgbf {
    double r, g, b;
};
Rgbf colourOf(const GradientFill::ColourStop& s) {
    // Channels stay as unrounded doubles in 0..255, so a mix is rounded only once, in
    // gradientColourAt.
    return {double(qRed(s.colour)), double(qGreen(s.colour)), double(qBlue(s.colour))};
}
double opacityOf(const GradientFill::OpacityStop& s) {
    return s.opacity;
}

class GradientRows : public FillSource {
public:
    GradientRows(const GradientFill& g, const QRectF& box, const SampleUnit& unit)
        : style_(g.style), reverse_(g.reverse) {
        for (int i = 0; i < kSteps; ++i) {
            // With kSteps - 1 == 4096, entry i is the gradient at location i exactly.
            const QRgb c = gradientColourAt(g, i * 4096.0 / (kSteps - 1));
            const float a = qAlpha(c) / 255.0f;
            float* t = table_.data() + 4 * i;
            // Alpha scales each channel after the channel passes through `unit`, so the entries
            // are premultiplied in blending units.
            t[0] = unit[size_t(qRed(c))] * a, t[1] = unit[size_t(qGreen(c))] * a;
            t[2] = unit[size_t(qBlue(c))] * a, t[3] = a;
        }
        // Giving the box at least one pixel each way keeps the offsets and the extent from
        // collapsing.
        const double w = std::max(box.width(), 1.0), h = std::max(box.height(), 1.0);
        // Offsets are percentages of the box: offsetX 10 on a box 200 wide moves the centre 20
        // pixels right.
        cx_ = box.center().x() + g.offsetX / 100 * w;
        cy_ = box.center().y() + g.offsetY / 100 * h;
        const double a = g.angle * std::numbers::pi / 180;
        // Canvas rows run downwards, angles counterclockwise.
        dx_ = std::cos(a), dy_ = -std::sin(a);
        // The box's extent along the direction, scaled.
        const double extent = std::fabs(w * dx_) + std::fabs(h * dy_);
        // half_ is half the box's length along the direction, scaled. For example, angle 0, width
        // 200 and scale 100 give 100. The floor keeps the divisions by half_ finite at scale 0.
        half_ = std::max(extent / 2 * g.scale / 100, 1e-6);
    }

    void row(qint64 y, qint64 x, int n, float* out) override {
        // Pixel centres are measured from the gradient's centre.
        const double py = double(y) + 0.5 - cy_;
        for (int i = 0; i < n; ++i) {
            const double px = double(x + i) + 0.5 - cx_;
            const double along = px * dx_ + py * dy_;
            const double across = -px * dy_ + py * dx_;
            double t = 0;
            switch (style_) {
            case GradientFill::Style::Linear:
                // t runs from 0 to 1 over 2 * half_ and is 0.5 at the centre; with half_ 100, a
                // pixel 50 along gives 0.75.
                t = 0.5 + along / (2 * half_);
                break;
            case GradientFill::Style::Reflected:
                // Reflected, radial and diamond styles measure distance from the centre: t is 0
                // there and 1 at half_.
                t = std::fabs(along) / half_;
                break;
            case GradientFill::Style::Radial:
                t = std::hypot(along, across) / half_;
                break;
            case GradientFill::Style::Diamond:
                t = (std::fabs(along) + std::fabs(across)) / half_;
                break;
            case GradientFill::Style::Angle: {
                const double turn = std::atan2(-across, along) / (2 * std::numbers::pi);
                // atan2 yields a fraction of a turn in (-0.5, 0.5], which is moved into [0, 1).
                t = turn < 0 ? turn + 1 : turn;
                break;
            }
            }
            if (reverse_)
                t = 1 - t;
            // Clamping makes the end colours hold past the ends, and adding 0.5 rounds to the
            // nearest entry.
            const int k = int(std::clamp(t, 0.0, 1.0) * (kSteps - 1) + 0.5);
            std::copy_n(table_.data() + 4 * k, 4, out + 4 * i);
        }
    }

private:
    static constexpr int kSteps = 4097;
    GradientFill::Style style_;
    bool reverse_;
    double cx_ = 0, cy_ = 0, dx_ = 1, dy_ = 0, half_ = 1;
    std::vector<float> table_ = std::vector<float>(size_t(kSteps) * 4);
};

class PatternRows : public FillSource {
public:
    PatternRows(const model::PatternFill& p, const QRectF& box, const SampleUnit& unit)
        : pattern_(p.pattern), scale_(p.scale / 100), exact_(p.scale == 100),
          ox_(box.left() + p.phaseX), oy_(box.top() + p.phaseY) {
        unit_.reserve(pattern_->pixels.size() * 4);
        for (QRgb c : pattern_->pixels) {
            const float a = qAlpha(c) / 255.0f;
            unit_.insert(unit_.end(), {unit[size_t(qRed(c))] * a, unit[size_t(qGreen(c))] * a,
                                       unit[size_t(qBlue(c))] * a, a});
        }
    }

    void row(qint64 y, qint64 x, int n, float* out) override {
        const qint64 w = pattern_->width, h = pattern_->height;
        if (exact_) {
            // In the copying path the phase is rounded to whole pixels; wrap keeps the row in [0,
            // h) for rows above the origin too.
            const qint64 py = wrap(y - std::llround(oy_), h);
            const float* line = unit_.data() + size_t(py * w) * 4;
            qint64 px = wrap(x - std::llround(ox_), w);
            for (int i = 0; i < n; ++i) {
                std::copy_n(line + 4 * px, 4, out + 4 * i);
                // The column wraps as it steps, so only the first column needs a modulo.
                if (++px == w)
                    px = 0;
            }
            return;
        }
        // Bilinear, the pattern's pixel centres on its grid scaled.
        const double v = (double(y) + 0.5 - oy_) / scale_ - 0.5;
        const double fv = std::floor(v);
        const float ky = float(v - fv);
        // Both neighbours wrap, so the interpolation runs across the tile's seam.
        const qint64 y0 = wrap(qint64(fv), h), y1 = wrap(qint64(fv) + 1, h);
        for (int i = 0; i < n; ++i) {
            const double u = (double(x + i) + 0.5 - ox_) / scale_ - 0.5;
            const double fu = std::floor(u);
            const float kx = float(u - fu);
            const qint64 x0 = wrap(qint64(fu), w), x1 = wrap(qint64(fu) + 1, w);
            for (int c = 0; c < 4; ++c) {
                const float top = at(x0, y0, c) + (at(x1, y0, c) - at(x0, y0, c)) * kx;
                const float bottom = at(x0, y1, c) + (at(x1, y1, c) - at(x0, y1, c)) * kx;
                out[4 * i + c] = top + (bottom - top) * ky;
            }
        }
    }

private:
    static qint64 wrap(qint64 v, qint64 n) {
        // C++'s % keeps the sign of v, so a negative remainder is moved into [0, n): wrap(-1, 8)
        // is 7.
        const qint64 r = v % n;
        return r < 0 ? r + n : r;
    }
    float at(qint64 x, qint64 y, int c) const {
        return unit_[size_t(y * pattern_->width + x) * 4 + size_t(c)];
    }

    std::shared_ptr<const model::Pattern> pattern_;
    double scale_;
    bool exact_;
    double ox_, oy_;
    std::vector<float> unit_; // premultiplied
};

} // namespace

QRgb gradientColourAt(const GradientFill& g, double location) {
    const Rgbf c = interpolate<GradientFill::ColourStop, Rgbf>(
        g.colours, location, Rgbf{0, 0, 0}, colourOf, [](Rgbf a, Rgbf b, double k) {
            return Rgbf{a.r + (b.r - a.r) * k, a.g + (b.g - a.g) * k, a.b + (b.b - a.b) * k};
        });
    const double o = interpolate<GradientFill::OpacityStop, double>(
        g.opacities, location, 1.0, opacityOf,
        [](double a, double b, double k) { return a + (b - a) * k; });
    const auto v = [](double u) { return int(std::lround(std::clamp(u, 0.0, 255.0))); };
    return qRgba(v(c.r), v(c.g), v(c.b), v(o * 255));
}

std::unique_ptr<FillSource> gradientSource(const GradientFill& gradient, const QRectF& box,
                                           const SampleUnit& unit) {
    return std::make_unique<GradientRows>(gradient, box, unit);
}

std::unique_ptr<FillSource> patternSource(const model::PatternFill& pattern, const QRectF& box,
                                          const SampleUnit& unit) {
    // A pattern that is missing, empty, or whose pixel count differs from width × height gives
    // null, so PatternRows can index its pixels freely.
    if (!pattern.pattern || pattern.pattern->width < 1 || pattern.pattern->height < 1 ||
        pattern.pattern->pixels.size() !=
            size_t(pattern.pattern->width) * size_t(pattern.pattern->height))
        return nullptr;
    return std::make_unique<PatternRows>(pattern, box, unit);
}

} // namespace mf::render
