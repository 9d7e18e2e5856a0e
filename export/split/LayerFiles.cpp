#include "LayerFiles.h"

#include "AppError.h"
#include "BitmapFile.h"
#include "PsdWriter.h"
#include "SaveAsJPG.h"
#include "SavePng.h"
#include "SaveWebp.h"

#include <QLocale>
#include <algorithm>
#include <vector>

namespace mf::split {

void writeLayerFile(const PixelSource& pixels, const QString& path, OutputFormat format,
                    const QString& layerName, const FileSettings& settings) {
    const qint64 pixelCount = qint64(pixels.width) * pixels.height;
    if (pixelCount > settings.maxPixels)
        throw err::InvalidCall.saying(
            QStringLiteral("The picture would be %1 x %2 pixels (%3), more than the limit of %4 "
                           "(--max-pixels)")
                .arg(pixels.width)
                .arg(pixels.height)
                .arg(QLocale(QLocale::English).toString(pixelCount))
                .arg(QLocale(QLocale::English).toString(settings.maxPixels)));
    switch (format) {
    case OutputFormat::Bmp:
        saveBitmapRows(pixels, path);
        break;
    case OutputFormat::Jpg:
        saveJpegRows(pixels, path, quint8(settings.quality.value_or(100)), settings.iccProfile);
        break;
    case OutputFormat::Png:
        savePngRows(pixels, path, settings.pngLevel, settings.iccProfile);
        break;
    case OutputFormat::Webp:
        saveWebpRows(pixels, path, settings.quality, settings.iccProfile);
        break;
    case OutputFormat::Psd: {
        psd::WriteNode layer;
        layer.name = layerName;
        layer.rows = pixels;
        psd::WriteOptions options;
        options.version = path.endsWith(QLatin1String(".psb"), Qt::CaseInsensitive) ? 2 : 1;
        psd::writeDocument(path, QSize(pixels.width, pixels.height), {layer}, options);
        break;
    }
    case OutputFormat::None:
        break;
    }
}

PixelSource onCanvas(const PixelSource& layer, int width, int height) {
    class Rows : public RowReader {
    public:
        Rows(const PixelSource& layer, int width)
            : layer_(layer), rows_(layer.open()), row_(size_t(width), 0) {}
        const quint32* next() override {
            const qint64 inside = y_++ - layer_.top;
            if (inside < 0 || inside >= layer_.height) {
                std::fill(row_.begin(), row_.end(), 0);
                return row_.data();
            }
            const quint32* from = rows_->next();
            // The layer's rows lie inside the canvas: the engine gives only what is there.
            const qint64 left = std::clamp<qint64>(layer_.left, 0, qint64(row_.size()));
            const qint64 count = std::min<qint64>(layer_.width, qint64(row_.size()) - left);
            std::fill(row_.begin(), row_.end(), 0);
            std::copy_n(from, count, row_.begin() + left);
            return row_.data();
        }
        void finish() override { rows_->finish(); }

    private:
        PixelSource layer_;
        std::unique_ptr<RowReader> rows_;
        std::vector<quint32> row_;
        qint64 y_ = 0;
    };
    PixelSource canvas = layer;
    canvas.width = width;
    canvas.height = height;
    canvas.left = canvas.top = 0;
    canvas.open = [layer, width]() -> std::unique_ptr<RowReader> {
        return std::make_unique<Rows>(layer, width);
    };
    return canvas;
}

} // namespace mf::split
