#pragma once

// Draws a document, or one group of it, as the document shows it: members composited bottom
// to top with their blend modes, opacity and fill opacity, clipping groups, pass-through and
// isolated groups, hidden members left out. Rows are made one at a time, so memory stays at
// a few rows of the picture and of each layer whatever the canvas.

#include "Document.h"
#include "PixelRows.h"

#include <QMap>
#include <QString>
#include <memory>
#include <vector>

namespace mf::render {

// What a render leaves out or only approximates, counted by what it is ("layers drawn without
// their effects": 3), so that nothing goes unsaid.
struct RenderNotes {
    QMap<QString, int> notDrawn;
    QMap<QString, int> approximated;
    bool isEmpty() const { return notDrawn.isEmpty() && approximated.isEmpty(); }
    void merge(const RenderNotes& other);
};

using Scene = model::DocumentView;

// Counts the member's effects, each enabled kind apart, as not drawn unless `drawn` (one bit
// a kind by model::Effect) says it is.
void noteEffects(const model::Member& member, RenderNotes& notes, quint16 drawn);
// The member's overlays are all drawn: RGB colours, gradients that are not noise, patterns
// that could be read.
bool drawsOverlays(const model::Member& member);
struct Overlay;
// The member's overlays as a layer drawn by itself blends them; none unless all are drawn.
std::vector<Overlay> overlaysOf(const Scene& scene, const model::Member& member);

struct ShadowShape;
// A drop shadow's geometry on the canvas (its spread, blur and offset in pixels) and how much
// a layer of that fill opacity hides it.
ShadowShape shadowShapeOf(const model::OuterEffect& shadow, float fill);
// What drawing such a shadow of a layer `width` pixels wide holds in memory, at most.
qint64 shadowBytes(const ShadowShape& shape, qint64 width);
// Shadows and glows that would hold more, together in one document, are not drawn (and said
// so).
inline constexpr qint64 kMaxShadowBytes = qint64(256) << 20;

// The whole canvas (`group` null), or `group` drawn alone over transparency and cut to the
// rectangle its visible layers cover. `notes` says at once what the rows will leave out.
// Empty when nothing visible is there. The scene must outlive the rows.
PixelSource renderMerged(const Scene& scene, const model::Member* group, RenderNotes& notes);

class VectorCoverage;

// The member's vector mask as coverage of the canvas; null when it has none to draw (a
// shape's stored pixels are its path drawn already) or, noted, when it cannot be read.
std::unique_ptr<VectorCoverage> vectorMaskOf(const Scene& scene, const model::Member& member,
                                             RenderNotes& notes);

} // namespace mf::render
