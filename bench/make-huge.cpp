// Writes a document of one layer of any size, drawn row by row so that it is never held
// whole: gradients, bands and a soft noise, partly transparent. Written as PSB.
// Usage: make-huge OUT.psb [WIDTH HEIGHT]   (default 30000 x 20000)
#include "AppError.h"
#include "PsdWriter.h"

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: make-huge OUT.psb [WIDTH HEIGHT]\n");
        return 2;
    }
    const int width = argc == 4 ? std::atoi(argv[2]) : 30000;
    const int height = argc == 4 ? std::atoi(argv[3]) : 20000;
    mf::psd::WriteNode layer;
    layer.name = QStringLiteral("Huge");
    layer.rows.width = width;
    layer.rows.height = height;
    layer.rows.open = [width]() -> std::unique_ptr<mf::RowReader> {
        class Rows : public mf::RowReader {
        public:
            explicit Rows(int width) : row_(size_t(width)) {}
            const quint32* next() override {
                const int band = (y_ / 500) % 6;
                for (size_t x = 0; x < row_.size(); ++x) {
                    const quint32 r = quint32(x * 255 / row_.size());
                    const quint32 g = quint32((y_ / 40) % 256);
                    const quint32 b = band * 40u + ((x ^ quint32(y_)) & 7u);
                    const quint32 a = band == 5 ? 128u : 255u;
                    row_[x] = a << 24 | r << 16 | g << 8 | b;
                }
                ++y_;
                return row_.data();
            }

        private:
            std::vector<quint32> row_;
            int y_ = 0;
        };
        return std::make_unique<Rows>(width);
    };
    mf::psd::WriteOptions options;
    options.version = 2;
    try {
        mf::psd::writeDocument(QString::fromLocal8Bit(argv[1]), QSize(width, height), {layer},
                               options);
    } catch (const mf::AppError& e) {
        std::fprintf(stderr, "make-huge: %s\n", qPrintable(e.description()));
        return 1;
    }
    return 0;
}
