#pragma once

#include "Renderer.h"

namespace mf::render {

// A layer's own rows as the document draws it by itself: its opacity and fill opacity
// applied, and cut to its clipping base's shape when it is clipped. Its colours are those of
// `layer` (the member's own rows, as the engine hands them over), its bounds too.
PixelSource renderLayer(const Scene& scene, const model::Member& member, const PixelSource& layer,
                        RenderNotes& notes);

// The member `member` is clipped to, in the scene's document; null when none is there.
const model::Member* clippingBase(const model::Document& document, const model::Member& member);

} // namespace mf::render
