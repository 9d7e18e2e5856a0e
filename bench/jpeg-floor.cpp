// The floor of the JPG export: TurboJPEG's encoding alone, on one thread, of every layer
// of a document already decoded and flattened onto white in memory.
// Usage: jpeg-floor DOC.psd   (prints the encoding time in seconds)
#include "AppError.h"
#include "PsdFile.h"
#include "SaveAsJPG.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <cstdio>
#include <turbojpeg.h>
#include <vector>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: jpeg-floor DOC.psd\n");
        return 2;
    }
    std::vector<QImage> layers;
    try {
        const auto psd = mf::psd::PsdFile::open(QString::fromLocal8Bit(argv[1]));
        for (const mf::psd::Node& node : psd->tree()) {
            QImage image = psd->decode(node);
            if (!image.isNull() && mf::flattenOntoWhite(image))
                layers.push_back(std::move(image));
        }
    } catch (const mf::AppError& e) {
        std::fprintf(stderr, "jpeg-floor: %s\n", qPrintable(e.description()));
        return 1;
    }
    tjhandle handle = tjInitCompress();
    QElapsedTimer timer;
    timer.start();
    for (const QImage& image : layers) {
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        if (tjCompress2(handle, image.constBits(), image.width(), int(image.bytesPerLine()),
                        image.height(), TJPF_BGRX, &jpeg, &size, TJSAMP_420, 100, 0) != 0)
            return 1;
        tjFree(jpeg);
    }
    std::printf("%.3f\n", double(timer.nsecsElapsed()) / 1e9);
    tjDestroy(handle);
    return 0;
}
