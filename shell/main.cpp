#include "AppError.h"
#include "Form1.h"
#include "PsdEngine.h"
#include "QtUi.h"

#include <QApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// Qt's own message for a missing display is an abort with a plugin list; say plainly
// what is needed instead.
bool haveDisplay() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

} // namespace

int main(int argc, char** argv) {
    // Past a file-size limit a write must fail with "File too large" and be reported,
    // not end the program.
    std::signal(SIGXFSZ, SIG_IGN);
    if (!haveDisplay()) {
        std::fputs(
            "Marrowfield is a desktop program and needs a graphical display, but none is set "
            "(DISPLAY is empty).\n"
            "Start it from a desktop session, or under a virtual X server:\n"
            "    xvfb-run -a marrowfield\n"
            "For scripts without a display, use marrowfield-split.\n",
            stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Marrowfield"));
    mf::psd::registerEngine();
    mf::QtUi qtUi;
    mf::setUi(&qtUi);
    mf::Form1 form;
    qtUi.setOwner(&form);
    try {
        form.Form_Load();
    } catch (const mf::ProgramClosing&) {
        mf::setUi(nullptr); // closed during the splash: nothing more is shown
        return 0;
    }
    form.show();
    const int status = app.exec();
    mf::setUi(nullptr);
    return status;
}
