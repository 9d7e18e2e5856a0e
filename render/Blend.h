#pragma once

// The blend modes of the format as functions of straight colours in [0, 1], and source-over
// compositing of premultiplied RGBA rows of floats with them.

#include "BlendMode.h"

#include <memory>
#include <vector>

namespace mf::render {

using model::BlendMode;

// B(Cb, Cs) of one channel for the separable modes; Cs for the others.
float blendChannel(BlendMode mode, float cb, float cs);
// B(Cb, Cs) of a whole RGB pixel, for every mode (the non-separable four, darker and lighter
// colour included).
void blendPixel(BlendMode mode, const float* cb, const float* cs, float* out);

// Composites `n` premultiplied RGBA pixels of `source`, their alpha scaled by `opacity` (and
// by `shape`, 0..1 a pixel, when given), onto `backdrop` in `mode`. `x0` and `y` place the
// row on the canvas, for dissolve's fixed pattern.
void compositeRow(BlendMode mode, const float* source, const float* shape, float opacity,
                  float* backdrop, int n, qint64 x0, qint64 y);

// The same, keeping the backdrop's alpha: what a clipped layer does to its base.
void compositeRowAtop(BlendMode mode, const float* source, float opacity, float* backdrop, int n,
                      qint64 x0, qint64 y);

class FillSource;

// An interior effect: one colour as blended (a colour overlay), or what `source` makes (a
// gradient or pattern overlay).
struct Overlay {
    float colour[3] = {0, 0, 0};
    std::shared_ptr<FillSource> source;
    BlendMode mode = BlendMode::Normal;
    float opacity = 1;

    // Its premultiplied pixels x0 .. x0+n-1 of canvas row y into out (4 floats a pixel).
    void row(qint64 y, qint64 x0, int n, float* out) const;
};

// Draws `overlays` (bottom-most first) onto `n` premultiplied pixels of a layer's content, the
// layer's fill opacity applied to the content alone: inside the layer's shape the content at
// `fill` and each overlay at its own opacity composite as layers of that one shape.
void drawInterior(const std::vector<Overlay>& overlays, float fill, float* row, int n, qint64 x0,
                  qint64 y);

// The modes whose result at a fill opacity below 100 % the host computes otherwise than at
// the same opacity: drawn as if fill were opacity.
bool isFillSensitive(BlendMode mode);

} // namespace mf::render
