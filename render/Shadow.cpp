/*
 * Makes a layer's drop shadow or inner effect row by row: each alpha row of the layer goes through
 * a horizontal spread and blur, and then through a chain of vertical passes that each keep only a
 * ring of recent rows. ShadowRows pushes layer rows far enough ahead that the finished field row
 * lines up with the output row less the offset, and it tints that row with the colour. It can read
 * a second copy of the layer to knock the shadow out. shadowOf sizes the output rectangle, and
 * ShadowFill turns the result into premultiplied float rows.
 */
#include "Shadow.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace mf::render {
namespace {

// A vertical pass over rows pushed in order, the rows before the first taken as zeros: each
// push gives the result centred `radius` rows back.
class VerticalPass {
public:
    // The ring holds 2·radius+1 rows, all zero at first, so rows before the first push count as
    // zeros; a box pass also keeps a running sum per column.
    VerticalPass(int radius, size_t width, bool box)
        : radius_(radius), box_(box), ring_(size_t(2 * radius + 1), std::vector<float>(width)),
          sum_(box ? width : 0), out_(width) {}

    const std::vector<float>& push(const std::vector<float>& row) {
        std::vector<float>& oldest = ring_[next_];
        // Box: add the new row and drop the one leaving the window, so each push costs one pass
        // over the row whatever the radius.
        if (box_) {
            const float scale = 1.0f / float(ring_.size());
            for (size_t x = 0; x < row.size(); ++x) {
                sum_[x] += row[x] - oldest[x];
                // Float rounding in the running sum can leave tiny negatives where the window is
                // all zero, so the result is clamped at 0.
                out_[x] = std::max(0.0f, float(sum_[x] * scale));
            }
            oldest = row;
        } else {
            // Spread: the output is the maximum over every row in the ring, which grows the shape
            // by `radius` rows.
            oldest = row;
            std::fill(out_.begin(), out_.end(), 0.0f);
            for (const auto& r : ring_)
                for (size_t x = 0; x < r.size(); ++x)
                    out_[x] = std::max(out_[x], r[x]);
        }
        // The slot just overwritten was the oldest, so the next push overwrites the one after it.
        next_ = (next_ + 1) % ring_.size();
        return out_;
    }
    int radius() const { return radius_; }

private:
    int radius_;
    bool box_;
    std::vector<std::vector<float>> ring_;
    std::vector<double> sum_;
    std::vector<float> out_;
    size_t next_ = 0;
};

// The same passes along a row, in place.
void horizontal(std::vector<float>& row, int spread, int blur, std::vector<float>& scratch) {
    const int n = int(row.size());
    // Dilation by the maximum over a window cut to the row's ends; it reads from the copy so that
    // earlier results do not feed later ones.
    if (spread > 0) {
        scratch = row;
        for (int x = 0; x < n; ++x) {
            float m = 0;
            for (int k = std::max(0, x - spread); k <= std::min(n - 1, x + spread); ++k)
                m = std::max(m, scratch[size_t(k)]);
            row[size_t(x)] = m;
        }
    }
    for (int pass = 0; pass < 2 && blur > 0; ++pass) {
        scratch.assign(size_t(n) + 1, 0.0f);
        double sum = 0;
        std::vector<double> prefix(size_t(n) + 1, 0.0);
        for (int x = 0; x < n; ++x)
            prefix[size_t(x) + 1] = sum += row[size_t(x)];
        // The divisor stays 2·blur+1 even where the window is cut at the row's ends, so columns
        // past the ends count as zero.
        const double scale = 1.0 / (2 * blur + 1);
        for (int x = 0; x < n; ++x) {
            const int lo = std::max(0, x - blur), hi = std::min(n, x + blur + 1);
            row[size_t(x)] = float((prefix[size_t(hi)] - prefix[size_t(lo)]) * scale);
        }
    }
}

class ShadowRows : public RowReader {
public:
    ShadowRows(const PixelSource& layer, const ShadowShape& shape, QRgb colour, QRect out)
        : layer_(layer), shape_(shape), colour_(colour & 0xFFFFFF), out_(out),
          reach_(2 * shape.blur + shape.spread),
          // Inner effects see ones all round the layer: far enough out that no pass meets the
          // row's ends where the layer's rectangle reads.
          margin_(shape.inner ? 2 * reach_ + std::max(std::abs(shape.dx), std::abs(shape.dy))
                              : reach_),
          width_(size_t(layer.width + 2 * margin_)), alpha_(layer.open()), alphaNext_(layer.top),
          row_(size_t(out.width())), field_(width_), scratch_(width_) {
        // The order is the spread pass and then two blur passes, the same as horizontal(). Each
        // pass delays by its radius, so the total delay is reach_ = spread + 2·blur.
        if (shape.spread > 0)
            passes_.emplace_back(shape.spread, width_, false);
        for (int pass = 0; pass < 2 && shape.blur > 0; ++pass)
            passes_.emplace_back(shape.blur, width_, true);
        // Pushing starts `margin_` rows above the layer, so the empty rows (or full rows, for
        // inner effects) above it are in the passes before its first row.
        pushed_ = layer.top - margin_;
        if (shape.knockout > 0)
            hide_ = layer.open();
        hideNext_ = layer.top;
    }

