#pragma once

// The format's action descriptors: the typed key-value trees that fills, artboards and layer
// effects keep their settings in. Parsed whole from a block, with bounds on nesting and size
// so that a crafted block costs no more than its bytes.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>
#include <vector>

namespace mf::psd {

struct DescriptorValue {
    enum class Type { Other, Object, List, Number, Text, Enum, Integer, Bool };
    Type type = Type::Other;
    double number = 0; // doubles, unit floats (unit in `id`) and integers
    QByteArray id;     // an object's class, a unit float's unit, an enumeration's value
    QString text;      // text
    QByteArray key;    // what the object holding it names it
    std::vector<DescriptorValue> items; // an object's, in order
    std::vector<DescriptorValue> list;

    // The object's item under `key`; null when absent or when this is no object.
    const DescriptorValue* get(QByteArrayView key) const;
    // Shorthands that give `fallback` when the item is missing or of another type.
    double numberAt(QByteArrayView key, double fallback = 0) const;
    bool flagAt(QByteArrayView key, bool fallback) const;
    QByteArray enumAt(QByteArrayView key) const;
    // The unit of a unit float under `key` ("#Prc", "#Pxl", "#Ang" ...); empty otherwise.
    QByteArray unitAt(QByteArrayView key) const;
};

// The descriptor of a block that starts with a 4-byte version (16) and then the descriptor
// itself, as 'GdFl', 'PtFl' and 'artb' do; nullopt when it cannot be read.
std::optional<DescriptorValue> versionedDescriptor(QByteArrayView block);
// A descriptor as it starts (name, class, items).
std::optional<DescriptorValue> parseDescriptor(QByteArrayView bytes);

} // namespace mf::psd
