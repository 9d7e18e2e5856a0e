// A libFuzzer binary around one entry point of FuzzTargets.h; MF_FUZZ_TARGET names it.

#include "FuzzTargets.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Qt's warnings about every damaged picture would drown libFuzzer's own report.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type != QtFatalMsg)
            return;
        std::fprintf(stderr, "%s\n", qPrintable(message));
        std::abort();
    });
    mf::fuzz::prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const mf::fuzz::Target* const target = mf::fuzz::findTarget(MF_FUZZ_TARGET);
    target->run(data, size);
    return 0;
}
