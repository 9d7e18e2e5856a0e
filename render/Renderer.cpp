#include "Renderer.h"

#include "AppError.h"
#include "Blend.h"
#include "ColourManagement.h"
#include "Fill.h"
#include "Shadow.h"
#include "VectorMask.h"

#include <QRect>
#include <algorithm>
#include <array>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace mf::render {

void RenderNotes::merge(const RenderNotes& other) {
    for (auto it = other.notDrawn.begin(); it != other.notDrawn.end(); ++it)
        notDrawn[it.key()] += it.value();
    for (auto it = other.approximated.begin(); it != other.approximated.end(); ++it)
        approximated[it.key()] += it.value();
}

namespace {

using model::Member;
using model::MemberKind;

using Unit = std::array<float, 256>;

// 8-bit samples as they are blended: as stored, or in linear light (32-bit documents, whose
// rows come encoded with sRGB's curve).
const Unit& unitOf(bool linear) {
    static const auto tables = [] {
        std::array<Unit, 2> t{};
        for (int i = 0; i < 256; ++i) {
            const double u = i / 255.0;
            t[0][size_t(i)] = float(u);
            t[1][size_t(i)] = float(u <= 0.04045 ? u / 12.92 : std::pow((u + 0.055) / 1.055, 2.4));
        }
        return t;
    }();
    return tables[linear ? 1 : 0];
}

// Linear light back to sRGB's curve, finely enough that no level is missed by more than a
// fraction; the other way of unitOf(true).
float encodeLinear(float v) {
    static constexpr int kSteps = 16384;
    static const auto table = [] {
        std::vector<float> t(kSteps + 1);
        for (int i = 0; i <= kSteps; ++i) {
            const double u = double(i) / kSteps;
            t[size_t(i)] = float(u <= 0.0031308 ? 12.92 * u : 1.055 * std::pow(u, 1 / 2.4) - 0.055);
        }
        return t;
    }();
    return table[size_t(std::clamp(v, 0.0f, 1.0f) * kSteps + 0.5f)];
}

// One member in the drawing: a layer with its rows, or a group with its members, bottom-most
// first. Columns are the region's.
struct Item {
    const Member* member = nullptr;
    PixelSource source; // layers; empty for one that draws nothing
    std::unique_ptr<RowReader> reader;
    qint64 nextRow = 0; // the canvas row the reader gives next
    int x0 = 0, x1 = 0; // the columns it can touch
    std::vector<Item> children;
    std::unique_ptr<VectorCoverage> vector; // its vector mask, when drawn
    std::vector<uchar> coverage;            // a row of it
    // A group's or fill's raster mask (a layer's own rows have theirs applied already).
    bool masked = false;
    PixelSource mask;
    std::unique_ptr<RowReader> maskReader;
    qint64 maskNext = 0;
    // A fill's content over the whole canvas: a solid colour, or a gradient's or pattern's.
    std::optional<QRgb> fill;
    std::unique_ptr<FillSource> generated;
    std::optional<QRect> clip;     // an artboard's rectangle on the canvas
    std::unique_ptr<Member> own;   // what an item the document has no member for stands for
    std::vector<Overlay> overlays; // interior effects, which take the fill opacity over
    bool isGroup() const { return member->isGroup(); }
    bool isFill() const { return fill || generated; }
    bool hasMask() const { return vector || masked || clip; }
    // With its interior effects drawn into its content, the fill opacity is in it already.
    float opacity(bool interiorDrawn = true) const {
        return member->opacity / 255.0f *
               (overlays.empty() || !interiorDrawn ? member->fillOpacity / 255.0f : 1);
    }
    // Interior effects that blend with what lies beneath the layer, in their own modes.
    bool interiorApart() const { return !overlays.empty() && !member->blendInteriorAsGroup; }
};

// Buffers of a region's row, taken and given back in stack order as the drawing recurses.
class Scratch {
public:
    explicit Scratch(int width) : width_(width) {}
    float* take() {
        if (used_ == buffers_.size())
            buffers_.emplace_back(size_t(width_) * 4);
        return buffers_[used_++].data();
    }
    void giveBack() { --used_; }

private:
    int width_;
    std::vector<std::vector<float>> buffers_;
    size_t used_ = 0;
};

// Whether a fill or shape without pixels has content that is drawn, noting what of it is not.
bool noteFill(const Member& m, RenderNotes& notes) {
    if (m.fillColour)
        return true;
    if (const auto& g = m.gradientFill) {
        if (g->noise) {
            ++notes.notDrawn[QStringLiteral("noise gradient fills not drawn")];
            return false;
        }
        // Drawn as straight mixes between stops: the host's smooth curve is not public.
        if (g->smoothness > 0)
            ++notes.approximated[QStringLiteral("gradients drawn without their smoothness")];
        if (g->dither)
            ++notes.approximated[QStringLiteral("gradients drawn without their dither")];
        if (g->approximatedStops)
            ++notes.approximated[QStringLiteral("gradient foreground and background colours "
                                                "drawn as black and white")];
        if (g->unreadableStops)
            ++notes.approximated[QStringLiteral("gradients drawn without their stops of colour "
                                                "models other than RGB, grayscale and HSB")];
        return true;
    }
    if (const auto& p = m.patternFill) {
        if (!p->pattern) {
            ++notes.notDrawn[QStringLiteral("pattern fills whose pattern cannot be read")];
            return false;
        }
        if (p->scale != 100)
            ++notes.approximated[QStringLiteral("patterns scaled other than 100 % resampled "
                                                "bilinearly")];
        return true;
    }
    ++notes.notDrawn[QStringLiteral("fill layers not drawn (colours other than RGB, settings "
                                    "that cannot be read)")];
    return false;
}

// The member's inner shadows or glows can be drawn: a layer with pixels of its own, whose
// shape the vector mask does not change.
bool drawsInner(const Member& m, const std::vector<model::OuterEffect>& effects) {
    return !effects.empty() && !m.isGroup() && m.hasPixelData &&
           !(m.vectorMask.present && !m.vectorMask.disabled) &&
           std::all_of(effects.begin(), effects.end(), [&](const model::OuterEffect& s) {
               return s.colour.has_value() &&
                      shadowBytes(shadowShapeOf(s, 1), m.bounds.width()) <= kMaxShadowBytes;
           });
}

// The member's drop shadows or outer glows can be drawn: a layer with pixels of its own,
// outside clipping groups, whose shape the vector mask does not change.
bool drawsOuter(const Member& m, const std::vector<model::OuterEffect>& effects,
                bool clippingBase) {
    return !effects.empty() && !m.isGroup() && m.hasPixelData && !m.clipping && !clippingBase &&
           !(m.vectorMask.present && !m.vectorMask.disabled) &&
           std::all_of(effects.begin(), effects.end(), [&](const model::OuterEffect& s) {
               return s.colour.has_value() &&
                      shadowBytes(shadowShapeOf(s, 1), m.bounds.width()) <= kMaxShadowBytes;
           });
}

// Counts what the drawing of `m` leaves out or approximates; false when it draws nothing.
// `drawn`: the kinds of its effects that are drawn.
bool noteMember(const Member& m, RenderNotes& notes, quint16 drawn) {
    if (m.kind == MemberKind::Adjustment) {
        ++notes.notDrawn[QStringLiteral("adjustment layers not drawn")];
        return false;
    }
    if (!m.hasPixelData && (m.kind == MemberKind::Fill || m.kind == MemberKind::Shape) &&
        !noteFill(m, notes))
        return false;
    if (!m.isGroup() && m.hasPixelData && m.mask.present && !m.mask.disabled &&
        m.mask.density < 255)
        ++notes.approximated[QStringLiteral("layer masks drawn at full density")];
    noteEffects(m, notes, drawn);
    if (m.vectorMask.present && !m.vectorMask.disabled && m.vectorMask.feather > 0)
        ++notes.approximated[QStringLiteral("vector masks drawn without their feather")];
    if (m.mask.present && !m.mask.disabled && m.mask.feather > 0)
        ++notes.approximated[QStringLiteral("masks drawn without their feather")];
    if (m.blendIf)
        ++notes.approximated[QStringLiteral("members drawn without their blend-if ranges")];
    if (m.knockout)
        ++notes.approximated[QStringLiteral("members drawn without their knockout")];
    if (m.blendMode == model::BlendMode::Dissolve)
        ++notes.approximated[QStringLiteral("dissolve drawn with a pattern of its own")];
    if (m.blendMode == model::BlendMode::Unknown)
        ++notes.approximated[QStringLiteral("unknown blend modes drawn as normal")];
    if (isFillSensitive(m.blendMode) && m.fillOpacity < 255)
        ++notes.approximated[QStringLiteral("fill opacity of the fill-sensitive modes drawn as "
                                            "opacity")];
    return true;
}

// What the vector mask leaves of each pixel in [x0, x1) of row y, its density applied: 1
// without one.
void maskFactors(Item& item, const QRect& region, qint64 y, float* factors) {
    const int n = item.x1 - item.x0;
    std::fill_n(factors + item.x0, n, 1.0f);
    if (item.clip) {
        const QRect c = item.clip->translated(-region.left(), 0);
        const bool inside = y >= c.top() && y <= c.bottom();
        for (int x = item.x0; x < item.x1; ++x)
            factors[x] = inside && x >= c.left() && x <= c.right() ? 1.0f : 0.0f;
    }
    if (item.vector) {
        item.coverage.resize(size_t(n));
        item.vector->row(y, region.left() + item.x0, n, item.coverage.data());
        const float density = item.member->vectorMask.density / 255.0f;
        for (int x = 0; x < n; ++x)
            factors[item.x0 + x] *= 1 - density * (1 - item.coverage[size_t(x)] / 255.0f);
    }
    if (!item.masked)
        return;
    // The default colour outside the stored rectangle.
    const model::RasterMask& m = item.member->mask;
    const QRect stored = item.mask.isEmpty() ? QRect() : item.mask.bounds();
    const quint32* row = nullptr;
    if (y >= stored.top() && y <= stored.bottom()) {
        if (!item.maskReader) {
            item.maskReader = item.mask.open();
            item.maskNext = stored.top();
        }
        while (item.maskNext <= y) {
            row = item.maskReader->next();
            ++item.maskNext;
        }
    }
    const float density = m.density / 255.0f;
    for (int x = 0; x < n; ++x) {
        const qint64 cx = region.left() + item.x0 + x;
        const int value = row && cx >= stored.left() && cx <= stored.right()
                              ? int(row[cx - stored.left()] >> 24)
                              : m.defaultColour;
        factors[item.x0 + x] *= 1 - density * (1 - value / 255.0f);
    }
}

// An sRGB colour in the samples drawn: CMYK by the plain formula (no black ink), Lab
// through sRGB's colorants adapted to D50.
QRgb inSamples(const Scene& scene, model::Samples samples, QRgb c) {
    if (samples == model::Samples::Black)
        return qRgb(255, 255, 255);
    if (samples != model::Samples::Inks || scene.document->colourMode != model::ColourMode::Lab)
        return c;
    const auto linear = [](int v) {
        const double u = v / 255.0;
        return u <= 0.04045 ? u / 12.92 : std::pow((u + 0.055) / 1.055, 2.4);
    };
    const double r = linear(qRed(c)), g = linear(qGreen(c)), b = linear(qBlue(c));
    const auto f = [](double t) {
        return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116;
    };
    const double fx = f((0.4360747 * r + 0.3850649 * g + 0.1430804 * b) / 0.9642);
    const double fy = f(0.2225045 * r + 0.7168786 * g + 0.0606169 * b);
    const double fz = f((0.0139322 * r + 0.0971045 * g + 0.7141733 * b) / 0.8249);
    const auto byte = [](double v) { return int(std::lround(std::clamp(v, 0.0, 255.0))); };
    return qRgb(byte((116 * fy - 16) * 2.55), byte(500 * (fx - fy) + 128),
                byte(200 * (fy - fz) + 128));
}

const Unit& unitOf(const Scene& scene) {
    return unitOf(scene.document->depth == 32);
}

// A gradient's or pattern's content as the drawing blends it, laid out over `box`.
std::unique_ptr<FillSource> gradientIn(const Scene& scene, model::Samples samples,
                                       model::GradientFill g, const QRectF& box) {
    for (auto& stop : g.colours)
        stop.colour = inSamples(scene, samples, stop.colour);
    return gradientSource(g, box, unitOf(scene));
}
std::unique_ptr<FillSource> patternIn(const Scene& scene, model::Samples samples,
                                      model::PatternFill p, const QRectF& box) {
    if (p.pattern && samples != model::Samples::Shown) {
        auto own = std::make_shared<model::Pattern>(*p.pattern);
        for (QRgb& c : own->pixels)
            c = (inSamples(scene, samples, c) & 0xFFFFFF) | (c & 0xFF000000);
        p.pattern = std::move(own);
    }
    return patternSource(p, box, unitOf(scene));
}

// The overlay as the drawing blends it; a gradient or pattern aligned with the layer is laid
// out over the layer's bounds.
Overlay overlayOf(const Scene& scene, model::Samples samples, const model::Overlay& o,
                  const Member& m) {
    const QRectF canvas(0, 0, double(scene.document->width), double(scene.document->height));
    const QRectF bounds = QRectF(double(m.bounds.left), double(m.bounds.top),
                                 double(m.bounds.width()), double(m.bounds.height())) &
                          canvas;
    Overlay out;
    if (o.colour) {
        const Unit& unit = unitOf(scene);
        const QRgb c = inSamples(scene, samples, *o.colour);
        out.colour[0] = unit[size_t(qRed(c))], out.colour[1] = unit[size_t(qGreen(c))];
        out.colour[2] = unit[size_t(qBlue(c))];
    } else if (o.gradient) {
        out.source =
            gradientIn(scene, samples, *o.gradient, o.gradient->alignWithLayer ? bounds : canvas);
    } else if (o.pattern) {
        out.source =
            patternIn(scene, samples, *o.pattern, o.pattern->alignWithLayer ? bounds : canvas);
    }
    out.mode = o.mode == model::BlendMode::Unknown ? model::BlendMode::Normal : o.mode;
    out.opacity = o.opacity;
    return out;
}

class Builder {
public:
    // Without `open`, only what the drawing leaves out is counted: no rows are asked for.
    // Rows are asked for in the columns of `within` only, when it is not empty.
    Builder(const Scene& scene, RenderNotes& notes, bool open,
            model::Samples samples = model::Samples::Shown, QRect within = {})
        : scene_(scene), notes_(notes), open_(open), samples_(samples), within_(within) {}

