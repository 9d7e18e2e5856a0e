/*
 * Exposes a picture as a PixelSource whose open() starts a fresh top-to-bottom row reader, and
 * lets filters see a band of rows around the current one. RowWindow pulls each row from its reader
 * once, in order, into a ring of 2 radius + 1 slots, and row() points into that ring or at a zero
 * row beyond the picture.
 */
#include "PixelRows.h"

#include <algorithm>

namespace mf {

int PixelSource::defaultDotsPerMeter() {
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

RowWindow::RowWindow(const PixelSource& source, int radius)
    : reader_(source.open()), width_(source.width), height_(source.height), radius_(radius),
      ring_(size_t(width_) * size_t(2 * radius + 1)), blank_(size_t(width_), 0) {}

bool RowWindow::advance() {
    if (y_ >= height_)
        return false;
    ++y_;
    // Reads ahead to row y + radius (or the last row) into slot index mod 2 radius + 1; with
    // radius 1 there are 3 slots, so row 3 overwrites row 0 only once y is 2 and row 0 is out of
    // view.
    for (const int last = std::min(y_ + radius_, height_ - 1); read_ <= last; ++read_) {
        const quint32* from = reader_->next();
        std::copy_n(from, width_,
                    ring_.data() + size_t(read_ % (2 * radius_ + 1)) * size_t(width_));
    }
    return y_ < height_;
}

const quint32* RowWindow::row(int dy) const {
    const int at = y_ + std::clamp(dy, -radius_, radius_);
    if (at < 0 || at >= height_)
        return blank_.data();
    return ring_.data() + size_t(at % (2 * radius_ + 1)) * size_t(width_);
}

void RowWindow::finish() {
    reader_->finish();
}

} // namespace mf
