/*
 * Makes a layer's rows look as the layer does when drawn by itself. renderLayer returns the rows
 * untouched when nothing changes them; otherwise it returns a source whose open() builds a
 * LayerRows. LayerRows reads the layer a row at a time and draws its interior overlays. It then
 * scales each alpha by the opacity, by the vector mask's coverage and, for a clipped layer, by the
 * alpha of the clipping base at the same canvas pixel, reading the base's rows in step with its
 * own. clippingBase finds that base among the member's siblings.
 */
#include "LayerRender.h"

#include "Blend.h"
#include "Renderer.h"
#include "VectorMask.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace mf::render {
namespace {

using model::Member;

// The list that holds `member`, searched through the groups.
const std::vector<Member>* siblingsOf(const std::vector<Member>& list, const Member& member) {
    // The search is depth-first and compares addresses, so `member` must be the document's own
    // element, not a copy.
    for (const Member& m : list) {
        if (&m == &member)
            return &list;
        if (const auto* found = siblingsOf(m.children, member))
            return found;
    }
    return nullptr;
}

class LayerRows : public RowReader {
public:
    LayerRows(const PixelSource& layer, const PixelSource& base, bool clipped, float opacity,
              std::unique_ptr<VectorCoverage> vector, float density, std::vector<Overlay> overlays,
              float fill)
        : layer_(layer), base_(base), rows_(layer.open()), row_(size_t(layer.width)),
          overlays_(std::move(overlays)), fill_(fill),
          pixels_(overlays_.empty() ? 0 : size_t(layer.width) * 4), clipped_(clipped),
          opacity_(opacity), vector_(std::move(vector)), density_(density),
          coverage_(vector_ ? size_t(layer.width) : 0), y_(layer.top) {
        if (!base_.isEmpty())
            baseRows_ = base_.open();
    }
    const quint32* next() override {
        const quint32* from = rows_->next();
        // Overlays are drawn before the alpha changes, so they take the layer's own shape. `from`
        // then points into row_; the loop below reads from[x] before it writes row_[x], so the
        // in-place rewrite holds.
        if (!overlays_.empty())
            from = withInterior(from, y_);
        if (vector_)
            vector_->row(y_, layer_.left, layer_.width, coverage_.data());
        // y_ advances once per call, keeping the canvas row in step with rows_.
        const quint32* base = baseRow(y_++);
        for (int x = 0; x < layer_.width; ++x) {
            float a = float(from[x] >> 24) * opacity_;
            if (vector_)
                a *= 1 - density_ * (1 - coverage_[size_t(x)] / 255.0f);
            if (clipped_) { // outside its base a clipped layer shows nothing
                const int bx = layer_.left + x - base_.left;
                // Columns outside the base's width, and rows outside it (a null row), leave
                // nothing of the clipped layer.
                a *= base && bx >= 0 && bx < base_.width ? float(base[bx] >> 24) / 255 : 0.0f;
            }
            const quint32 alpha = quint32(std::clamp(a, 0.0f, 255.0f) + 0.5f);
            // A pixel whose alpha rounds to 0 becomes 0 as a whole, its colour dropped.
            row_[size_t(x)] = alpha ? (from[x] & 0xFFFFFF) | alpha << 24 : 0;
        }
        return row_.data();
    }
    void finish() override {
        rows_->finish();
        if (baseRows_) {
            // The base's remaining rows are read before its reader is finished.
            while (baseY_ < base_.top + base_.height)
                baseRow(baseY_);
            baseRows_->finish();
        }
    }

private:
    // The row with the interior effects drawn into it, as the layer shows by itself.
    const quint32* withInterior(const quint32* from, qint64 y) {
        const int n = layer_.width;
        for (int x = 0; x < n; ++x) {
            // Straight 8-bit samples become premultiplied floats in 0..1, scaled by 1/255 only,
            // with no SampleUnit.
            const float a = float(from[x] >> 24) / 255;
            float* p = pixels_.data() + 4 * x;
            p[0] = float(qRed(from[x])) / 255 * a, p[1] = float(qGreen(from[x])) / 255 * a;
            p[2] = float(qBlue(from[x])) / 255 * a, p[3] = a;
        }
        drawInterior(overlays_, fill_, pixels_.data(), n, layer_.left, y);
        for (int x = 0; x < n; ++x) {
            const float* p = pixels_.data() + 4 * x;
            const float a = std::clamp(p[3], 0.0f, 1.0f);
            const auto channel = [a](float c) {
                // Dividing by alpha returns to straight colour; a pixel with zero alpha becomes
                // black.
                return a > 0 ? int(std::clamp(c / a, 0.0f, 1.0f) * 255 + 0.5f) : 0;
            };
            row_[size_t(x)] =
                qRgba(channel(p[0]), channel(p[1]), channel(p[2]), int(a * 255 + 0.5f));
        }
        return row_.data();
    }

