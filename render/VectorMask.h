#pragma once

// A vector mask's paths as coverage of the canvas: the 26-byte path records read once, the
// components' cubic Béziers filled with anti-aliasing a band of rows at a time and combined by
// their shape operations, so memory stays at a few canvas rows whatever the canvas.

#include <QByteArrayView>
#include <QImage>
#include <QRectF>
#include <QtGlobal>
#include <vector>

namespace mf::render {

// The coverage of a vector mask's paths over the canvas, read a row at a time, top to bottom.
class VectorCoverage {
public:
    // `records`: the mask's path records as the file holds them after the block's version and
    // flags (model::VectorMask's pathOffset/pathLength), a tail shorter than a record being the
    // block's padding; positions are fractions of the canvas. Raises AppError for records that
    // cannot be a path and for a canvas that cannot be one.
    VectorCoverage(QByteArrayView records, qint64 canvasWidth, qint64 canvasHeight, bool invert);
    ~VectorCoverage();
    VectorCoverage(const VectorCoverage&) = delete;
    VectorCoverage& operator=(const VectorCoverage&) = delete;

    // Coverage 0..255 of canvas row y at columns x0 .. x0+n-1 into out; outside the canvas
    // reads as outside the paths. Rows should come top to bottom (others are slower).
    void row(qint64 y, qint64 x0, qint64 n, uchar* out);
    // What the paths' anchor points span, in canvas pixels; null without any.
    QRectF pathBounds() const;

private:
    // The shape operations of the length record, as stored.
    enum class Operation { Exclude = 0, Union = 1, Subtract = 2, Intersect = 3, Merge = -1 };
    struct Knot {
        QPointF preceding, anchor, leaving; // canvas pixels
    };
    struct Subpath {
        bool closed = true;
        std::vector<Knot> knots;
    };
    // Subpaths filled together (those merged into the first) and how they join what is above.
    struct Component {
        Operation operation = Operation::Union;
        Qt::FillRule fillRule = Qt::WindingFill;
        std::vector<Subpath> subpaths;
        QRectF bounds; // of every point, control points included
    };

    void parse(QByteArrayView records);
    Subpath& startSubpath(const uchar* record, qsizetype index);
    Knot knotAt(const uchar* record) const;
    void findExtent();
    void renderBand(qint64 top);
    void fillComponent(const Component& c, const QRectF& area);

    qint64 width_, height_;
    bool invert_;
    bool initialFill_ = false;
    std::vector<Component> components_;
    int start_ = 0;     // the plane the first component is combined with
    uchar outside_ = 0; // coverage where no path reaches, inverted already
    qint64 left_ = 0, right_ = 0, top_ = 0, bottom_ = 0; // what the paths may cover
    qint64 bandTop_ = 0, bandRows_ = 0;
    std::vector<uchar> band_; // combined coverage, right_ - left_ a row
    QImage plane_;            // one component's coverage
};

} // namespace mf::render
