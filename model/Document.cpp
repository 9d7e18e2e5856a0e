/*
 * Gives the model's enumerations their lower-case names and counts a document's layers that are
 * not groups.
 */
#include "Document.h"

#include <array>

namespace mf::model {

// Indexed by the enum's value, so the order must follow MemberKind's declaration; a value outside
// it is not checked.
QString memberKindName(MemberKind kind) {
    static const char* const names[] = {"pixel",      "text", "shape", "smart object",
                                        "adjustment", "fill", "group"};
    return QLatin1String(names[int(kind)]);
}

QString colourModeName(ColourMode mode) {
    switch (mode) {
    case ColourMode::Bitmap:
        return QStringLiteral("bitmap");
    case ColourMode::Grayscale:
        return QStringLiteral("grayscale");
    case ColourMode::Indexed:
        return QStringLiteral("indexed");
    case ColourMode::Rgb:
        return QStringLiteral("rgb");
    case ColourMode::Cmyk:
        return QStringLiteral("cmyk");
    case ColourMode::Multichannel:
        return QStringLiteral("multichannel");
    case ColourMode::Duotone:
        return QStringLiteral("duotone");
    case ColourMode::Lab:
        return QStringLiteral("lab");
    }
    // Reached only for a value that is not a named enumerator, such as 5 cast to ColourMode; the
    // result is an empty string.
    return {};
}

QString effectName(Effect effect) {
    static const std::array<const char*, kEffectKinds> names{
        "drop shadow", "outer glow", "pattern overlay", "gradient overlay", "colour overlay",
        "satin",       "inner glow", "inner shadow",    "stroke",           "bevel and emboss"};
    // at() throws std::out_of_range for a value at or past kEffectKinds rather than reading beyond
    // the array.
    return QString::fromLatin1(names.at(size_t(effect)));
}

// Walks the tree with an explicit stack rather than by recursion, so deep nesting does not grow
// the call stack. For a count, the order of visits does not matter.
qint64 Document::layerCount() const {
    qint64 total = 0;
    std::vector<const Member*> pending;
    for (const Member& m : members)
        pending.push_back(&m);
    while (!pending.empty()) {
        const Member* m = pending.back();
        pending.pop_back();
        // A group adds nothing itself, but its children are still pushed. For example, a group of
        // two layers beside one layer counts 3.
        total += m->isGroup() ? 0 : 1;
        for (const Member& c : m->children)
            pending.push_back(&c);
    }
    return total;
}

} // namespace mf::model
