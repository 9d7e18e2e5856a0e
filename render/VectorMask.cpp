#include "VectorMask.h"

#include "AppError.h"

#include <QPainter>
#include <QPainterPath>
#include <QtEndian>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace mf::render {

namespace {

constexpr qsizetype kRecord = 26;
constexpr qint64 kBandRows = 64;
// Wider canvases than the format's largest are refused rather than given band buffers.
constexpr qint64 kMaxSide = 300000;

enum Selector : quint16 {
    ClosedLength = 0,
    ClosedLinked = 1,
    ClosedUnlinked = 2,
    OpenLength = 3,
    OpenLinked = 4,
    OpenUnlinked = 5,
    PathFillRule = 6,
    Clipboard = 7,
    InitialFillRule = 8,
};

bool isKnot(quint16 s) {
    return s == ClosedLinked || s == ClosedUnlinked || s == OpenLinked || s == OpenUnlinked;
}

quint16 u16(const uchar* p) {
    return qFromBigEndian<quint16>(p);
}
double fixed824(const uchar* p) {
    return qFromBigEndian<qint32>(p) / 16777216.0;
}

[[nodiscard]] AppError badRecords(const QString& why) {
    return err::Automation.saying(QStringLiteral("Cannot draw the vector mask: %1.").arg(why));
}

// Union a + b - ab, exclude a + b - 2ab, subtract max(0, a - b), intersect ab; 0..255.
int combine(int op, int a, int b) {
    const int ab = (a * b + 127) / 255;
    switch (op) {
    case 0:
        return std::clamp(a + b - 2 * ab, 0, 255);
    case 2:
        return std::max(0, a - b);
    case 3:
        return ab;
    default:
        return std::min(255, a + b - ab);
    }
}

struct Cubic {
    QPointF p0, p1, p2, p3;
};

bool touches(const QRectF& a, const QRectF& b) {
    return a.left() <= b.right() && b.left() <= a.right() && a.top() <= b.bottom() &&
           b.top() <= a.bottom();
}

QRectF hull(const Cubic& c) {
    const auto [l, r] = std::minmax({c.p0.x(), c.p1.x(), c.p2.x(), c.p3.x()});
    const auto [t, b] = std::minmax({c.p0.y(), c.p1.y(), c.p2.y(), c.p3.y()});
    return QRectF(QPointF(l, t), QPointF(r, b));
}

// Whether the control points lie within a tenth of a pixel of the chord.
bool isFlat(const Cubic& c) {
    constexpr double kTolerance = 0.1;
    const QPointF d = c.p3 - c.p0;
    const double length = std::hypot(d.x(), d.y());
    const auto off = [&](const QPointF& p) {
        const QPointF v = p - c.p0;
        return length < 1e-9 ? std::hypot(v.x(), v.y())
                             : std::abs(d.x() * v.y() - d.y() * v.x()) / length;
    };
    return std::max(off(c.p1), off(c.p2)) <= kTolerance;
}

// Closed polygons, one after another.
struct Outline {
    std::vector<QPointF> points;
    std::vector<size_t> starts; // where each polygon begins
    size_t end(size_t i) const { return i + 1 < starts.size() ? starts[i + 1] : points.size(); }
};

// Polygons as they wind around the pixels of a box: every segment cut where it crosses the
// box's sides and its parts outside moved onto the nearest side. Moving a point outside onto
// the box never crosses the inside, so every inside pixel keeps its winding, and runs along one
// side shrink to their ends: what is far away costs nothing.
class BoxOutline {
public:
    BoxOutline(const QRectF& box, Outline& out) : box_(box), out_(out) {}
    void start(const QPointF& p) {
        out_.starts.push_back(out_.points.size());
        last_ = p;
        put(p);
    }
    void lineTo(const QPointF& b) {
        const QPointF a = last_, d = b - a;
        std::array<std::pair<double, int>, 4> cuts; // where, and which side it meets
        int n = 0;
        const double sides[4] = {box_.left(), box_.right(), box_.top(), box_.bottom()};
        for (int i = 0; i < 4; ++i) {
            const double from = i < 2 ? a.x() : a.y(), delta = i < 2 ? d.x() : d.y();
            const double t = delta != 0 ? (sides[i] - from) / delta : -1;
            if (t > 0 && t < 1)
                cuts[size_t(n++)] = {t, i};
        }
        for (int i = 1; i < n; ++i) // in order along the segment; at most four
            for (int j = i; j > 0 && cuts[size_t(j)] < cuts[size_t(j - 1)]; --j)
                std::swap(cuts[size_t(j)], cuts[size_t(j - 1)]);
        for (int i = 0; i < n; ++i) {
            QPointF p = a + cuts[size_t(i)].first * d;
            const int side = cuts[size_t(i)].second;
            (side < 2 ? p.rx() : p.ry()) = sides[side]; // exactly on it, so that runs merge
            put(p);
        }
        put(b);
        last_ = b;
    }
    // Flat pieces and pieces away from the box are their chords; the rest is halved.
    void cubicTo(const Cubic& c, int splits = 24) {
        if (splits == 0 || isFlat(c) || !touches(hull(c), box_))
            return lineTo(c.p3);
        const QPointF a = (c.p0 + c.p1) / 2, b = (c.p1 + c.p2) / 2, d = (c.p2 + c.p3) / 2;
        const QPointF ab = (a + b) / 2, bd = (b + d) / 2, m = (ab + bd) / 2;
        cubicTo({c.p0, a, ab, m}, splits - 1);
        cubicTo({m, bd, d, c.p3}, splits - 1);
    }

private:
    void put(const QPointF& raw) {
        const QPointF p(std::clamp(raw.x(), box_.left(), box_.right()),
                        std::clamp(raw.y(), box_.top(), box_.bottom()));
        std::vector<QPointF>& points = out_.points;
        const size_t n = points.size() - out_.starts.back(); // of this polygon
        if (n >= 1 && points.back() == p)
            return;
        if (n >= 2 && onOneSide(points[points.size() - 2], points.back(), p))
            points.back() = p;
        else
            points.push_back(p);
    }
    bool onOneSide(const QPointF& a, const QPointF& b, const QPointF& c) const {
        for (double x : {box_.left(), box_.right()})
            if (a.x() == x && b.x() == x && c.x() == x)
                return true;
        for (double y : {box_.top(), box_.bottom()})
            if (a.y() == y && b.y() == y && c.y() == y)
                return true;
        return false;
    }

