#pragma once

#include <QImage>
#include <functional>
#include <memory>

namespace mf {

// Reads a picture's rows of straight ARGB32 pixels, top to bottom, one at a time.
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
    std::function<std::unique_ptr<RowReader>()> open;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    // The resolution a picture made in memory has.
    static int defaultDotsPerMeter();
};

// The rows of `image`, converted to straight ARGB32 once when it is not already.
PixelSource imagePixels(const QImage& image);

} // namespace mf
