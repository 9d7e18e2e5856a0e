#include "LayerRender.h"

#include "VectorMask.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace mf::render {
namespace {

using model::Member;

// The list that holds `member`, searched through the groups.
const std::vector<Member>* siblingsOf(const std::vector<Member>& list, const Member& member) {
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
              std::unique_ptr<VectorCoverage> vector, float density)
        : layer_(layer), base_(base), rows_(layer.open()), row_(size_t(layer.width)),
          clipped_(clipped), opacity_(opacity), vector_(std::move(vector)), density_(density),
          coverage_(vector_ ? size_t(layer.width) : 0), y_(layer.top) {
        if (!base_.isEmpty())
            baseRows_ = base_.open();
    }
    const quint32* next() override {
        const quint32* from = rows_->next();
        if (vector_)
            vector_->row(y_, layer_.left, layer_.width, coverage_.data());
        const quint32* base = baseRow(y_++);
        for (int x = 0; x < layer_.width; ++x) {
            float a = float(from[x] >> 24) * opacity_;
            if (vector_)
                a *= 1 - density_ * (1 - coverage_[size_t(x)] / 255.0f);
            if (clipped_) { // outside its base a clipped layer shows nothing
                const int bx = layer_.left + x - base_.left;
                a *= base && bx >= 0 && bx < base_.width ? float(base[bx] >> 24) / 255 : 0.0f;
            }
            const quint32 alpha = quint32(std::clamp(a, 0.0f, 255.0f) + 0.5f);
            row_[size_t(x)] = alpha ? (from[x] & 0xFFFFFF) | alpha << 24 : 0;
        }
        return row_.data();
    }
    void finish() override {
        rows_->finish();
        if (baseRows_) {
            while (baseY_ < base_.top + base_.height)
                baseRow(baseY_);
            baseRows_->finish();
        }
    }

private:
    // The base's row at canvas row y, null outside it; rows are read in order.
    const quint32* baseRow(qint64 y) {
        if (!baseRows_ || y < base_.top || y >= base_.top + base_.height)
            return nullptr;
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
    for (++it; it != list->end(); ++it)
        if (!it->clipping)
            return &*it;
    return nullptr;
}

PixelSource renderLayer(const Scene& scene, const Member& member, const PixelSource& layer,
                        RenderNotes& notes) {
    if (layer.isEmpty())
        return layer;
    noteEffects(member, notes);
    const bool masked = vectorMaskOf(scene, member, notes) != nullptr;
    if (masked && member.vectorMask.feather > 0)
        ++notes.approximated[QStringLiteral("vector masks drawn without their feather")];
    PixelSource base;
    bool clipped = false;
    if (const Member* b = clippingBase(*scene.document, member)) {
        clipped = true;
        RenderNotes ignored;
        base = b->isGroup() ? renderMerged(scene, b, ignored) : scene.pixels->pixels(*b);
    }
    const float opacity = member.opacity / 255.0f * (member.fillOpacity / 255.0f);
    if (!clipped && opacity >= 1 && !masked)
        return layer;
    PixelSource out = layer;
    const model::Member* m = &member;
    out.open = [scene, m, layer, base, opacity, clipped]() -> std::unique_ptr<RowReader> {
        RenderNotes ignored;
        return std::make_unique<LayerRows>(layer, base, clipped, opacity,
                                           vectorMaskOf(scene, *m, ignored),
                                           m->vectorMask.density / 255.0f);
    };
    return out;
}

} // namespace mf::render