    // `members` top-most first, as the model lists them; the items bottom-most first. A
    // hidden clipping base hides the layers clipped to it.
    std::vector<Item> list(const std::vector<Member>& members) {
        std::vector<Item> items;
        bool baseHidden = false;
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
            const Member& m = *it;
            if (!m.clipping)
                baseHidden = !m.visible;
            if (!m.visible || (m.clipping && baseHidden))
                continue;
            Item item;
            item.member = &m;
            const bool base = std::next(it) != members.rend() && std::next(it)->clipping;
            bool shadows = drawsOuter(m, m.dropShadows, base);
            bool glows = drawsOuter(m, m.outerGlows, base);
            bool innerShadows = drawsInner(m, m.innerShadows);
            bool innerGlows = drawsInner(m, m.innerGlows);
            // What the document's blurs hold at once stays within one budget; the members
            // past it are drawn without theirs (and said so), the same in every build.
            qint64 cost = 0;
            for (const auto& [on, effects] :
                 {std::pair{shadows, &m.dropShadows}, std::pair{glows, &m.outerGlows},
                  std::pair{innerShadows, &m.innerShadows}, std::pair{innerGlows, &m.innerGlows}})
                for (const model::OuterEffect& e : on ? *effects : noEffects())
                    cost += shadowBytes(shadowShapeOf(e, 1), m.bounds.width());
            if (blurSpent_ + cost > kMaxShadowBytes)
                shadows = glows = innerShadows = innerGlows = false;
            else
                blurSpent_ += cost;
            quint16 drawn = shadows ? 1u << unsigned(model::Effect::DropShadow) : 0;
            if (glows)
                drawn |= 1u << unsigned(model::Effect::OuterGlow);
            // Overlays are drawn on layers' own pixels (a fill's content is made apart).
            const bool overlays =
                !m.isGroup() && drawsOverlays(m) &&
                (m.hasPixelData || (m.kind != MemberKind::Fill && m.kind != MemberKind::Shape));
            for (const model::Overlay& o : overlays ? m.overlays : noOverlays())
                drawn |= 1u << unsigned(o.kind);
            if (innerShadows)
                drawn |= 1u << unsigned(model::Effect::InnerShadow);
            if (innerGlows)
                drawn |= 1u << unsigned(model::Effect::InnerGlow);
            if (noteMember(m, notes_, drawn)) {
                item.vector = vectorMaskOf(scene_, m, notes_);
                if (m.isGroup()) {
                    item.children = list(m.children);
                    if (m.artboard)
                        asArtboard(item, *m.artboard);
                } else if (open_ && (m.hasPixelData ||
                                     (m.kind != MemberKind::Fill && m.kind != MemberKind::Shape)))
                    item.source = scene_.pixels->samples(m, samples_, within_);
                else if (open_)
                    drawAsFill(item, m);
                if (overlays)
                    for (const model::Overlay& o : m.overlays)
                        item.overlays.push_back(overlayOf(o, m));
                // The host draws inner glows, then inner shadows, over the overlays.
                for (const auto& e : innerGlows&& open_ ? m.innerGlows : noEffects())
                    item.overlays.push_back(innerOf(e, m));
                for (const auto& e : innerShadows&& open_ ? m.innerShadows : noEffects())
                    item.overlays.push_back(innerOf(e, m));
                item.masked = (m.isGroup() || item.isFill()) && m.mask.present && !m.mask.disabled;
                if (item.masked && open_)
                    item.mask = scene_.pixels->maskPixels(m);
                if ((shadows || glows) && open_) {
                    std::vector<const model::OuterEffect*> beneath;
                    for (const auto& s : shadows ? m.dropShadows : noEffects())
                        beneath.push_back(&s);
                    for (const auto& s : glows ? m.outerGlows : noEffects())
                        beneath.push_back(&s);
                    item = withShadows(std::move(item), m, beneath);
                }
            }
            items.push_back(std::move(item));
        }
        return items;
    }

