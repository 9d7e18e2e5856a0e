// marrowfield-split: the batch run of "Start Saving Layers" for scripts, without a
// window. Qt runs on the offscreen platform, so no display is needed and the
// desktop's clipboard is never touched.
#include "PsdEngine.h"
#include "SplitCommand.h"

#include <QGuiApplication>
#include <csignal>
#include <cstdio>
#include <malloc.h>

namespace {
// Qt's own notes (such as a missing XDG_RUNTIME_DIR) would be mixed into the error
// reports on standard error; only its critical messages are kept.
void quietQt(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}
} // namespace

int main(int argc, char** argv) {
    // Past a file-size limit a write must fail with "File too large" and be reported,
    // not end the program.
    std::signal(SIGXFSZ, SIG_IGN);
    // Every layer brings pictures of the same few sizes. Served from the heap and kept
    // there, each reuses the memory of the one before; mapped afresh, each of their
    // pages would be faulted in and cleared again, which cost a third of a run.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const mf::split::Parsed parsed = mf::split::parseArguments(arguments);
    if (!parsed.options) {
        std::fprintf(stderr, "marrowfield-split: %s\nTry 'marrowfield-split --help'.\n",
                     qPrintable(parsed.error));
        return 2;
    }
    if (parsed.options->help) {
        std::fputs(qPrintable(mf::split::helpText()), stdout);
        return 0;
    }
    if (parsed.options->version) {
        std::printf("marrowfield-split %s\n", MF_VERSION);
        return 0;
    }

    qInstallMessageHandler(quietQt);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    mf::psd::registerEngine();
    return mf::split::run(*parsed.options);
}
