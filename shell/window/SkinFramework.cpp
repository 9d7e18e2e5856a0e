/*
 * Keeps an ordered log in calls_ of every call, get and put, then acts only on a few member
 * numbers. Call 2 reads a file's text into styleSheet_, and call 3 applies that text to the window
 * passed in. Members 1, 5 and 10 hold one integer and two flags, which get returns and put stores.
 */
#include "SkinFramework.h"

#include <QFile>
#include <QWidget>

namespace mf {

void SkinFramework::call(int member, const QVariantList& args, QWidget* window) {
    // Logged before any check, so an unknown member or a call with missing arguments still shows
    // in calls().
    calls_.append({member, QStringLiteral("call"), args});
    if (member == 2 && !args.isEmpty()) {
        QFile file(args.first().toString());
        // A file that fails to open leaves the style sheet loaded earlier in place.
        if (file.open(QIODevice::ReadOnly))
            styleSheet_ = QString::fromUtf8(file.readAll());
    } else if (member == 3 && window) {
        // Applies whatever was loaded last, which is an empty sheet if no member-2 call has
        // succeeded.
        window->setStyleSheet(styleSheet_);
    }
}

QVariant SkinFramework::get(int member) {
    calls_.append({member, QStringLiteral("get"), {}});
    switch (member) {
    case 1:
        return options_;
    case 5:
        return member5_;
    case 10:
        return member10_;
    default:
        return {};
    }
}

void SkinFramework::put(int member, const QVariant& value) {
    calls_.append({member, QStringLiteral("put"), {value}});
    // A value that is not a number becomes 0 through toInt.
    if (member == 1)
        options_ = value.toInt();
    else if (member == 5)
        member5_ = value.toBool();
    else if (member == 10)
        member10_ = value.toBool();
}

} // namespace mf