    // A group drawn by itself: its own members, and its board if it is one.
    void alone(Item& item, const Member& group) {
        item.member = &group;
        item.children = list(group.children);
        if (group.artboard)
            asArtboard(item, *group.artboard);
    }

private:
    // An inner shadow or glow as an interior effect: the layer's outside choked, blurred and
    // offset (an inner glow from the centre: its shape blurred), in the effect's colour.
    Overlay innerOf(const model::OuterEffect& e, const Member& m) const {
        ShadowShape shape = shadowShapeOf(e, 1);
        shape.knockout = 0;
        shape.inner = !e.fromCentre;
        const int reach = 2 * shape.blur + shape.spread + std::abs(shape.dx);
        const QRect within = within_.isEmpty() ? QRect() : within_.adjusted(-reach, 0, reach, 0);
        const QRect canvas(0, 0, int(scene_.document->width), int(scene_.document->height));
        Overlay out;
        out.source = shadowFill(shadowOf(scene_.pixels->samples(m, samples_, within), shape,
                                         inSamples(*e.colour), canvas),
                                unitOf(scene_));
        out.mode = e.mode;
        return out;
    }

    static const std::vector<model::Overlay>& noOverlays() {
        static const std::vector<model::Overlay> none;
        return none;
    }
    static const std::vector<model::OuterEffect>& noEffects() {
        static const std::vector<model::OuterEffect> none;
        return none;
    }

