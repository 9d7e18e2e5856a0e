#pragma once

// Conversions of rows of straight ARGB32 pixels, each with the rounding that the files
// written so far were made with: the writers and the decoder share them, so that each sum
// is written once.

#include "PixelRows.h"

#include <QRgb>
#include <QtGlobal>

namespace mf {

// Flattens onto white in place, giving opaque pixels: each channel c with alpha a is
// premultiplied as Qt rounds it, (c a + (c a >> 8) + 128) >> 8, then lifted by 255 - a.
void matteRowOnWhite(quint32* row, qint64 width);

// The inverse for colour that a file stores matted against white (C a + 255 (1 - a)):
// the straight colour, 0 where alpha is 0.
void unmatteRowFromWhite(QRgb* row, qint64 width);

// One plane of a row matted against white, as a PSD's image data stores it: `channel` 0, 1
// and 2 give red, green and blue as (C a + 127) / 255 + 255 - a, 3 gives alpha.
void mattePlaneOnWhite(const quint32* row, int channel, qint64 width, uchar* plane);

// `layer`, whose first pixel lies at its left and top on the canvas, placed on a
// transparent canvas of `width` x `height`; the layer must lie inside the canvas.
PixelSource placedOnCanvas(const PixelSource& layer, int width, int height);

} // namespace mf
