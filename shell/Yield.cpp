#include "Yield.h"

#include "AppError.h"

#include <QCoreApplication>

namespace mf {

namespace {
bool closing = false;
}

void yieldToEvents() {
    if (!closing)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (closing)
        throw ProgramClosing{};
}

bool programClosing() {
    return closing;
}
void beginClosing() {
    closing = true;
}
void resetClosingForTest() {
    closing = false;
}

} // namespace mf
