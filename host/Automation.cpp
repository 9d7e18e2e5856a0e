/*
 * Implements Value's conversions and descriptions and the process-wide registry of automation
 * factories. Each conversion switches on the variant's active alternative and raises
 * err::TypeMismatch through mismatch() when that alternative has no such form. describe builds
 * call-record text from typeName and toText. add, remove and create all go through factories(), so
 * they share one static table keyed by programmatic identifier.
 */
#include "Automation.h"

#include <QHash>
#include <cmath>

namespace mf {

namespace {
[[noreturn]] void mismatch() {
    throw err::TypeMismatch.error();
}

// A function-local static is constructed on the first call, so the table exists whenever add or
// create first reaches it.
QHash<QString, AutomationRegistry::Factory>& factories() {
    static QHash<QString, AutomationRegistry::Factory> table;
    return table;
}
} // namespace

QString Value::toText() const {
    switch (type()) {
    case Type::Text:
        return std::get<QString>(v_);
    case Type::Bool:
        return std::get<bool>(v_) ? QStringLiteral("True") : QStringLiteral("False");
    case Type::Int16:
        return QString::number(std::get<qint16>(v_));
    case Type::Int32:
        return QString::number(std::get<qint32>(v_));
    case Type::Double:
        return QString::number(std::get<double>(v_));
    case Type::Empty:
        return QString();
    // Object leaves the switch and reaches mismatch(), which is [[noreturn]], so no return is
    // needed after the switch.
    case Type::Object:
        break;
    }
    mismatch();
}

bool Value::toBool() const {
    switch (type()) {
    case Type::Bool:
        return std::get<bool>(v_);
    case Type::Int16:
        return std::get<qint16>(v_) != 0;
    case Type::Int32:
        return std::get<qint32>(v_) != 0;
    case Type::Double:
        return std::get<double>(v_) != 0.0;
    default:
        mismatch();
    }
}

qint32 Value::toInt() const {
    switch (type()) {
    case Type::Int16:
        return std::get<qint16>(v_);
    case Type::Int32:
        return std::get<qint32>(v_);
    case Type::Bool:
        // True becomes -1 and False 0; toBool maps any nonzero integer back to true.
        return std::get<bool>(v_) ? -1 : 0;
    case Type::Double: {
        const double d = std::get<double>(v_);
        // Only whole, finite doubles within ±2147483647 convert: 3.0 gives 3, while 2.5, NaN,
        // infinity and 3e9 raise. The bound is symmetric, so -2147483648.0 raises too.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 2147483647.0)
            return static_cast<qint32>(d);
        mismatch();
    }
    default:
        mismatch();
    }
}

// Bool, Text, Empty and Object have no numeric form here and raise TypeMismatch.
double Value::toDouble() const {
    switch (type()) {
    case Type::Double:
        return std::get<double>(v_);
    case Type::Int16:
        return std::get<qint16>(v_);
    case Type::Int32:
        return std::get<qint32>(v_);
    default:
        mismatch();
    }
}

ObjectRef Value::toObject() const {
    // A stored null ObjectRef raises ObjectRequired, as does any other type; TypeMismatch is never
    // raised here.
    if (type() != Type::Object || !std::get<ObjectRef>(v_))
        throw err::ObjectRequired.error();
    return std::get<ObjectRef>(v_);
}

QString Value::typeName(Type t) {
    switch (t) {
    case Type::Empty:
        return QStringLiteral("Empty");
    case Type::Text:
        return QStringLiteral("Text");
    case Type::Bool:
        return QStringLiteral("Bool");
    case Type::Int16:
        return QStringLiteral("Int16");
    case Type::Int32:
        return QStringLiteral("Int32");
    case Type::Double:
        return QStringLiteral("Double");
    case Type::Object:
        return QStringLiteral("Object");
    }
    // Reached only for a value outside the enum, which gives an empty string.
    return {};
}

QString Value::describe() const {
    switch (type()) {
    case Type::Empty:
        return QStringLiteral("Empty");
    case Type::Text:
        // Only Text is quoted. Empty and Object carry no payload in the record, and the other
        // types show toText's form, e.g. Bool(True).
        return QStringLiteral("Text(\"%1\")").arg(std::get<QString>(v_));
    case Type::Object:
        return QStringLiteral("Object");
    default:
        return QStringLiteral("%1(%2)").arg(typeName(type()), toText());
    }
}

void AutomationRegistry::add(const QString& progId, Factory factory) {
    // insert replaces a factory already registered under the same progId.
    factories().insert(progId, std::move(factory));
}

void AutomationRegistry::remove(const QString& progId) {
    factories().remove(progId);
}

ObjectRef AutomationRegistry::create(const QString& progId) {
    const auto it = factories().constFind(progId);
    // An empty std::function counts as unregistered, and a factory that returns null raises the
    // same error.
    ObjectRef object = it != factories().constEnd() && *it ? (*it)() : nullptr;
    if (!object)
        throw err::CannotCreateObject.error();
    return object;
}

} // namespace mf