    // The layer in a group of its own that passes through, over its shadows and glows
    // (`beneath`, bottom-most first).
    Item withShadows(Item layer, const Member& m,
                     const std::vector<const model::OuterEffect*>& beneath) {
        Item group;
        group.own = std::make_unique<Member>();
        group.own->kind = MemberKind::Group;
        group.own->blendMode = model::BlendMode::PassThrough;
        group.member = group.own.get();
        const QRect canvas(0, 0, int(scene_.document->width), int(scene_.document->height));
        for (const model::OuterEffect* e : beneath) {
            const model::OuterEffect& s = *e;
            const ShadowShape shape = shadowShapeOf(s, m.fillOpacity / 255.0f);
            // The shadow reads the layer's columns as far as the blur and offset reach.
            const int reach = 2 * shape.blur + shape.spread + std::abs(shape.dx);
            const QRect within =
                within_.isEmpty() ? QRect() : within_.adjusted(-reach, 0, reach, 0);
            Item shadow;
            shadow.own = std::make_unique<Member>();
            shadow.own->kind = MemberKind::Pixel;
            shadow.own->blendMode = s.mode;
            shadow.own->opacity = m.opacity; // the layer's opacity takes its effects with it
            shadow.member = shadow.own.get();
            shadow.source = shadowOf(scene_.pixels->samples(m, samples_, within), shape,
                                     inSamples(*s.colour), canvas);
            group.children.push_back(std::move(shadow));
        }
        group.children.push_back(std::move(layer));
        return group;
    }

    // The members cut to the board, over its background.
    void asArtboard(Item& item, const model::Artboard& board) {
        const model::Bounds& b = board.rect;
        const QRect canvas(0, 0, int(scene_.document->width), int(scene_.document->height));
        const QRect rect = QRect(QPoint(int(std::clamp<qint64>(b.left, 0, canvas.width())),
                                        int(std::clamp<qint64>(b.top, 0, canvas.height()))),
                                 QPoint(int(std::clamp<qint64>(b.right, 0, canvas.width())) - 1,
                                        int(std::clamp<qint64>(b.bottom, 0, canvas.height())) - 1));
        item.clip = rect;
        if (!board.background || rect.isEmpty())
            return;
        Item background;
        background.own = std::make_unique<Member>();
        background.own->kind = MemberKind::Fill;
        background.member = background.own.get();
        background.fill = inSamples(*board.background);
        background.source.left = rect.left(), background.source.top = rect.top();
        background.source.width = rect.width(), background.source.height = rect.height();
        item.children.insert(item.children.begin(), std::move(background));
    }

    // A fill is its content over the whole canvas, cut by its masks. One aligned with its
    // layer is laid out over the vector mask's bounds, the canvas without one.
    void drawAsFill(Item& item, const Member& m) {
        const QRectF canvas(0, 0, double(scene_.document->width), double(scene_.document->height));
        const auto boxOf = [&](bool aligned) {
            const QRectF paths = aligned && item.vector ? item.vector->pathBounds() : QRectF();
            return paths.isNull() ? canvas : paths;
        };
        if (m.fillColour)
            item.fill = inSamples(*m.fillColour);
        else if (m.gradientFill)
            item.generated = gradient(*m.gradientFill, boxOf(m.gradientFill->alignWithLayer));
        else if (m.patternFill)
            item.generated = pattern(*m.patternFill, boxOf(m.patternFill->alignWithLayer));
        if (!item.isFill())
            return;
        item.source.width = int(scene_.document->width);
        item.source.height = int(scene_.document->height);
    }

    Overlay overlayOf(const model::Overlay& o, const Member& m) const {
        return render::overlayOf(scene_, samples_, o, m);
    }

    std::unique_ptr<FillSource> gradient(const model::GradientFill& g, const QRectF& box) const {
        return gradientIn(scene_, samples_, g, box);
    }
    std::unique_ptr<FillSource> pattern(const model::PatternFill& p, const QRectF& box) const {
        return patternIn(scene_, samples_, p, box);
    }

    QRgb inSamples(QRgb c) const { return render::inSamples(scene_, samples_, c); }

    const Scene& scene_;
    RenderNotes& notes_;
    bool open_;
    model::Samples samples_;
    QRect within_;
    qint64 blurSpent_ = 0; // of kMaxShadowBytes, by the members listed so far
};

// Where the items' layers lie on the canvas, together.
QRect coverOf(const std::vector<Item>& items) {
    QRect r;
    for (const Item& i : items) {
        const QRect cover = i.isGroup()          ? coverOf(i.children)
                            : i.source.isEmpty() ? QRect()
                                                 : i.source.bounds();
        r |= i.clip ? cover & *i.clip : cover;
    }
    return r;
}

// Columns relative to the region, and each layer's rows opened.
void place(std::vector<Item>& items, const QRect& region) {
    for (Item& i : items) {
        if (i.isGroup()) {
            place(i.children, region);
            i.x0 = region.width(), i.x1 = 0;
            for (const Item& c : i.children)
                if (c.x1 > c.x0)
                    i.x0 = std::min(i.x0, c.x0), i.x1 = std::max(i.x1, c.x1);
            if (i.x1 <= i.x0) // nothing drawn: an empty span, like an empty layer's
                i.x0 = i.x1 = 0;
            continue;
        }
        if (i.source.isEmpty())
            continue;
        const QRect r = i.source.bounds() & region;
        i.x0 = r.left() - region.left();
        i.x1 = r.isEmpty() ? i.x0 : r.right() + 1 - region.left();
    }
}