    // The base's row at canvas row y, null outside it; rows are read in order.
    const quint32* baseRow(qint64 y) {
        if (!baseRows_ || y < base_.top || y >= base_.top + base_.height)
            return nullptr;
        // The first call moves the sentinel to the base's top. Rows are only read forward, so a
        // row earlier than the last one read gives that last row again.
        if (baseY_ < base_.top)
            baseY_ = base_.top;
        while (baseY_ <= y) {
            baseLine_ = baseRows_->next();
            ++baseY_;
        }
        return baseLine_;
    }

    PixelSource layer_, base_;
    std::unique_ptr<RowReader> rows_, baseRows_;
    std::vector<quint32> row_;
    std::vector<Overlay> overlays_;
    float fill_;
    std::vector<float> pixels_; // a row premultiplied, for the interior effects
    bool clipped_;
    float opacity_;
    std::unique_ptr<VectorCoverage> vector_;
    float density_;
    std::vector<uchar> coverage_;
    qint64 y_;
    qint64 baseY_ = std::numeric_limits<qint64>::min();
    const quint32* baseLine_ = nullptr;
};

} // namespace

const Member* clippingBase(const model::Document& document, const Member& member) {
    if (!member.clipping)
        return nullptr;
    const std::vector<Member>* list = siblingsOf(document.members, member);
    if (!list)
        return nullptr;
    // Top-most first: the base is the first member below that is not clipped.
    auto it =
        std::find_if(list->begin(), list->end(), [&](const Member& m) { return &m == &member; });
    // Members are listed top-most first, so the members below come later. A run of clipped members
    // shares the first unclipped member below it, and a clipped member with nothing unclipped
    // below it has no base.
    for (++it; it != list->end(); ++it)
        if (!it->clipping)
            return &*it;
    return nullptr;
}

PixelSource renderLayer(const Scene& scene, const Member& member, const PixelSource& layer,
                        RenderNotes& notes) {
    if (layer.isEmpty())
        return layer;
    quint16 drawn = 0;
    // A bit is set for each overlay kind, and only when every overlay can be drawn.
    if (drawsOverlays(member))
        for (const model::Overlay& o : member.overlays)
            drawn |= 1u << unsigned(o.kind);
    noteEffects(member, notes, drawn);
    const bool masked = vectorMaskOf(scene, member, notes) != nullptr;
    if (masked && member.vectorMask.feather > 0)
        ++notes.approximated[QStringLiteral("vector masks drawn without their feather")];
    PixelSource base;
    bool clipped = false;
    if (const Member* b = clippingBase(*scene.document, member)) {
        clipped = true;
        RenderNotes ignored;
        // The base's notes go into a local that is dropped, so they are not added to `notes`.
        base = b->isGroup() ? renderMerged(scene, b, ignored) : scene.pixels->pixels(*b);
    }
    const std::vector<Overlay> overlays = overlaysOf(scene, member);
    // Interior effects take the fill opacity over.
    const float fill = member.fillOpacity / 255.0f;
    // With overlays, the fill opacity is handed to drawInterior; without them it multiplies into
    // the opacity. For example, opacity 255 and fill 128 with no overlays give about 0.502.
    const float opacity = member.opacity / 255.0f * (overlays.empty() ? fill : 1);
    if (!clipped && opacity >= 1 && !masked && overlays.empty())
        return layer;
    PixelSource out = layer;
    // The member is captured by address, so it must outlive the returned source.
    const model::Member* m = &member;
    // Copies are captured, so each opening builds its own reader. The vector mask is rebuilt each
    // time, and its notes are dropped because they were counted above.
    out.open = [scene, m, layer, base, opacity, clipped, overlays,
                fill]() -> std::unique_ptr<RowReader> {
        RenderNotes ignored;
        return std::make_unique<LayerRows>(layer, base, clipped, opacity,
                                           vectorMaskOf(scene, *m, ignored),
                                           m->vectorMask.density / 255.0f, overlays, fill);
    };
    return out;
}

} // namespace mf::render