    const quint32* next() override {
        const qint64 y = out_.top() + rowsGiven_++;
        const qint64 t = y - shape_.dy; // the field's row
        // After this loop the last row pushed is t + reach_, so field_ is the field's row t; each
        // later call needs exactly one push, since output rows come in order.
        while (pushed_ - reach_ <= t)
            push();
        const quint32* hide = hiddenBy(y);
        const qint64 fieldLeft = layer_.left - margin_;
        const float outside = shape_.inner ? 1.0f : 0.0f;
        for (int i = 0; i < out_.width(); ++i) {
            const qint64 x = out_.left() + i;
            const qint64 col = x - shape_.dx - fieldLeft;
            float a = col >= 0 && col < qint64(width_) ? field_[size_t(col)] : outside;
            // Example: gain 2 and a blurred alpha of 0.6 give min(1, 1.2) = 1, then that is scaled
            // by the opacity.
            a = std::min(1.0f, a * shape_.gain) * shape_.opacity;
            if (hide && x >= layer_.left && x < layer_.left + layer_.width)
                a *= 1 - shape_.knockout * float(hide[x - layer_.left] >> 24) / 255;
            const quint32 alpha = quint32(std::clamp(a, 0.0f, 1.0f) * 255 + 0.5f);
            // The colour's own alpha was masked off at construction; a pixel that rounds to zero
            // alpha stays fully zero.
            row_[size_t(i)] = alpha ? alpha << 24 | colour_ : 0;
        }
        return row_.data();
    }
    void finish() override {
        // Drains both readers to the layer's last row before finishing them, because push() and
        // hiddenBy() stop once the output is done.
        while (alphaNext_ < layer_.top + layer_.height) {
            alpha_->next();
            ++alphaNext_;
        }
        alpha_->finish();
        if (hide_) {
            while (hideNext_ < layer_.top + layer_.height) {
                hide_->next();
                ++hideNext_;
            }
            hide_->finish();
        }
    }

private:
    // The next row of the layer's alpha through every pass; field_ is the result `reach_`
    // rows back.
    void push() {
        std::vector<float>& h = scratchRow_;
        h.assign(width_, shape_.inner ? 1.0f : 0.0f);
        // Rows outside the layer stay constant (0, or 1 for inner effects) and skip the horizontal
        // pass, which would otherwise thin them at the field's ends.
        if (pushed_ >= layer_.top && pushed_ < layer_.top + layer_.height) {
            const quint32* r = alpha_->next();
            ++alphaNext_;
            for (int x = 0; x < layer_.width; ++x) {
                const float a = float(r[x] >> 24) / 255;
                h[size_t(margin_ + x)] = shape_.inner ? 1 - a : a;
            }
            horizontal(h, shape_.spread, shape_.blur, scratch_);
        }
        const std::vector<float>* row = &h;
        for (VerticalPass& p : passes_)
            row = &p.push(*row);
        field_ = *row;
        ++pushed_;
    }

