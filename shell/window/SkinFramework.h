#pragma once

#include <QList>
#include <QString>
#include <QVariant>

class QWidget;

namespace mf {

// Stand-in for the skin component: the same members, reached by dispatch number.
// The skin file holds a Qt style sheet, which member 3 applies to a window.
class SkinFramework {
public:
    struct Call {
        int member;
        QString kind; // "call", "get" or "put"
        QVariantList args;
    };

    // Member 2 (load skin: file, ini section) and 3 (apply to a window).
    void call(int member, const QVariantList& args, QWidget* window = nullptr);
    QVariant get(int member);
    void put(int member, const QVariant& value);

    const QList<Call>& calls() const { return calls_; }
    const QString& styleSheet() const { return styleSheet_; }

private:
    QList<Call> calls_;
    QString styleSheet_;
    int options_ = 0; // member 1
    bool member5_ = false;
    bool member10_ = false;
};

} // namespace mf
