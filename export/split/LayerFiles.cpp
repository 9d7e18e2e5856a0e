/*
 * Guards the layer writer with a pixel-count limit before handing off to writePicture().
 */
#include "LayerFiles.h"

#include "AppError.h"

#include <QLocale>
#include <algorithm>
#include <vector>

namespace mf::split {

void writeLayerFile(const PixelSource& pixels, const QString& path, OutputFormat format,
                    const WriteSettings& settings, qint64 maxPixels) {
    // Counted in 64 bits: 50000 x 50000 gives 2,500,000,000, which is above the default of 2^31
    // and is refused; a count equal to the limit passes.
    const qint64 pixelCount = qint64(pixels.width) * pixels.height;
    if (pixelCount > maxPixels)
        throw err::InvalidCall.saying(
            QStringLiteral("The picture would be %1 x %2 pixels (%3), more than the limit of %4 "
                           "(--max-pixels)")
                .arg(pixels.width)
                .arg(pixels.height)
                .arg(QLocale(QLocale::English).toString(pixelCount))
                .arg(QLocale(QLocale::English).toString(maxPixels)));
    writePicture(format, pixels, path, settings);
}

} // namespace mf::split