    QRectF box_;
    Outline& out_;
    QPointF last_;
};

// Qt's anti-aliasing rasteriser keeps each row's cells in a list, so its time grows with the
// square of the edges a row crosses: crowded outlines are drawn in narrower tiles, each with
// only what winds around it.
constexpr size_t kTilePoints = 128;
constexpr int kMinTile = 16;

void paintTiled(QPainter& painter, const Outline& o, const QRect& tile, Qt::FillRule rule) {
    if (o.points.size() <= kTilePoints || tile.width() <= kMinTile) {
        QPainterPath path;
        path.setFillRule(rule);
        for (size_t i = 0; i < o.starts.size(); ++i) {
            path.moveTo(o.points[o.starts[i]]);
            for (size_t j = o.starts[i] + 1; j < o.end(i); ++j)
                path.lineTo(o.points[j]);
            path.closeSubpath();
        }
        painter.setClipRect(tile);
        painter.drawPath(path);
        return;
    }
    const int half = tile.width() / 2;
    for (const QRect& part :
         {QRect(tile.left(), tile.top(), half, tile.height()),
          QRect(tile.left() + half, tile.top(), tile.width() - half, tile.height())}) {
        Outline inPart;
        BoxOutline clip(QRectF(part).adjusted(-2, -2, 2, 2), inPart);
        for (size_t i = 0; i < o.starts.size(); ++i) {
            clip.start(o.points[o.starts[i]]);
            for (size_t j = o.starts[i] + 1; j < o.end(i); ++j)
                clip.lineTo(o.points[j]);
            clip.lineTo(o.points[o.starts[i]]);
        }
        paintTiled(painter, inPart, part, rule);
    }
}

} // namespace

VectorCoverage::VectorCoverage(QByteArrayView records, qint64 canvasWidth, qint64 canvasHeight,
                               bool invert)
    : width_(canvasWidth), height_(canvasHeight), invert_(invert) {
    if (width_ <= 0 || height_ <= 0 || width_ > kMaxSide || height_ > kMaxSide)
        throw badRecords(QStringLiteral("the canvas of %1 x %2 pixels cannot hold it")
                             .arg(canvasWidth)
                             .arg(canvasHeight));
    parse(records);
    findExtent();
}

VectorCoverage::~VectorCoverage() = default;

