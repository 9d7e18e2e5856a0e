// Writes the benchmark document: LAYERS layers of WIDTH x HEIGHT RGBA, RLE, with
// flat shapes (long PackBits runs), soft gradients and patches of noise (literals).
// Usage: make-large OUT.psd [LAYERS [WIDTH HEIGHT]]   (default 8 layers of 3000 x 2000)
#include "AppError.h"
#include "PsdWriter.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPainter>
#include <QRandomGenerator>

#include <cstdio>

using mf::psd::WriteNode;

namespace {

QImage makeLayer(QSize size, int index) {
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QRandomGenerator rng(quint32(1234 + index)); // the same document on every run
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 12; ++i) {
            const int w = rng.bounded(size.width() / 8, size.width() / 2);
            const int h = rng.bounded(size.height() / 8, size.height() / 2);
            const QRect r(rng.bounded(size.width() - w), rng.bounded(size.height() - h), w, h);
            p.setBrush(QColor::fromHsv(rng.bounded(360), 120 + rng.bounded(120),
                                       120 + rng.bounded(120), 120 + rng.bounded(136)));
            i % 3 ? p.drawEllipse(r) : p.drawRect(r);
        }
        QLinearGradient g(0, 0, size.width(), 0);
        g.setColorAt(0, QColor(255, 255, 255, 0));
        g.setColorAt(1, QColor::fromHsv((index * 45) % 360, 200, 220, 160));
        p.fillRect(QRect(0, size.height() * 3 / 4, size.width(), size.height() / 8), g);
    }
    // Noise over a fifth of the rows, as photographic content would give.
    for (int y = (index * 97) % (size.height() / 5); y < size.height(); y += 5) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = size.width() / 4; x < size.width() * 3 / 4; ++x) {
            const quint32 v = rng.generate();
            row[x] = qPremultiply(qRgba(int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF),
                                        128 + int(v >> 25)));
        }
    }
    return img;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: make-large OUT.psd [LAYERS [WIDTH HEIGHT]]\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    const int layers = argc > 2 ? std::atoi(argv[2]) : 8;
    const QSize size(argc > 4 ? std::atoi(argv[3]) : 3000, argc > 4 ? std::atoi(argv[4]) : 2000);
    if (layers < 1 || size.isEmpty()) {
        std::fprintf(stderr, "make-large: bad layer count or size\n");
        return 2;
    }

    std::vector<WriteNode> members;
    for (int i = layers; i >= 1; --i) { // top-most first
        WriteNode n;
        n.name = QStringLiteral("Layer %1").arg(i);
        n.image = makeLayer(size, i);
        members.push_back(std::move(n));
    }
    QElapsedTimer timer;
    timer.start();
    try {
        mf::psd::writeDocument(out, size, members);
    } catch (const mf::AppError& e) {
        std::fprintf(stderr, "make-large: %s\n", qPrintable(e.description()));
        return 1;
    }
    std::printf("wrote %s: %d layers of %d x %d in %.2f s\n", qPrintable(out), layers, size.width(),
                size.height(), double(timer.elapsed()) / 1000.0);
    return 0;
}