    const quint32* hiddenBy(qint64 y) {
        if (!hide_ || y < layer_.top || y >= layer_.top + layer_.height)
            return nullptr;
        const quint32* r = nullptr;
        // The knockout copy is read up to row y; since output rows arrive one by one, r is row y
        // itself.
        while (hideNext_ <= y) {
            r = hide_->next();
            ++hideNext_;
        }
        return r;
    }

    PixelSource layer_;
    ShadowShape shape_;
    quint32 colour_;
    QRect out_;
    int reach_, margin_;
    size_t width_;
    std::unique_ptr<RowReader> alpha_, hide_;
    qint64 alphaNext_ = 0, hideNext_ = 0, pushed_ = 0;
    int rowsGiven_ = 0;
    std::vector<quint32> row_;
    std::vector<float> field_, scratch_, scratchRow_;
    std::vector<VerticalPass> passes_;
};

} // namespace

PixelSource shadowOf(const PixelSource& layer, const ShadowShape& shape, QRgb colour,
                     const QRect& canvas) {
    if (layer.isEmpty())
        return {};
    const int reach = 2 * shape.blur + shape.spread;
    // Example: a layer 100×50 at (10,20) with blur 4 and spread 2 has reach 10, so the field is
    // 120×70 at (0,10). An offset of (5,5) moves it to (5,15) before it is cut to the canvas.
    const QRect field = layer.bounds().adjusted(-reach, -reach, reach, reach);
    const QRect out =
        shape.inner ? layer.bounds() & canvas : field.translated(shape.dx, shape.dy) & canvas;
    if (out.isEmpty())
        return {};
    PixelSource s;
    s.left = out.left(), s.top = out.top(), s.width = out.width(), s.height = out.height();
    // Each call to open builds a fresh ShadowRows from captured copies, which starts reading the
    // layer from its top again.
    s.open = [layer, shape, colour, out]() -> std::unique_ptr<RowReader> {
        return std::make_unique<ShadowRows>(layer, shape, colour, out);
    };
    return s;
}

namespace {

// Opens the shadow's rows on the first request that falls inside it; requests are expected in
// ascending y.
class ShadowFill : public FillSource {
public:
    ShadowFill(PixelSource shadow, const SampleUnit& unit)
        : shadow_(std::move(shadow)), unit_(unit) {}
    void row(qint64 y, qint64 x, int n, float* out) override {
        // Pixels outside the shadow's rectangle come out as four zeros.
        std::fill_n(out, size_t(n) * 4, 0.0f);
        if (y < shadow_.top || y >= shadow_.top + shadow_.height)
            return;
        if (!rows_) {
            rows_ = shadow_.open();
            next_ = shadow_.top;
        }
        const quint32* r = nullptr;
        while (next_ <= y) {
            r = rows_->next();
            ++next_;
        }
        for (int i = 0; i < n; ++i) {
            const qint64 sx = x + i - shadow_.left;
            if (sx < 0 || sx >= shadow_.width)
                continue;
            const quint32 p = r[sx];
            const float a = float(p >> 24) / 255;
            float* o = out + 4 * i;
            // unit_ maps each 8-bit channel to a float. Multiplying by alpha gives premultiplied
            // colour.
            o[0] = unit_[qRed(p)] * a, o[1] = unit_[qGreen(p)] * a, o[2] = unit_[qBlue(p)] * a;
            o[3] = a;
        }
    }

private:
    PixelSource shadow_;
    // Held by reference, so the unit must outlive this fill.
    const SampleUnit& unit_;
    std::unique_ptr<RowReader> rows_;
    qint64 next_ = 0;
};

} // namespace

std::unique_ptr<FillSource> shadowFill(const PixelSource& shadow, const SampleUnit& unit) {
    return std::make_unique<ShadowFill>(shadow, unit);
}

} // namespace mf::render