class Drawing {
public:
    Drawing(std::vector<Item> items, QRect region, bool linear)
        : items_(std::move(items)), region_(region), unit_(unitOf(linear)),
          scratch_(region.width()), factors_(size_t(region.width())) {
        place(items_, region_);
    }
    void row(qint64 y, float* out) {
        std::fill_n(out, size_t(region_.width()) * 4, 0.0f);
        drawList(items_, y, out);
    }
    void finish() { finish(items_); }

private:
    // The item's own content at row y into buf (region columns, premultiplied, zero outside
    // its columns); false when nothing is there.
    // Without `interior`, the interior effects are left to drawInteriorApart().
    bool content(Item& item, qint64 y, float* buf, bool interior = true) {
        if (item.x1 <= item.x0)
            return false;
        std::fill(buf + 4 * item.x0, buf + 4 * item.x1, 0.0f);
        if (item.isGroup()) {
            drawList(item.children, y, buf);
            applyMask(item, y, buf);
            return true;
        }
        const PixelSource& s = item.source;
        if (y < s.top || y >= s.top + s.height)
            return false;
        if (item.generated) {
            item.generated->row(y, region_.left() + item.x0, item.x1 - item.x0, buf + 4 * item.x0);
            applyMask(item, y, buf);
            return true;
        }
        if (item.fill) {
            const QRgb c = *item.fill;
            for (int x = item.x0; x < item.x1; ++x) {
                float* d = buf + 4 * x;
                d[0] = unit_[size_t(qRed(c))], d[1] = unit_[size_t(qGreen(c))];
                d[2] = unit_[size_t(qBlue(c))], d[3] = 1;
            }
            applyMask(item, y, buf);
            return true;
        }
        const quint32* row = rowOf(item, y);
        const auto& unit = unit_;
        const auto& alphaUnit = unitOf(false);
        for (int x = item.x0; x < item.x1; ++x) {
            const quint32 p = row[x - item.x0];
            const float a = alphaUnit[p >> 24];
            float* d = buf + 4 * x;
            d[0] = unit[(p >> 16) & 0xFF] * a;
            d[1] = unit[(p >> 8) & 0xFF] * a;
            d[2] = unit[p & 0xFF] * a;
            d[3] = a;
        }
        if (interior && !item.overlays.empty())
            drawInterior(item.overlays, item.member->fillOpacity / 255.0f, buf + 4 * item.x0,
                         item.x1 - item.x0, region_.left() + item.x0, y);
        release(item);
        applyMask(item, y, buf);
        return true;
    }

    // The layer's stored row y, read on from where its reader is, seen from the region's
    // column item.x0.
    const quint32* rowOf(Item& item, qint64 y) {
        const PixelSource& s = item.source;
        if (!item.reader) {
            item.reader = s.open();
            item.nextRow = s.top;
        }
        const quint32* row = nullptr;
        while (item.nextRow <= y) {
            row = item.reader->next();
            ++item.nextRow;
        }
        return row + (region_.left() + item.x0 - s.left);
    }

    // A layer in normal mode without masks composited straight from its stored row: the
    // same sums as content() and compositeRow() make, without the row of floats between
    // them, and nothing done where it is transparent.
    static bool plain(const Item& item) {
        const model::BlendMode mode = item.member->blendMode;
        return !item.isGroup() && !item.isFill() && !item.hasMask() && item.overlays.empty() &&
               (mode == model::BlendMode::Normal || mode == model::BlendMode::Unknown);
    }
    void drawPlain(Item& item, qint64 y, float* dst) {
        const PixelSource& s = item.source;
        if (item.x1 <= item.x0 || y < s.top || y >= s.top + s.height)
            return;
        const quint32* row = rowOf(item, y);
        const auto& unit = unit_;
        const auto& alphaUnit = unitOf(false);
        const float opacity = item.opacity();
        for (int x = item.x0; x < item.x1; ++x) {
            const quint32 p = row[x - item.x0];
            if (!(p >> 24))
                continue;
            const float a = alphaUnit[p >> 24];
            const float src[4] = {unit[(p >> 16) & 0xFF] * a, unit[(p >> 8) & 0xFF] * a,
                                  unit[p & 0xFF] * a, a};
            float* d = dst + 4 * x;
            const float keep = 1 - a * opacity;
            for (int c = 0; c < 4; ++c)
                d[c] = src[c] * opacity + d[c] * keep;
        }
        release(item);
    }

    void applyMask(Item& item, qint64 y, float* buf) {
        if (!item.hasMask())
            return;
        maskFactors(item, region_, y, factors_.data());
        for (int x = item.x0; x < item.x1; ++x)
            for (int c = 0; c < 4; ++c)
                buf[4 * x + c] *= factors_[size_t(x)];
    }

    // A layer's reader goes once its last row is read: only the layers that lie on the
    // current row hold rows.
    static void release(Item& item) {
        if (item.nextRow == item.source.top + item.source.height && item.reader) {
            item.reader->finish();
            item.reader.reset();
        }
    }

    void drawPassThrough(Item& group, qint64 y, float* dst) {
        const float opacity = group.opacity();
        if (opacity >= 1 && !group.hasMask()) {
            drawList(group.children, y, dst);
            return;
        }
        // The group's opacity and mask interpolate between the backdrop before it and after.
        float* before = scratch_.take();
        std::copy(dst + 4 * group.x0, dst + 4 * group.x1, before + 4 * group.x0);
        drawList(group.children, y, dst);
        maskFactors(group, region_, y, factors_.data());
        for (int x = group.x0; x < group.x1; ++x) {
            const float k = opacity * factors_[size_t(x)];
            for (int c = 4 * x; c < 4 * x + 4; ++c)
                dst[c] = before[c] + (dst[c] - before[c]) * k;
        }
        scratch_.giveBack();
    }

