/*
 * Wraps an in-memory image as a PixelSource: the image is converted to ARGB32 once, and each
 * open() gives a fresh reader that walks the converted copy's scan lines from the top.
 */
#include "PixelRows.h"

namespace mf {

int PixelSource::defaultDotsPerMeter() {
    // Measured once from a new image, so every picture made in memory gets the same default.
    static const int dpm = QImage(1, 1, QImage::Format_ARGB32).dotsPerMeterX();
    return dpm;
}

PixelSource imagePixels(const QImage& image) {
    const QImage rows = image.convertToFormat(QImage::Format_ARGB32);
    PixelSource source;
    source.width = rows.width();
    source.height = rows.height();
    source.dotsPerMeterX = rows.dotsPerMeterX();
    source.dotsPerMeterY = rows.dotsPerMeterY();
    // The converted image is captured by value, so each reader keeps its own handle on the pixels
    // and starts at row 0.
    source.open = [rows] {
        class ImageRows : public RowReader {
        public:
            explicit ImageRows(QImage image) : image_(std::move(image)) {}
            const quint32* next() override {
                return reinterpret_cast<const quint32*>(image_.constScanLine(y_++));
            }

        private:
            QImage image_;
            int y_ = 0;
        };
        return std::unique_ptr<RowReader>(std::make_unique<ImageRows>(rows));
    };
    return source;
}

} // namespace mf
