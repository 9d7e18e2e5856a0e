#pragma once

// A layer's drop shadow as a picture of its own: the layer's alpha spread, blurred, offset and
// filled with the shadow's colour, made a row at a time so that memory stays at a few rows
// of the blur's reach.

#include "Fill.h"
#include "PixelRows.h"

#include <QRect>
#include <QRgb>

namespace mf::render {

struct ShadowShape {
    int dx = 0, dy = 0; // the offset on the canvas
    int spread = 0;     // pixels the alpha grows by before the blur
    int blur = 0;       // the box filter's radius; two passes of it
    float opacity = 1;  // of the shadow's colour
    float gain = 1;     // the blurred alpha multiplied by it, up to full (a glow's range)
    // How much the layer's shape hides its own shadow: where the fill opacity leaves the
    // layer see-through, a shadow it knocks out does not show (0: the layer just lies on it).
    float knockout = 0;
    // Inner effects: the shape's outside (1 - alpha) is what is spread (choked), blurred and
    // offset, cut to the layer's rectangle; the layer's own shape cuts it further.
    bool inner = false;
};

// The shadow of `layer` in `colour`, cut to `canvas`; straight ARGB32 rows. Empty when
// nothing of it lies on the canvas. The layer's rows are read again for it (twice when it
// knocks the shadow out).
PixelSource shadowOf(const PixelSource& layer, const ShadowShape& shape, QRgb colour,
                     const QRect& canvas);

// Such rows as an interior effect's content, premultiplied; rows are asked for in order.
std::unique_ptr<FillSource> shadowFill(const PixelSource& shadow, const SampleUnit& unit);

} // namespace mf::render
