// Draws the sample documents shipped in Samples/ and writes them with the built-in
// PSD writer. Usage: make-samples [OUTDIR]   (default: the current folder)
#include "AppError.h"
#include "PsdWriter.h"

#include <QDir>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>
#include <cstdio>
#include <functional>

using mf::psd::WriteMask;
using mf::psd::WriteNode;

namespace {

// Both documents share this canvas size, and hills and every layer are laid out against it.
const QSize Canvas(600, 400);

// Draws on a transparent canvas-sized picture and keeps only the part that has
// pixels, so that transparent layers stay small in the file.
WriteNode paint(const QString& name, const std::function<void(QPainter&)>& draw) {
    // Anything the callback leaves unpainted stays fully transparent and falls outside the crop
    // below.
    QImage full(Canvas, QImage::Format_ARGB32_Premultiplied);
    full.fill(Qt::transparent);
    {
        QPainter p(&full);
        p.setRenderHint(QPainter::Antialiasing);
        draw(p);
    }
    // The box is the union of every pixel with non-zero alpha: pixels at (3,5) and (10,7) give
    // QRect(3,5,8,3). Uniting with the empty starting box yields the other rectangle.
    QRect box;
    for (int y = 0; y < full.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(full.constScanLine(y));
        for (int x = 0; x < full.width(); ++x)
            if (qAlpha(row[x]))
                box |= QRect(x, y, 1, 1);
    }
    WriteNode node;
    node.name = name;
    // With no visible pixel, the node keeps a null image and its default topLeft.
    if (!box.isEmpty()) {
        node.image = full.copy(box);
        // The crop starts at 0,0, so topLeft records where it sits on the canvas.
        node.topLeft = box.topLeft();
    }
    return node;
}

WriteNode group(const QString& name, std::vector<WriteNode> children, bool closed = false) {
    WriteNode node;
    node.kind = WriteNode::Kind::Group;
    node.name = name;
    node.closedFolder = closed;
    node.children = std::move(children);
    return node;
}

// A soft mask that fades from shown (left) to hidden (right) over rect.
WriteMask fade(QRect rect) {
    // Column x gets 255 - x*255/(w-1) in integer arithmetic: for width 420, column 0 is 255,
    // column 210 is 128 and column 419 is 0. The max(1, …) keeps a one-column mask from dividing
    // by zero; its only column is 255.
    QImage alpha(rect.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < alpha.height(); ++y)
        for (int x = 0; x < alpha.width(); ++x)
            alpha.scanLine(y)[x] = uchar(255 - x * 255 / std::max(1, alpha.width() - 1));
    return {rect, alpha, 0, false};
}

QPainterPath hills(int base, int amplitude, double waves, double phase) {
    // The path starts at the bottom-left corner and samples y every 10 px, 61 points for a
    // 600-wide canvas, then closes along the bottom edge. 6.2832 is about 2π, so waves counts full
    // periods across the width. With base 250 and amplitude 30, y stays within 220..280.
    QPainterPath path(QPointF(0, Canvas.height()));
    for (int x = 0; x <= Canvas.width(); x += 10)
        path.lineTo(x, base - amplitude * std::sin(phase + x * waves / Canvas.width() * 6.2832));
    path.lineTo(Canvas.width(), Canvas.height());
    path.closeSubpath();
    return path;
}

std::vector<WriteNode> landscape() {
    WriteNode sky = paint("Sky", [](QPainter& p) {
        QLinearGradient g(0, 0, 0, Canvas.height());
        g.setColorAt(0, QColor(70, 130, 200));
        g.setColorAt(1, QColor(250, 215, 170));
        p.fillRect(QRect(QPoint(), Canvas), g);
    });
    WriteNode sun = paint("Sun", [](QPainter& p) {
        QRadialGradient g(450, 110, 70);
        g.setColorAt(0, QColor(255, 240, 160));
        g.setColorAt(0.6, QColor(255, 200, 80, 220));
        g.setColorAt(1, QColor(255, 180, 60, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(QPoint(450, 110), 70, 70);
    });
    WriteNode far = paint("Far hills", [](QPainter& p) {
        p.fillPath(hills(250, 30, 1.5, 0.3), QColor(120, 150, 170));
    });
    WriteNode near = paint("Near hills", [](QPainter& p) {
        p.fillPath(hills(300, 25, 2.2, 1.7), QColor(70, 120, 70));
    });
    WriteNode lake = paint("Lake", [](QPainter& p) {
        QLinearGradient g(0, 330, 0, 400);
        g.setColorAt(0, QColor(60, 110, 170));
        g.setColorAt(1, QColor(30, 60, 120));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(QRect(60, 330, 420, 90));
    });
    // The ellipse spans y 330..420 but the canvas ends at 400, so the crop and this 70-row mask
    // both stop at the canvas edge.
    lake.mask = fade(QRect(60, 330, 420, 70));
    // The name mixes accented Latin, a symbol and Japanese, so the file carries a name outside
    // ASCII.
    WriteNode mist = paint(QString::fromUtf8("Ünïcode ✓ レイヤー"), [](QPainter& p) {
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 5; ++i) {
            p.setBrush(QColor(255, 255, 255, 60 + i * 20));
            // Five bars step 70 px right, alternate between y 150 and 175, and grow more opaque,
            // alpha 60 up to 140.
            p.drawRoundedRect(QRectF(40 + i * 70, 150 + (i % 2) * 25, 120, 28), 14, 14);
        }
    });
    WriteNode title = paint("Title", [](QPainter& p) {
        QFont font(QStringLiteral("Liberation Sans"), 30, QFont::Bold);
        p.setFont(font);
        p.setPen(QColor(255, 255, 255, 230));
        p.drawText(QRect(0, 20, 360, 60), Qt::AlignCenter, QStringLiteral("Marrowfield"));
    });
    // Title comes first and the full-canvas Sky last; Hills sits inside Scenery and is written as
    // a closed folder.
    return {title, mist, group("Scenery", {lake, group("Hills", {near, far}, true), sun}), sky};
}

std::vector<WriteNode> poster() {
    WriteNode paper = paint(
        "Paper", [](QPainter& p) { p.fillRect(QRect(QPoint(), Canvas), QColor(245, 240, 228)); });
    // The inner lambda copies c, r and colour. Each circle gets an outline 130% darker and a fill
    // at alpha 200, so overlaps show through.
    const auto circle = [](const QString& name, QPoint c, int r, QColor colour) {
        return paint(name, [=](QPainter& p) {
            p.setPen(QPen(colour.darker(130), 4));
            QColor fill = colour;
            fill.setAlpha(200);
            p.setBrush(fill);
            p.drawEllipse(c, r, r);
        });
    };
    WriteNode stripes = paint("Stripes", [](QPainter& p) {
        for (int i = 0; i < 12; ++i)
            p.fillRect(QRect(300 + i * 24, 40, 12, 320), QColor(40, 90, 160));
    });
    // Twelve stripes, 24 px apart, end at x 576; the 288-wide mask starting at 300 reaches 588.
    stripes.mask = fade(QRect(300, 40, 288, 320));
    WriteNode star = paint(QString::fromUtf8("Étoile ★ 星"), [](QPainter& p) {
        QPainterPath path;
        for (int i = 0; i < 10; ++i) {
            const double r = i % 2 ? 35 : 90;
            // The angle starts at -π/2, straight up, and steps π/5. Even points lie at radius 90
            // and odd ones at 35, so i = 0 is the tip at (150, 200).
            const double a = -1.5708 + i * 0.6283;
            const QPointF pt(150 + r * std::cos(a), 290 + r * std::sin(a));
            // Only the first point starts the subpath; the rest join it with lines.
            i ? path.lineTo(pt) : path.moveTo(pt);
        }
        path.closeSubpath();
        p.setPen(QPen(QColor(150, 90, 0), 3));
        p.setBrush(QColor(250, 190, 40));
        p.drawPath(path);
    });
    WriteNode caption = paint("Caption", [](QPainter& p) {
        p.setFont(QFont(QStringLiteral("Liberation Serif"), 22, QFont::Normal, true));
        p.setPen(QColor(60, 50, 40));
        p.drawText(QRect(20, 20, 280, 50), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Shapes and layers"));
    });
    // A node with only a name has no image, the same as a paint() whose drawing left every pixel
    // transparent.
    WriteNode empty;
    empty.name = QStringLiteral("Empty layer");
    return {caption,
            group("Shapes",
                  {star, group("Circles", {circle("Red", {120, 150}, 60, QColor(220, 60, 50)),
                                           circle("Green", {180, 170}, 55, QColor(60, 170, 80)),
                                           circle("Blue", {150, 210}, 50, QColor(50, 90, 200))})}),
            stripes, group("Nothing here", {empty}, true), paper};
}

} // namespace

int main(int argc, char** argv) {
    // The offscreen platform must be set before the application object exists, so the samples draw
    // without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    try {
        // If the first write throws, the second is never attempted and the status is 1.
        mf::psd::writeDocument(dir + "/Landscape.psd", Canvas, landscape());
        mf::psd::writeDocument(dir + "/Poster.psd", Canvas, poster());
    } catch (const mf::AppError& e) {
        std::fprintf(stderr, "make-samples: %s\n", qPrintable(e.description()));
        return 1;
    }
    return 0;
}