void VectorCoverage::parse(QByteArrayView records) {
    const auto* data = reinterpret_cast<const uchar*>(records.data());
    const qsizetype count = records.size() / kRecord; // the rest pads the block
    Subpath* subpath = nullptr;
    qint64 wanted = 0; // knots the subpath still expects
    for (qsizetype i = 0; i < count; ++i) {
        const uchar* r = data + i * kRecord;
        const quint16 selector = u16(r);
        if (wanted > 0) {
            if (!isKnot(selector))
                throw badRecords(
                    QStringLiteral("record %1 ends a subpath %2 knots short").arg(i).arg(wanted));
            subpath->knots.push_back(knotAt(r));
            --wanted;
        } else if (selector == ClosedLength || selector == OpenLength) {
            subpath = &startSubpath(r, i);
            wanted = u16(r + 2);
            subpath->knots.reserve(std::min<qsizetype>(wanted, count - i - 1));
        } else if (selector == InitialFillRule) {
            initialFill_ = u16(r + 2) != 0;
        } else if (isKnot(selector)) {
            throw badRecords(QStringLiteral("record %1 is a knot outside any subpath").arg(i));
        } else if (selector != PathFillRule && selector != Clipboard) {
            throw badRecords(
                QStringLiteral("record %1 has the unknown type %2").arg(i).arg(selector));
        }
    }
    if (wanted > 0)
        throw badRecords(
            QStringLiteral("the records end %1 knots before their subpath does").arg(wanted));
}

// The length record: knot count (bytes 2-3), then what the format leaves undocumented: the
// shape operation (bytes 4-5, signed) and the fill rule (bytes 6-7: 1 even-odd, 2 non-zero).
VectorCoverage::Subpath& VectorCoverage::startSubpath(const uchar* record, qsizetype index) {
    const auto op = qint16(u16(record + 4));
    if (op < -1 || op > 3)
        throw badRecords(
            QStringLiteral("record %1 has the unknown shape operation %2").arg(index).arg(op));
    const auto operation = Operation(op);
    if (operation != Operation::Merge || components_.empty()) {
        Component c;
        c.operation = operation == Operation::Merge ? Operation::Union : operation;
        c.fillRule = u16(record + 6) == 1 ? Qt::OddEvenFill : Qt::WindingFill;
        components_.push_back(std::move(c));
    }
    Subpath& s = components_.back().subpaths.emplace_back();
    s.closed = u16(record) == ClosedLength;
    return s;
}

// Each point is vertical then horizontal, 8.24 fractions of the canvas.
VectorCoverage::Knot VectorCoverage::knotAt(const uchar* r) const {
    const auto point = [&](int at) {
        return QPointF(fixed824(r + at + 4) * double(width_), fixed824(r + at) * double(height_));
    };
    return {point(2), point(10), point(18)};
}

QRectF VectorCoverage::pathBounds() const {
    bool any = false;
    double l = 0, t = 0, r = 0, b = 0;
    for (const Component& c : components_)
        for (const Subpath& s : c.subpaths)
            for (const Knot& k : s.knots) {
                const QPointF p = k.anchor;
                l = any ? std::min(l, p.x()) : p.x(), r = any ? std::max(r, p.x()) : p.x();
                t = any ? std::min(t, p.y()) : p.y(), b = any ? std::max(b, p.y()) : p.y();
                any = true;
            }
    return any ? QRectF(QPointF(l, t), QPointF(r, b)) : QRectF();
}

