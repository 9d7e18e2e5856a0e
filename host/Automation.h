#pragma once

#include "AppError.h"
#include "Document.h"
#include "PixelRows.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

namespace mf {

class AutomationObject;
using ObjectRef = std::shared_ptr<AutomationObject>;

// A typed argument or result of a late-bound call. A 16-bit integer stays
// distinguishable from a 32-bit one, as the host interface requires.
class Value {
public:
    enum class Type { Empty, Text, Bool, Int16, Int32, Double, Object };

    Value() = default;
    Value(const QString& text) : v_(text) {}
    Value(const char* text) : v_(QString::fromUtf8(text)) {}
    Value(ObjectRef object) : v_(std::move(object)) {}
    static Value boolean(bool b) { return Value(Storage(b)); }
    static Value int16(qint16 i) { return Value(Storage(i)); }
    static Value int32(qint32 i) { return Value(Storage(i)); }
    static Value real(double d) { return Value(Storage(d)); }

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isEmpty() const { return type() == Type::Empty; }

    // Conversions raise err::TypeMismatch when the value has no such form.
    QString toText() const;
    bool toBool() const;
    qint32 toInt() const; // Int16, Int32, Bool, or an integral Double
    double toDouble() const;
    ObjectRef toObject() const; // never null

    // "Empty", "Text", "Bool", "Int16", "Int32", "Double" or "Object".
    static QString typeName(Type t);
    // For call records: the type name and the value, e.g. Int16(2), Text("a.psd").
    QString describe() const;

private:
    using Storage = std::variant<std::monostate, QString, bool, qint16, qint32, double, ObjectRef>;
    explicit Value(Storage s) : v_(std::move(s)) {}
    Storage v_;
};

using Args = std::vector<Value>;

// A host object whose members are called by name at run time. A failing call raises
// AppError; a member the object does not have raises err::NoSuchMember.
class AutomationObject {
public:
    virtual ~AutomationObject() = default;
    virtual Value call(const QString& member, const Args& args = {}) = 0;
};

// A layer object whose host can hand its pixels over directly, row by row, without the
// clipboard: what the command line exports from.
class PixelProvider {
public:
    virtual ~PixelProvider() = default;
    // Empty when the layer has no pixels on the canvas. The rows stay readable after the
    // document is closed, from any thread.
    virtual PixelSource pixels() = 0;
};

// The document model's vocabulary, as the seam passes it on.
using model::BlendKey;
using model::BlendMode;
using model::ColourMode;
using model::MemberKind;

// A member's facts as psd-tools reports them.
struct MemberFacts {
    MemberKind kind = MemberKind::Pixel;
    bool visible = true;   // the member's own flag; a hidden group does not clear its members'
    int opacity = 255;     // 0-255
    int fillOpacity = 255; // 0-255
    BlendMode blendMode = BlendMode::Normal;
    BlendKey blendKey = model::blendKeyOf(BlendMode::Normal); // as stored: names an Unknown one
    bool clipping = false;                                    // clipped to the member below it
    // In canvas pixels, not cut to the canvas: the layer record's rectangle (psd-tools'
    // bbox); a fill layer's zero right or bottom edge stands for the canvas's; a group's
    // is the union of its visible members' that are not (0, 0, 0, 0), or all zero.
    qint64 left = 0, top = 0, right = 0, bottom = 0;
    bool outsideCanvas = false; // a layer with pixels, none of them inside the canvas
};

// A member (layer or group) that can tell what it is without decoding anything.
class FactsProvider {
public:
    virtual ~FactsProvider() = default;
    virtual MemberFacts facts() = 0;
    // The member in its document's model, valid as long as the document's view is held.
    virtual const model::Member& modelMember() = 0;
};

struct DocumentFacts {
    qint64 width = 0, height = 0;
    ColourMode colourMode = ColourMode::Rgb;
    int depth = 8;                 // bits per channel
    QByteArray iccProfile;         // the embedded profile; empty without one
    bool profileIsNotSrgb = false; // an RGB document in other colours than sRGB's
};

// A document that can describe itself and hand its pixels over in sRGB.
class DocumentProvider {
public:
    virtual ~DocumentProvider() = default;
    virtual DocumentFacts documentFacts() = 0;
    // From the next pixels() on, the members of an RGB document whose profile is not sRGB
    // hand their pixels over converted to sRGB, for programs that ignore profiles. Other
    // documents are not affected.
    virtual void setConvertToSrgb(bool convert) = 0;
    // The model and the members' rows, for drawing the document as it shows; toSrgb as
    // setConvertToSrgb asks. The view stays readable after the document is closed.
    virtual model::DocumentView view() = 0;
};

// Creates automation objects from a programmatic identifier.
class AutomationRegistry {
public:
    using Factory = std::function<ObjectRef()>;
    static void add(const QString& progId, Factory factory);
    static void remove(const QString& progId);
    // Raises err::CannotCreateObject when nothing is registered under progId or the
    // factory yields nothing; a factory may raise too.
    static ObjectRef create(const QString& progId);
};

inline const QString kHostProgId = QStringLiteral("Photoshop.Application");

} // namespace mf
