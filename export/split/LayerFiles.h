#pragma once

#include "RunWindow.h"
#include "SavePng.h"

#include <QByteArray>
#include <optional>

namespace mf::split {

// The largest picture written unless --max-pixels says otherwise: 2^31 pixels, 8 GiB of
// rows, which a canvas of a few bytes can ask for and no encoder should start on unasked.
inline constexpr qint64 kDefaultMaxPixels = qint64(1) << 31;

struct FileSettings {
    int pngLevel = kDefaultPngLevel;
    std::optional<int> quality; // JPG (100 without) and lossy WebP (lossless without)
    QByteArray iccProfile;      // embedded in JPG, PNG and WebP when not empty
    qint64 maxPixels = kDefaultMaxPixels;
};

// Writes `pixels` to `path` in `format`; a PSD names its one layer `layerName`.
void writeLayerFile(const PixelSource& pixels, const QString& path, OutputFormat format,
                    const QString& layerName, const FileSettings& settings);

// `layer`, whose first pixel lies at its left and top on the canvas, placed on a transparent
// canvas of `width` x `height`.
PixelSource onCanvas(const PixelSource& layer, int width, int height);

} // namespace mf::split
