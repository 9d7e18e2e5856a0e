/*
 * Parses descriptor bytes into a DescriptorValue tree with a recursive reader over one byte range.
 * Reader consumes big-endian fields from a cursor. Every read goes through need, which throws
 * Malformed when fewer bytes remain, and enter counts each value and checks its nesting depth
 * against fixed limits. parseDescriptor turns Malformed and allocation failure into nullopt, so
 * callers get a whole tree or nothing. The accessors search an object's items linearly and fall
 * back when a key is absent or of another type.
 */
#include "Descriptor.h"

#include <bit>
#include <cstring>

namespace mf::psd {

namespace {

// Thrown anywhere inside Reader and caught only by parseDescriptor.
struct Malformed {};

class Reader {
public:
    explicit Reader(QByteArrayView bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    // Layout: a Unicode display name, the class id, an item count, then a key, a 4-byte type and
    // the value for each item.
    DescriptorValue descriptor(int depth) {
        enter(depth);
        DescriptorValue v;
        v.type = DescriptorValue::Type::Object;
        unicode(); // the class's display name
        v.id = id();
        const quint32 count = u32();
        // Checked before reserve: a count of 0xFFFFFFFF in a 100-byte block fails here instead of
        // reserving room for four billion items.
        need(quint64(count) * 8); // each item takes a key and a type at least
        v.items.reserve(count);
        for (quint32 i = 0; i < count; ++i) {
            QByteArray key = id();
            // The key is read before the value and set afterwards because value() returns a fresh
            // DescriptorValue with no key.
            v.items.push_back(value(os(), depth + 1));
            v.items.back().key = std::move(key);
        }
        return v;
    }

private:
    // kMaxDepth bounds the recursion. kMaxValues bounds the values of the whole parse through
    // values_, including each number of a unit-float list.
    static constexpr int kMaxDepth = 32;
    static constexpr int kMaxValues = 100000;

    void enter(int depth) {
        if (depth > kMaxDepth || ++values_ > kMaxValues)
            throw Malformed{};
    }
    void need(quint64 n) const {
        // Compared in 64 bits against the bytes left, so a length such as count * 2 near 8.6e9
        // cannot overflow the pointer arithmetic.
        if (n > quint64(end_ - p_))
            throw Malformed{};
    }
    const char* take(quint64 n) {
        need(n);
        const char* at = p_;
        p_ += n;
        return at;
    }
    quint32 u32() {
        const auto* b = reinterpret_cast<const uchar*>(take(4));
        // Big-endian: bytes 00 00 01 02 give 258.
        return quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | b[3];
    }
    quint64 u64() {
        const quint64 high = u32();
        return high << 32 | u32();
    }
    // Reinterprets the 64 bits as an IEEE double without conversion.
    double f64() { return std::bit_cast<double>(u64()); }
    QByteArray os() { return QByteArray(take(4), 4); }
    // A key or class: 4 bytes when its length says 0, else that many.
    QByteArray id() {
        const quint32 n = u32();
        return n == 0 ? os() : QByteArray(take(n), n);
    }
    QString unicode() {
        const quint32 n = u32();
        // n counts big-endian UTF-16 code units, so 2n bytes are taken. Trailing zero units are
        // dropped from the result.
        const auto* b = reinterpret_cast<const uchar*>(take(quint64(n) * 2));
        QString s(qsizetype(n), Qt::Uninitialized);
        for (quint32 i = 0; i < n; ++i)
            s[i] = QChar(char16_t(b[2 * i] << 8 | b[2 * i + 1]));
        while (s.endsWith(QChar(0)))
            s.chop(1);
        return s;
    }
    // Skips a length-prefixed block. Its bytes are not kept, and the value stays Type::Other.
    void blob() { take(u32()); }

    // A reference is a count of parts, each a 4-byte kind followed by fields that depend on the
    // kind. need(count * 4) rejects a count that cannot fit even the kinds. An unknown kind throws
    // because its length cannot be known.
    void reference() {
        const quint32 count = u32();
        need(quint64(count) * 4);
        for (quint32 i = 0; i < count; ++i) {
            const QByteArray kind = os();
            if (kind == "prop") {
                // The comma operator evaluates left to right, so the fields are consumed in the
                // order written.
                unicode(), id(), id();
            } else if (kind == "Clss") {
                unicode(), id();
            } else if (kind == "Enmr") {
                unicode(), id(), id(), id();
            } else if (kind == "rele") {
                unicode(), id(), u32();
            } else if (kind == "Idnt" || kind == "indx") {
                u32();
            } else if (kind == "name") {
                unicode(), id(), unicode();
            } else {
                throw Malformed{};
            }
        }
    }

    DescriptorValue value(const QByteArray& type, int depth) {
        using T = DescriptorValue::Type;
        // descriptor() calls enter itself, so a nested object is counted once.
        if (type == "Objc" || type == "GlbO")
            return descriptor(depth);
        enter(depth);
        DescriptorValue v;
        if (type == "VlLs") {
            v.type = T::List;
            const quint32 count = u32();
            // Each list entry has at least its 4-byte type.
            need(quint64(count) * 4);
            v.list.reserve(count);
            for (quint32 i = 0; i < count; ++i)
                v.list.push_back(value(os(), depth + 1));
        } else if (type == "doub") {
            v.type = T::Number, v.number = f64();
        } else if (type == "UntF") {
            v.type = T::Number, v.id = os(), v.number = f64();
        } else if (type == "UnFl") {
            v.type = T::List, v.id = os();
            const quint32 count = u32();
            // Each double takes 8 bytes. Each one is also counted by enter, so a long float list
            // counts against kMaxValues.
            need(quint64(count) * 8);
            for (quint32 i = 0; i < count; ++i) {
                enter(depth + 1);
                DescriptorValue n;
                n.type = T::Number, n.id = v.id, n.number = f64();
                v.list.push_back(std::move(n));
            }
        } else if (type == "TEXT") {
            v.type = T::Text, v.text = unicode();
        } else if (type == "enum") {
            v.type = T::Enum;
            id(); // the enumeration's type
            v.id = id();
        } else if (type == "long") {
            // Signed 32-bit: 0xFFFFFFFF gives -1.
            v.type = T::Integer, v.number = qint32(u32());
        } else if (type == "comp") {
            // A signed 64-bit integer held as a double, so magnitudes above 2^53 lose precision.
            v.type = T::Integer, v.number = double(qint64(u64()));
        } else if (type == "bool") {
            // One byte; any nonzero byte is true.
            v.type = T::Bool, v.number = *take(1) != 0;
        } else if (type == "type" || type == "GlbC") {
            // The type stays Other, but id keeps the class for callers.
            unicode(), v.id = id();
        } else if (type == "alis" || type == "tdta" || type == "Pth ") {
            blob();
        } else if (type == "obj ") {
            // Consumed only to reach the next item; the value stays Other.
            reference();
        } else {
            throw Malformed{}; // 'ObAr' and anything unknown: its length cannot be known
        }
        return v;
    }

    const char* p_;
    const char* end_;
    int values_ = 0;
};

} // namespace

// Linear search, so with duplicate keys the first wins. A non-object has no items and gives null.
const DescriptorValue* DescriptorValue::get(QByteArrayView key) const {
    for (const DescriptorValue& v : items)
        if (v.key == key)
            return &v;
    return nullptr;
}

double DescriptorValue::numberAt(QByteArrayView key, double fallback) const {
    const DescriptorValue* v = get(key);
    // Both plain doubles and integers count as numbers.
    return v && (v->type == Type::Number || v->type == Type::Integer) ? v->number : fallback;
}

bool DescriptorValue::flagAt(QByteArrayView key, bool fallback) const {
    const DescriptorValue* v = get(key);
    return v && v->type == Type::Bool ? v->number != 0 : fallback;
}

QByteArray DescriptorValue::enumAt(QByteArrayView key) const {
    const DescriptorValue* v = get(key);
    return v && v->type == Type::Enum ? v->id : QByteArray();
}

QByteArray DescriptorValue::unitAt(QByteArrayView key) const {
    const DescriptorValue* v = get(key);
    // Only a Number carries a unit; a plain 'doub' has an empty id and yields an empty result too.
    return v && v->type == Type::Number ? v->id : QByteArray();
}

// Starts at depth 0 with a fresh value count. Bytes after the descriptor are ignored.
std::optional<DescriptorValue> parseDescriptor(QByteArrayView bytes) {
    try {
        return Reader(bytes).descriptor(0);
    } catch (const Malformed&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// The 4-byte version is skipped without checking its value.
std::optional<DescriptorValue> versionedDescriptor(QByteArrayView block) {
    if (block.size() < 4)
        return std::nullopt;
    return parseDescriptor(block.sliced(4));
}

} // namespace mf::psd
