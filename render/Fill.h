#pragma once

// The content of gradient and pattern fill layers, generated a row at a time over the whole
// canvas, so that any canvas costs a row of it.

#include "Document.h"

#include <QRectF>
#include <QRgb>
#include <array>
#include <memory>

namespace mf::render {

class FillSource {
public:
    virtual ~FillSource() = default;
    // Canvas pixels x .. x+n-1 of row y into out: premultiplied RGBA, 4 floats a pixel.
    virtual void row(qint64 y, qint64 x, int n, float* out) = 0;
};

// What 8-bit samples are as they are blended (as stored, or in linear light).
using SampleUnit = std::array<float, 256>;

// `box` is what the fill is laid out over: the layer's bounds when aligned with it, else the
// canvas.
std::unique_ptr<FillSource> gradientSource(const model::GradientFill& gradient, const QRectF& box,
                                           const SampleUnit& unit);
// Null when the fill has no pattern to draw.
std::unique_ptr<FillSource> patternSource(const model::PatternFill& pattern, const QRectF& box,
                                          const SampleUnit& unit);

// The colour and opacity at `location` (0 to 4096) of the gradient's stops, opacity as alpha.
QRgb gradientColourAt(const model::GradientFill& gradient, double location);

} // namespace mf::render
