#include "AppError.h"
#include "CloseOnStop.h"
#include "Form1.h"
#include "PsdEngine.h"
#include "QtUi.h"
#include "StopSignals.h"
#include "Yield.h"

#include <QApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char* const kDisplayHelp =
    "Start it from a desktop session, or under a virtual X server (Debian package xvfb):\n"
    "    xvfb-run -a marrowfield\n"
    "For scripts without a display, use marrowfield-split.\n";

// Qt's own message for a missing display is an abort with a plugin list; say plainly
// what is needed instead.
bool haveDisplay() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

// A display that is named but cannot be opened ends Qt's start with a fatal message, an
// abort and a core dump. Until the window system is up, Qt's messages are held back: a
// fatal one gives our explanation and status 1 instead, the others are passed on after a
// good start (a failed start's notes would only send the user to reinstall Qt).
struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};
std::vector<HeldMessage> heldMessages;
std::mutex heldLock; // Qt may start threads of its own while it starts
QtMessageHandler passMessage = nullptr;

void holdStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        const std::lock_guard lock(heldLock);
        heldMessages.push_back({type, context.category, text});
        return;
    }
    std::string named;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* value = std::getenv(name); value && *value)
            named += std::string(named.empty() ? "" : " ") + name + "=" + value;
    std::fprintf(stderr,
                 "Marrowfield is a desktop program and needs a graphical display, but the one "
                 "set cannot be opened (%s).\n%s",
                 named.c_str(), kDisplayHelp);
    std::_Exit(1);
}

void releaseStartMessages() {
    qInstallMessageHandler(passMessage);
    const std::lock_guard lock(heldLock);
    for (const HeldMessage& m : heldMessages)
        passMessage(m.type, QMessageLogContext(nullptr, 0, nullptr, m.category.constData()),
                    m.text);
    heldMessages.clear();
}

} // namespace

int main(int argc, char** argv) {
    // Past a file-size limit a write must fail with "File too large" and be reported,
    // not end the program.
    std::signal(SIGXFSZ, SIG_IGN);
    mf::catchStopSignals();
    if (!haveDisplay()) {
        std::fputs(
            "Marrowfield is a desktop program and needs a graphical display, but none is set "
            "(DISPLAY is empty).\n",
            stderr);
        std::fputs(kDisplayHelp, stderr);
        return 1;
    }
    passMessage = qInstallMessageHandler(holdStartMessage);
    QApplication app(argc, argv);
    releaseStartMessages();
    QApplication::setApplicationName(QStringLiteral("Marrowfield"));
    QGuiApplication::setDesktopFileName(QStringLiteral("example.quorvane.marrowfield"));
    mf::psd::registerEngine();
    mf::QtUi qtUi;
    mf::setUi(&qtUi);
    mf::Form1 form;
    qtUi.setOwner(&form);
    mf::closeOnStopSignal(form);
    try {
        form.Form_Load();
    } catch (const mf::ProgramClosing&) {
    }
    if (mf::programClosing()) { // closed or stopped during the start: nothing more is shown
        mf::setUi(nullptr);
        return mf::exitStatus(0);
    }
    form.show();
    const int status = app.exec();
    mf::setUi(nullptr);
    return mf::exitStatus(status);
}
