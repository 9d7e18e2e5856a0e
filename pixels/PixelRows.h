#pragma once

#include "PixelFormat.h"

#include <QImage>
#include <QRect>
#include <functional>
#include <memory>
#include <vector>

namespace mf {

// Reads a picture's rows, top to bottom, one at a time: straight ARGB32 pixels unless the
// source's format says otherwise.
class RowReader {
public:
    virtual ~RowReader() = default;
    // The next row; valid until the next call.
    virtual const quint32* next() = 0;
    // After the last row: raises when what was read turned out not to hold (a file that
    // changed meanwhile).
    virtual void finish() {}
};

// A picture that can be read row by row as often as a writer needs, without ever being
// held whole: a layer decoded on the fly, or a picture in memory.
struct PixelSource {
    int width = 0;
    int height = 0;
    int dotsPerMeterX = defaultDotsPerMeter();
    int dotsPerMeterY = defaultDotsPerMeter();
    // Where the first pixel lies on the canvas of the document it came from.
    int left = 0, top = 0;
    PixelFormat format;
    std::function<std::unique_ptr<RowReader>()> open;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    // Where the picture lies on its canvas.
    QRect bounds() const { return {left, top, width, height}; }
    // The resolution a picture made in memory has.
    static int defaultDotsPerMeter();
};

// The rows of `image`, converted to straight ARGB32 once when it is not already.
PixelSource imagePixels(const QImage& image);

// Reads a source's rows with `radius` rows either side of the current one in view, as a
// filter of that reach (a blur, a stroke, a shadow) needs them; rows above and below the
// picture read as transparent. Each row is decoded once and kept only while in view.
class RowWindow {
public:
    RowWindow(const PixelSource& source, int radius);
    // Moves to the next row, the first at the first call; false past the last.
    bool advance();
    int y() const { return y_; }
    // Row y() + dy, for -radius <= dy <= radius.
    const quint32* row(int dy) const;
    // After the last row: as RowReader::finish.
    void finish();

private:
    std::unique_ptr<RowReader> reader_;
    int width_, height_, radius_;
    int y_ = -1, read_ = 0;     // the current row; rows read so far
    std::vector<quint32> ring_; // 2 radius + 1 rows
    std::vector<quint32> blank_;
};

} // namespace mf
