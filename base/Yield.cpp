#include "Yield.h"

#include "AppError.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventPoint>
#include <QMouseEvent>
#include <QPointer>
#include <QTabletEvent>
#include <QThread>
#include <QTouchEvent>
#include <QWheelEvent>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace mf {

namespace {
std::atomic<bool> closing{false};
std::atomic<int> stopRequest{0};
static_assert(std::atomic<int>::is_always_lock_free);

bool stopping() {
    return closing.load(std::memory_order_relaxed) ||
           stopRequest.load(std::memory_order_relaxed) != 0;
}

bool onUserInterfaceThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool isUserInput(QEvent::Type type) {
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::NonClientAreaMouseMove:
        return true;
    default:
        return false;
    }
}

// A new pointer event keeps its point in common with the device's live one, which the next
// event built rewrites in place (scene and global position, state); a clone() shares it
// too. So a held copy would be delivered with a later event's position, and a release away
// from its button no longer clicks it. The copy is built anew from the values, and then an
// identical twin, whose building moves the live point off the copy's (it rewrites the
// shared point with the same values before taking a point of its own).
template <class Event, class... Args> std::unique_ptr<QEvent> ownPoint(qint64 stamp, Args... args) {
    auto copy = std::make_unique<Event>(args...);
    copy->setTimestamp(quint64(stamp));
    const Event twin(args...);
    return copy;
}

std::unique_ptr<QEvent> heldCopy(const QEvent& event) {
    if (const auto* e = dynamic_cast<const QMouseEvent*>(&event))
        return ownPoint<QMouseEvent>(e->timestamp(), e->type(), e->position(), e->scenePosition(),
                                     e->globalPosition(), e->button(), e->buttons(), e->modifiers(),
                                     e->source(), e->pointingDevice());
    if (const auto* e = dynamic_cast<const QWheelEvent*>(&event))
        return ownPoint<QWheelEvent>(e->timestamp(), e->position(), e->globalPosition(),
                                     e->pixelDelta(), e->angleDelta(), e->buttons(), e->modifiers(),
                                     e->phase(), e->inverted(), e->source(), e->pointingDevice());
    if (const auto* e = dynamic_cast<const QTabletEvent*>(&event))
        return ownPoint<QTabletEvent>(e->timestamp(), e->type(), e->pointingDevice(), e->position(),
                                      e->globalPosition(), e->pressure(), e->xTilt(), e->yTilt(),
                                      e->tangentialPressure(), e->rotation(), e->z(),
                                      e->modifiers(), e->button(), e->buttons());
    std::unique_ptr<QEvent> copy(event.clone());
    if (auto* e = dynamic_cast<QTouchEvent*>(copy.get()))
        for (qsizetype i = 0; i < e->pointCount(); ++i) {
            const QEventPoint& p = e->point(i); // touch is delivered by scene position
            e->point(i) = QEventPoint(p.id(), p.state(), p.scenePosition(), p.globalPosition());
        }
    return copy; // keys and menus hold no shared state
}

// Keyboard and mouse input that arrives while long work keeps the window painted is held
// back, in order, for the next yield, as the host's modal loop held it back. A window
// manager's close request is not held: the X11 platform files it with user input, which
// is why the work processes all events and sorts them out here. A drag is refused then,
// as its data do not outlive it.
class InputHold : public QObject {
public:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (!receiver->isWindowType())
            return false; // windows pass input on to their widgets: taken there, once
        const QEvent::Type type = event->type();
        if (type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop) {
            event->ignore();
            return true;
        }
        if (!isUserInput(type))
            return false;
        held_.emplace_back(QPointer<QObject>(receiver), heldCopy(*event));
        return true;
    }
    // Hands the held input back to the event queue, to be delivered at the next chance.
    void release() {
        for (auto& [receiver, event] : held_)
            if (receiver)
                QCoreApplication::postEvent(receiver, event.release());
        held_.clear();
    }

private:
    std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> held_;
};

InputHold& inputHold() {
    static InputHold hold;
    return hold;
}
} // namespace

void releaseHeldInput() {
    if (onUserInterfaceThread())
        inputHold().release();
}

void yieldToEvents() {
    releaseHeldInput();
    if (!stopping())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (stopping())
        throw ProgramClosing{};
}

void keepResponsive() {
    using Clock = std::chrono::steady_clock;
    thread_local Clock::time_point last = Clock::now();
    if (stopping())
        throw ProgramClosing{};
    const Clock::time_point now = Clock::now();
    if (now - last < std::chrono::milliseconds(40))
        return;
    last = now;
    if (onUserInterfaceThread()) {
        QCoreApplication* app = QCoreApplication::instance();
        app->installEventFilter(&inputHold());
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        app->removeEventFilter(&inputHold());
    }
    if (stopping())
        throw ProgramClosing{};
}

bool programClosing() {
    return stopping();
}
void beginClosing() {
    closing = true;
}
void resetClosingForTest() {
    closing = false;
    stopRequest = 0;
}

void requestStop(int signal) {
    stopRequest.store(signal, std::memory_order_relaxed);
}
int stopSignal() {
    return stopRequest.load(std::memory_order_relaxed);
}

} // namespace mf