    // The base and the layers clipped to it (items[from, to)), onto dst.
    void drawClipped(std::vector<Item>& items, size_t from, size_t to, qint64 y, float* dst) {
        Item& base = items[from];
        float* buf = scratch_.take();
        float* clip = scratch_.take();
        if (content(base, y, buf)) {
            const int n = base.x1 - base.x0;
            const qint64 at = region_.left() + base.x0;
            const bool asGroup = base.member->blendClippedAsGroup;
            for (size_t k = from + 1; asGroup && k < to; ++k)
                if (clipInto(items[k], base, y, clip))
                    compositeRowAtop(items[k].member->blendMode, clip + 4 * base.x0,
                                     items[k].opacity(), buf + 4 * base.x0, n, at, y);
            compositeRow(base.member->blendMode, buf + 4 * base.x0, nullptr, base.opacity(),
                         dst + 4 * base.x0, n, at, y);
            if (!asGroup) {
                // Each clipped layer blends with the real backdrop, inside the base's shape.
                std::vector<float> shape(static_cast<size_t>(n));
                for (int x = 0; x < n; ++x)
                    shape[size_t(x)] = buf[4 * (base.x0 + x) + 3];
                for (size_t k = from + 1; k < to; ++k)
                    if (clipInto(items[k], base, y, clip))
                        compositeRow(items[k].member->blendMode, clip + 4 * base.x0, shape.data(),
                                     items[k].opacity(), dst + 4 * base.x0, n, at, y);
            }
        }
        for (size_t k = from + 1; k < to; ++k)
            skipTo(items[k], y);
        scratch_.giveBack();
        scratch_.giveBack();
    }

    // A clipped layer's content, read over the base's columns only; false when it has none.
    bool clipInto(Item& clipped, const Item& base, qint64 y, float* buf) {
        std::fill(buf + 4 * base.x0, buf + 4 * base.x1, 0.0f);
        return content(clipped, y, buf);
    }

    void drawList(std::vector<Item>& items, qint64 y, float* dst) {
        for (size_t i = 0; i < items.size(); ++i) {
            size_t end = i + 1;
            while (end < items.size() && items[end].member->clipping)
                ++end;
            Item& item = items[i];
            if (end > i + 1) {
                drawClipped(items, i, end, y, dst);
            } else if (item.isGroup() && item.member->blendMode == model::BlendMode::PassThrough) {
                drawPassThrough(item, y, dst);
            } else if (plain(item)) {
                drawPlain(item, y, dst);
            } else {
                float* buf = scratch_.take();
                const bool apart = item.interiorApart();
                if (content(item, y, buf, !apart)) {
                    if (apart)
                        drawInteriorApart(item, buf, y, dst);
                    else
                        compositeRow(item.member->blendMode, buf + 4 * item.x0, nullptr,
                                     item.opacity(), dst + 4 * item.x0, item.x1 - item.x0,
                                     region_.left() + item.x0, y);
                }
                scratch_.giveBack();
            }
            i = end - 1;
        }
    }

    // The layer at row y (its premultiplied `content`) with interior effects that blend in
    // their own modes: inside its shape the content at its fill, then each effect, composite
    // as if the shape were solid; the shape and the layer's opacity then take that result
    // in, once, so that soft edges are not covered twice.
    void drawInteriorApart(const Item& item, float* content, qint64 y, float* dst) {
        const int x0 = item.x0, n = item.x1 - item.x0;
        const qint64 at = region_.left() + x0;
        float* before = scratch_.take();
        float* source = scratch_.take();
        std::copy(dst + 4 * x0, dst + 4 * item.x1, before + 4 * x0);
        for (int x = x0; x < item.x1; ++x) {
            float* p = content + 4 * x;
            factors_[size_t(x)] = p[3];
            if (p[3] > 0) {
                for (int c = 0; c < 3; ++c)
                    p[c] /= p[3];
                p[3] = 1;
            }
        }
        compositeRow(item.member->blendMode, content + 4 * x0, nullptr,
                     item.member->fillOpacity / 255.0f, dst + 4 * x0, n, at, y);
        for (const Overlay& o : item.overlays) {
            o.row(y, at, n, source + 4 * x0);
            for (int x = x0; x < item.x1; ++x)
                if (factors_[size_t(x)] <= 0)
                    std::fill_n(source + 4 * x, 4, 0.0f);
            compositeRow(o.mode, source + 4 * x0, nullptr, o.opacity, dst + 4 * x0, n, at, y);
        }
        const float opacity = item.member->opacity / 255.0f;
        for (int x = x0; x < item.x1; ++x) {
            const float k = factors_[size_t(x)] * opacity;
            for (int c = 4 * x; c < 4 * x + 4; ++c)
                dst[c] = before[c] + (dst[c] - before[c]) * k;
        }
        scratch_.giveBack();
        scratch_.giveBack();
    }

    // Keeps a layer's reader in step when its content was not needed at row y.
    void skipTo(Item& item, qint64 y) {
        if (item.isGroup()) {
            for (Item& c : item.children)
                skipTo(c, y);
            return;
        }
        const PixelSource& s = item.source;
        if (item.isFill() || s.isEmpty() || y < s.top || y >= s.top + s.height || item.nextRow > y)
            return;
        if (!item.reader) {
            item.reader = s.open();
            item.nextRow = s.top;
        }
        while (item.nextRow <= y) {
            item.reader->next();
            ++item.nextRow;
        }
        release(item);
    }

    void finish(std::vector<Item>& items) {
        for (Item& i : items) {
            finish(i.children);
            if (i.reader)
                i.reader->finish();
            if (i.maskReader)
                i.maskReader->finish();
        }
    }

    std::vector<Item> items_;
    QRect region_;
    const Unit& unit_; // what a colour sample is worth in the blending
    Scratch scratch_;
    std::vector<float> factors_; // what a mask leaves of each pixel of the row
};

// Rounds a row of premultiplied floats once, to straight ARGB32, with sRGB's curve when the
// row was blended in linear light.
void toArgb32(const float* row, int n, quint32* out, bool linear) {
    for (int x = 0; x < n; ++x) {
        const float* p = row + 4 * x;
        const float a = std::clamp(p[3], 0.0f, 1.0f);
        const int alpha = int(a * 255 + 0.5f);
        if (alpha == 0) {
            out[x] = 0;
            continue;
        }
        const auto channel = [&](float c) {
            const float v = std::clamp(c / a, 0.0f, 1.0f);
            return quint32((linear ? encodeLinear(v) : v) * 255 + 0.5f);
        };
        out[x] = quint32(alpha) << 24 | channel(p[0]) << 16 | channel(p[1]) << 8 | channel(p[2]);
    }
}

