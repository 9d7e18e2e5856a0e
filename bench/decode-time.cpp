// The engine alone: every layer of each document decoded row by row on one thread, the
// output thrown away. Each document is opened afresh per run, so a run that meets a
// colour profile first pays for what it builds from it.
// Usage: decode-time [RUNS] DOC.psd...   (prints, in seconds, each document's first run and
// its fastest)
#include "AppError.h"
#include "PsdFile.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void decodeAll(const mf::psd::PsdFile& psd, const std::vector<mf::psd::Node>& nodes,
               std::vector<quint32>& row) {
    for (const mf::psd::Node& node : nodes) {
        decodeAll(psd, node.children, row);
        const auto rows = psd.rows(node);
        if (!rows)
            continue;
        row.resize(size_t(rows->width()));
        for (int y = 0; y < rows->height(); ++y)
            rows->next(row.data());
        rows->finish();
    }
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    int first = 1, runs = 5;
    if (argc > 2 && std::atoi(argv[1]) > 0) {
        runs = std::atoi(argv[1]);
        first = 2;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: decode-time [RUNS] DOC.psd...\n");
        return 2;
    }
    std::vector<quint32> row;
    for (int i = first; i < argc; ++i) {
        qint64 firstRun = -1, best = -1;
        try {
            for (int run = 0; run < runs; ++run) {
                QElapsedTimer timer;
                timer.start();
                const auto psd = mf::psd::PsdFile::open(QString::fromLocal8Bit(argv[i]));
                decodeAll(*psd, psd->tree(), row);
                const qint64 t = timer.nsecsElapsed();
                if (firstRun < 0)
                    firstRun = t;
                best = best < 0 ? t : std::min(best, t);
            }
        } catch (const mf::AppError& e) {
            std::fprintf(stderr, "decode-time: %s\n", qPrintable(e.description()));
            return 1;
        }
        std::printf("%.3f %.3f %s\n", double(firstRun) / 1e9, double(best) / 1e9, argv[i]);
    }
    return 0;
}