// Where the paths can reach, what lies beyond it, and the plane the first component meets.
void VectorCoverage::findExtent() {
    double l = 0, t = 0, r = -1, b = -1; // of every component's points; empty at first
    for (Component& c : components_) {
        double cl = 0, ct = 0, cr = -1, cb = -1;
        for (const Subpath& s : c.subpaths)
            for (const Knot& k : s.knots)
                for (const QPointF& p : {k.preceding, k.anchor, k.leaving}) {
                    const bool first = cr < cl;
                    cl = first ? p.x() : std::min(cl, p.x());
                    cr = first ? p.x() : std::max(cr, p.x());
                    ct = first ? p.y() : std::min(ct, p.y());
                    cb = first ? p.y() : std::max(cb, p.y());
                }
        if (cr < cl)
            continue; // no knots: an empty plane, null bounds
        c.bounds = QRectF(QPointF(cl, ct), QPointF(cr, cb));
        const bool first = r < l;
        l = first ? cl : std::min(l, cl), r = first ? cr : std::max(r, cr);
        t = first ? ct : std::min(t, ct), b = first ? cb : std::max(b, cb);
    }
    if (components_.empty()) {
        outside_ = uchar(initialFill_ ? 255 : 0);
    } else {
        const Operation first = components_.front().operation;
        start_ = first == Operation::Subtract || first == Operation::Intersect ? 255 : 0;
        int v = start_;
        for (const Component& c : components_)
            v = combine(int(c.operation), v, 0);
        outside_ = uchar(v);
        // A pixel's edge touched by a path may take some of its coverage.
        if (r >= l) {
            left_ = std::clamp<qint64>(qint64(std::floor(l)) - 1, 0, width_);
            right_ = std::clamp<qint64>(qint64(std::ceil(r)) + 1, left_, width_);
            top_ = std::clamp<qint64>(qint64(std::floor(t)) - 1, 0, height_);
            bottom_ = std::clamp<qint64>(qint64(std::ceil(b)) + 1, top_, height_);
        }
    }
    if (invert_)
        outside_ = uchar(255 - outside_);
}

void VectorCoverage::row(qint64 y, qint64 x0, qint64 n, uchar* out) {
    if (n <= 0)
        return;
    std::memset(out, outside_, size_t(n));
    if (y < top_ || y >= bottom_ || left_ >= right_)
        return;
    if (y < bandTop_ || y >= bandTop_ + bandRows_)
        renderBand(y);
    const qint64 from = std::max(x0, left_), to = std::min(x0 + n, right_);
    if (from < to)
        std::memcpy(out + (from - x0),
                    band_.data() + (y - bandTop_) * (right_ - left_) + (from - left_),
                    size_t(to - from));
}

void VectorCoverage::renderBand(qint64 top) {
    const qint64 w = right_ - left_;
    bandTop_ = top;
    bandRows_ = std::min(kBandRows, bottom_ - top);
    band_.assign(size_t(w * bandRows_), uchar(start_));
    if (plane_.isNull()) {
        plane_ = QImage(int(w), int(kBandRows), QImage::Format_Alpha8);
        if (plane_.isNull())
            throw err::OutOfMemory.error(QStringLiteral("a vector mask's band of rows"));
    }
    const QRectF area{double(left_), double(top), double(w), double(bandRows_)};
    for (const Component& c : components_) {
        if (!c.bounds.isNull() && touches(c.bounds, area.adjusted(-1, -1, 1, 1))) {
            fillComponent(c, area);
        } else if (c.operation != Operation::Intersect) {
            continue; // an empty plane leaves union, exclude and subtract as they are
        } else {
            plane_.fill(0);
        }
        const int op = int(c.operation);
        for (qint64 y = 0; y < bandRows_; ++y) {
            const uchar* p = plane_.constScanLine(int(y));
            uchar* b = band_.data() + y * w;
            for (qint64 x = 0; x < w; ++x)
                b[x] = uchar(combine(op, b[x], p[x]));
        }
    }
    if (invert_)
        for (uchar& v : band_)
            v = uchar(255 - v);
}

// One component's coverage of the band, in band coordinates, into plane_.
void VectorCoverage::fillComponent(const Component& c, const QRectF& area) {
    const QPointF o = area.topLeft();
    // Two pixels beyond the band: anti-aliasing sees nothing of what lies outside.
    Outline outline;
    BoxOutline clip(QRectF(QPointF(), area.size()).adjusted(-2, -2, 2, 2), outline);
    for (const Subpath& s : c.subpaths) {
        const std::vector<Knot>& k = s.knots;
        if (k.size() < 2)
            continue;
        clip.start(k[0].anchor - o);
        const size_t segments = s.closed ? k.size() : k.size() - 1;
        for (size_t i = 0; i < segments; ++i) {
            const Knot& a = k[i];
            const Knot& b = k[(i + 1) % k.size()];
            clip.cubicTo({a.anchor - o, a.leaving - o, b.preceding - o, b.anchor - o});
        }
        clip.lineTo(k[0].anchor - o); // an open subpath is filled as if closed
    }
    plane_.fill(0);
    QPainter painter(&plane_);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    paintTiled(painter, outline, QRect(0, 0, int(area.width()), int(area.height())), c.fillRule);
}

} // namespace mf::render