std::vector<Item> buildItems(const Scene& scene, const Member* group, RenderNotes& notes,
                             bool open = true, model::Samples samples = model::Samples::Shown,
                             QRect within = {});

// The region cut into strips of columns, one drawing each with readers of its own, drawn on
// as many threads a band of rows at a time: layers are decoded once a strip, which costs
// far less than compositing.
class RenderedRows : public RowReader {
public:
    RenderedRows(const Scene& scene, const Member* group, QRect region)
        : keep_(scene.pixels), region_(region), toSrgb_(scene.toSrgb),
          inksToSrgb_(scene.inksToSrgb), linear_(scene.document->depth == 32), y_(region.top()) {
        const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
        const int strips = std::clamp(region.width() / kMinStripWidth, 1, std::min(cores, 16));
        // Documents with inks blend them as stored; CMYK's black is a drawing of its own.
        const model::Samples samples = inksToSrgb_ ? model::Samples::Inks : model::Samples::Shown;
        const bool black = inksToSrgb_ && scene.document->colourMode == model::ColourMode::Cmyk;
        for (int k = 0; k < strips; ++k) {
            const int left = region.left() + int(qint64(region.width()) * k / strips);
            const int right = region.left() + int(qint64(region.width()) * (k + 1) / strips);
            RenderNotes ignored;
            const QRect strip(left, region.top(), right - left, region.height());
            auto s = std::make_unique<Strip>(
                buildItems(scene, group, ignored, true, samples, strip), strip, linear_);
            if (black)
                s->black.emplace(
                    buildItems(scene, group, ignored, true, model::Samples::Black, strip), strip,
                    false);
            strips_.push_back(std::move(s));
        }
        band_.resize(size_t(region.width()) * kBandRows);
        spare_.resize(band_.size());
        if (black)
            blackBand_.resize(band_.size());
        if (inksToSrgb_)
            planes_.resize(size_t(region.width()) * 4);
    }

    const quint32* next() override {
        if (bandRow_ == bandRows_)
            nextBand();
        return band_.data() + size_t(bandRow_++) * size_t(region_.width());
    }
    void finish() override {
        if (ahead_.valid())
            ahead_.wait();
        for (auto& s : strips_) {
            s->drawing.finish();
            if (s->black)
                s->black->finish();
        }
    }

private:
    static constexpr int kBandRows = 32;
    static constexpr int kMinStripWidth = 256;

    struct Strip {
        Strip(std::vector<Item> items, QRect r, bool linear)
            : drawing(std::move(items), r, linear), region(r), row(size_t(r.width()) * 4) {}
        Drawing drawing;
        std::optional<Drawing> black; // CMYK's black ink, drawn apart
        QRect region;
        std::vector<float> row;
        std::exception_ptr failure;
    };

    void drawStrip(Strip& s, qint64 top, int rows, std::vector<quint32>& band) {
        try {
            const size_t column = size_t(s.region.left() - region_.left());
            for (int r = 0; r < rows; ++r) {
                const size_t at = size_t(r) * size_t(region_.width()) + column;
                s.drawing.row(top + r, s.row.data());
                toArgb32(s.row.data(), s.region.width(), band.data() + at, linear_);
                if (s.black) {
                    s.black->row(top + r, s.row.data());
                    toArgb32(s.row.data(), s.region.width(), blackBand_.data() + at, false);
                }
            }
        } catch (...) {
            s.failure = std::current_exception();
        }
    }

    // Rows top .. top + kBandRows into band, every strip at once; how many there were.
    int drawBand(qint64 top, std::vector<quint32>& band) {
        const int rows = int(std::min<qint64>(kBandRows, region_.top() + region_.height() - top));
        {
            std::vector<std::jthread> helpers;
            for (size_t k = 1; k < strips_.size(); ++k)
                helpers.emplace_back([&, k] { drawStrip(*strips_[k], top, rows, band); });
            drawStrip(*strips_[0], top, rows, band);
        }
        for (auto& s : strips_)
            if (s->failure)
                std::rethrow_exception(std::exchange(s->failure, nullptr));
        if (toSrgb_)
            toSrgb_->convert(band.data(), qint64(rows) * region_.width());
        if (inksToSrgb_)
            for (int r = 0; r < rows; ++r)
                inksOfRow(band.data() + size_t(r) * size_t(region_.width()),
                          blackBand_.empty()
                              ? nullptr
                              : blackBand_.data() + size_t(r) * size_t(region_.width()));
        return rows;
    }

    // A row of blended inks (and black) to sRGB, in place.
    void inksOfRow(quint32* row, const quint32* black) {
        const size_t n = size_t(region_.width());
        std::array<const uchar*, 4> planes{};
        for (size_t c = 0; c < 4; ++c)
            planes[c] = planes_.data() + c * n;
        uchar* p = planes_.data();
        for (size_t x = 0; x < n; ++x) {
            p[x] = uchar(qRed(row[x]));
            p[n + x] = uchar(qGreen(row[x]));
            p[2 * n + x] = uchar(qBlue(row[x]));
            p[3 * n + x] = black ? uchar(qRed(black[x])) : 255;
        }
        inksToSrgb_(planes, qint64(n), row);
    }

    // The band drawn ahead becomes the current one, and the one after it is begun, so that
    // drawing goes on while the writer encodes.
    void nextBand() {
        if (!ahead_.valid())
            ahead_ =
                std::async(std::launch::async, [this, top = y_] { return drawBand(top, spare_); });
        bandRows_ = ahead_.get();
        std::swap(band_, spare_);
        y_ += bandRows_;
        bandRow_ = 0;
        if (y_ < region_.top() + region_.height())
            ahead_ =
                std::async(std::launch::async, [this, top = y_] { return drawBand(top, spare_); });
    }

    std::shared_ptr<const model::MemberPixels> keep_; // the document the rows are read from
    QRect region_;
    std::shared_ptr<const SrgbConverter> toSrgb_;
    decltype(Scene::inksToSrgb) inksToSrgb_;
    bool linear_; // blended in linear light, as 32-bit documents are
    std::vector<std::unique_ptr<Strip>> strips_;
    std::vector<quint32> blackBand_; // CMYK's black of the band being drawn
    std::vector<uchar> planes_;      // a row's inks, plane after plane
    std::vector<quint32> band_;      // rows of straight ARGB32, whole width
    std::vector<quint32> spare_;     // the band being drawn ahead
    qint64 y_;                       // the first row of the band after the current one
    int bandRows_ = 0, bandRow_ = 0;
    std::future<int> ahead_; // last: waited for before what it uses goes
};

} // namespace

