#pragma once

#include "OutputFormats.h"

namespace mf::split {

// The largest picture written unless --max-pixels says otherwise: 2^31 pixels, 8 GiB of
// rows, which a canvas of a few bytes can ask for and no encoder should start on unasked.
inline constexpr qint64 kDefaultMaxPixels = qint64(1) << 31;

// Writes `pixels` to `path` in `format`, or refuses a picture of more than `maxPixels`.
void writeLayerFile(const PixelSource& pixels, const QString& path, OutputFormat format,
                    const WriteSettings& settings, qint64 maxPixels);

} // namespace mf::split
