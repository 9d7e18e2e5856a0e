// What each zlib level of the PNG writer costs and saves: every layer of a document, decoded
// once into memory, written at levels 0 to 9 on one thread.
// Usage: png-levels DOC.psd   (prints per level the total size in bytes and the best of three
// times in seconds)
#include "AppError.h"
#include "PsdFile.h"
#include "SavePng.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

namespace {

void collect(const mf::psd::PsdFile& psd, const std::vector<mf::psd::Node>& nodes,
             std::vector<QImage>& out) {
    for (const mf::psd::Node& node : nodes) {
        if (node.isGroup()) {
            collect(psd, node.children, out);
            continue;
        }
        QImage image = psd.decode(node);
        if (!image.isNull())
            out.push_back(std::move(image));
    }
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: png-levels DOC.psd\n");
        return 2;
    }
    QTemporaryDir dir;
    std::vector<QImage> layers;
    try {
        const auto psd = mf::psd::PsdFile::open(QString::fromLocal8Bit(argv[1]));
        collect(*psd, psd->tree(), layers);
        qint64 raw = 0;
        for (const QImage& image : layers)
            raw += qint64(image.width()) * image.height() * 4;
        std::printf("%zu layers, %lld bytes of pixels\nlevel      bytes  seconds\n", layers.size(),
                    raw);
        for (int level = 0; level <= 9; ++level) {
            qint64 bytes = 0;
            double best = 1e30;
            for (int run = 0; run < 3; ++run) {
                bytes = 0;
                QElapsedTimer timer;
                timer.start();
                for (size_t i = 0; i < layers.size(); ++i) {
                    const QString path = dir.filePath(QString::number(i) + QStringLiteral(".png"));
                    mf::savePngRows(mf::imagePixels(layers[i]), path, level);
                    bytes += QFileInfo(path).size();
                }
                best = std::min(best, double(timer.nsecsElapsed()) / 1e9);
            }
            std::printf("%5d %10lld %8.3f\n", level, bytes, best);
        }
    } catch (const mf::AppError& e) {
        std::fprintf(stderr, "png-levels: %s\n", qPrintable(e.description()));
        return 1;
    }
    return 0;
}