namespace {

std::vector<Item> buildItems(const Scene& scene, const Member* group, RenderNotes& notes, bool open,
                             model::Samples samples, QRect within) {
    Builder builder(scene, notes, open, samples, within);
    if (!group)
        return builder.list(scene.document->members);
    // The group alone: its own mode and opacity over transparency.
    std::vector<Item> items(1);
    builder.alone(items[0], *group);
    return items;
}

} // namespace

std::unique_ptr<VectorCoverage> vectorMaskOf(const Scene& scene, const Member& m,
                                             RenderNotes& notes) {
    // A shape's stored pixels are its path drawn already.
    if (!m.vectorMask.present || m.vectorMask.disabled ||
        (m.kind == MemberKind::Shape && m.hasPixelData))
        return {};
    try {
        return std::make_unique<VectorCoverage>(scene.pixels->vectorMaskRecords(m),
                                                scene.document->width, scene.document->height,
                                                m.vectorMask.invert);
    } catch (const AppError&) {
        ++notes.notDrawn[QStringLiteral("vector masks that cannot be read")];
        return {};
    }
}

std::vector<Overlay> overlaysOf(const Scene& scene, const Member& m) {
    std::vector<Overlay> out;
    if (drawsOverlays(m))
        for (const model::Overlay& o : m.overlays)
            out.push_back(overlayOf(scene, model::Samples::Shown, o, m));
    return out;
}

bool drawsOverlays(const Member& m) {
    return !m.overlays.empty() &&
           std::all_of(m.overlays.begin(), m.overlays.end(), [](const model::Overlay& o) {
               return o.colour || (o.gradient && !o.gradient->noise) ||
                      (o.pattern && o.pattern->pattern);
           });
}

qint64 shadowBytes(const ShadowShape& shape, qint64 width) {
    const qint64 rows = 2 * shape.spread + 1 + 2 * (2 * shape.blur + 1);
    return rows * (width + 2 * (2 * shape.blur + shape.spread)) * qint64(sizeof(double));
}

ShadowShape shadowShapeOf(const model::OuterEffect& s, float fill) {
    ShadowShape shape;
    const double spread = std::round(s.spread * s.size / 100);
    shape.spread = int(spread);
    // Two passes of a box as wide as the blurred part of the size.
    shape.blur = int((s.size - spread) / 2);
    const double angle = s.angle * M_PI / 180;
    // Halves round away from zero, as the host's offsets do, whatever the last bit of cos 120°.
    const auto whole = [](double v) { return int(std::lround(std::round(v * 1e6) / 1e6)); };
    shape.dx = -whole(s.distance * std::cos(angle));
    shape.dy = whole(s.distance * std::sin(angle));
    shape.opacity = s.opacity;
    shape.knockout = s.knockout ? 1 - fill : 0;
    shape.gain = float(100 / s.range);
    return shape;
}

void noteEffects(const Member& m, RenderNotes& notes, quint16 drawn) {
    if (!m.hasEffects)
        return;
    if (!m.enabledEffects) {
        ++notes.notDrawn[QStringLiteral("members drawn without their effects")];
        return;
    }
    const auto approximations = [&](const std::vector<model::OuterEffect>& effects,
                                    model::Effect kind) {
        if (!(drawn & (1u << unsigned(kind))))
            return;
        for (const model::OuterEffect& e : effects) {
            const QString name = model::effectName(kind) + u's';
            if (!e.plainContour)
                ++notes.approximated[name + QStringLiteral(" drawn without their contour")];
            if (e.noise > 0)
                ++notes.approximated[name + QStringLiteral(" drawn without their noise")];
            if (!e.exact)
                ++notes.approximated[name + QStringLiteral(" drawn soft, not precise")];
        }
    };
    for (const model::Overlay& o : drawn ? m.overlays : std::vector<model::Overlay>())
        if (o.gradient && o.gradient->smoothness > 0 && (drawn & (1u << unsigned(o.kind))))
            ++notes
                  .approximated[QStringLiteral("gradient overlays drawn without their smoothness")];
    approximations(m.dropShadows, model::Effect::DropShadow);
    approximations(m.outerGlows, model::Effect::OuterGlow);
    approximations(m.innerShadows, model::Effect::InnerShadow);
    approximations(m.innerGlows, model::Effect::InnerGlow);
    if (drawn & (1u << unsigned(model::Effect::InnerGlow)))
        for (const model::OuterEffect& e : m.innerGlows)
            if (e.fromCentre)
                ++notes.approximated[QStringLiteral("inner glows from the centre drawn as the "
                                                    "shape blurred")];
    if (m.blendMode == model::BlendMode::Unknown && drawn)
        ++notes.approximated[QStringLiteral("effects of unknown blend modes drawn as normal")];
    for (int k = 0; k < model::kEffectKinds; ++k)
        if (*m.enabledEffects & ~drawn & (1u << k))
            ++notes.notDrawn[QStringLiteral("members drawn without their %1")
                                 .arg(model::effectName(model::Effect(k)))];
}

PixelSource renderMerged(const Scene& scene, const model::Member* group, RenderNotes& notes) {
    const model::Document& doc = *scene.document;
    const QRect canvas(0, 0, int(doc.width), int(doc.height));
    // This build counts (and for a group finds the region); each reading builds afresh.
    const std::vector<Item> plan = buildItems(scene, group, notes, group != nullptr);
    const QRect region = group ? coverOf(plan) & canvas : canvas;
    if (!scene.inksToSrgb &&
        (doc.colourMode == model::ColourMode::Cmyk || doc.colourMode == model::ColourMode::Lab))
        ++notes.approximated[QStringLiteral("documents blended in sRGB, not in their own colour "
                                            "mode")];
    if (doc.depth > 8) // 32-bit ones in linear light, as the host blends them
        ++notes.approximated[QStringLiteral("documents blended from 8-bit samples")];
    PixelSource out;
    if (region.isEmpty())
        return out;
    out.width = region.width();
    out.height = region.height();
    out.left = region.left();
    out.top = region.top();
    out.open = [scene, group, region]() -> std::unique_ptr<RowReader> {
        return std::make_unique<RenderedRows>(scene, group, region);
    };
    return out;
}

} // namespace mf::render
