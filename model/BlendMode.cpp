/*
 * Maps blend modes among three forms: the four-character keys of layer records, the names that
 * effects' descriptors use, and lower-case display names. Two tables indexed by BlendMode's values
 * hold these forms, so a mode's value is its row and a matching row's index is the mode. Each
 * table is checked at compile time to hold one row per mode before Unknown. Lookups scan the rows
 * in order and fall back to Unknown when nothing matches.
 */
#include "BlendMode.h"

#include <cstring>

namespace mf::model {

namespace {

// Room for four characters plus the literal's terminator; only the first four bytes are ever
// compared or copied.
struct BlendEntry {
    char key[5];
    const char* name;
};

// Indexed by BlendMode.
constexpr BlendEntry kBlendModes[] = {
    {"pass", "pass through"},  {"norm", "normal"},       {"diss", "dissolve"},
    {"dark", "darken"},        {"mul ", "multiply"},     {"idiv", "color burn"},
    {"lbrn", "linear burn"},   {"dkCl", "darker color"}, {"lite", "lighten"},
    {"scrn", "screen"},        {"div ", "color dodge"},  {"lddg", "linear dodge"},
    {"lgCl", "lighter color"}, {"over", "overlay"},      {"sLit", "soft light"},
    {"hLit", "hard light"},    {"vLit", "vivid light"},  {"lLit", "linear light"},
    {"pLit", "pin light"},     {"hMix", "hard mix"},     {"diff", "difference"},
    {"smud", "exclusion"},     {"fsub", "subtract"},     {"fdiv", "divide"},
    {"hue ", "hue"},           {"sat ", "saturation"},   {"colr", "color"},
    {"lum ", "luminosity"}};
// Ties the table to the enum: a mode added without a row, or a row without a mode, stops the
// build.
static_assert(std::size(kBlendModes) == size_t(BlendMode::Unknown));

// As effects' descriptors name them ('BlnM' enumerations), indexed by BlendMode: older files
// write four characters where they can, newer ones the words.
struct DescriptorNames {
    const char* old;
    const char* current;
};
// Where both forms are the same, e.g. "linearBurn", either comparison matches the one row.
constexpr DescriptorNames kDescriptorNames[] = {{"passThrough", "passThrough"},
                                                {"Nrml", "normal"},
                                                {"Dslv", "dissolve"},
                                                {"Drkn", "darken"},
                                                {"Mltp", "multiply"},
                                                {"CBrn", "colorBurn"},
                                                {"linearBurn", "linearBurn"},
                                                {"darkerColor", "darkerColor"},
                                                {"Lghn", "lighten"},
                                                {"Scrn", "screen"},
                                                {"CDdg", "colorDodge"},
                                                {"linearDodge", "linearDodge"},
                                                {"lighterColor", "lighterColor"},
                                                {"Ovrl", "overlay"},
                                                {"SftL", "softLight"},
                                                {"HrdL", "hardLight"},
                                                {"vividLight", "vividLight"},
                                                {"linearLight", "linearLight"},
                                                {"pinLight", "pinLight"},
                                                {"hardMix", "hardMix"},
                                                {"Dfrn", "difference"},
                                                {"Xclu", "exclusion"},
                                                {"blendSubtraction", "blendSubtraction"},
                                                {"blendDivide", "blendDivide"},
                                                {"H   ", "hue"},
                                                {"Strt", "saturation"},
                                                {"Clr ", "color"},
                                                {"Lmns", "luminosity"}};
static_assert(std::size(kDescriptorNames) == size_t(BlendMode::Unknown));

} // namespace

// Exactly four bytes are compared, so case and padding count: "mul " gives Multiply, while "MUL "
// or "mul" followed by a zero byte gives Unknown.
BlendMode blendModeOfKey(const BlendKey& key) {
    for (size_t i = 0; i < std::size(kBlendModes); ++i)
        if (std::memcmp(kBlendModes[i].key, key.data(), 4) == 0)
            return BlendMode(i);
    return BlendMode::Unknown;
}

// Comparing the view with a C string compares contents, so "Mltp" and "multiply" both give
// Multiply (row 4).
BlendMode blendModeOfDescriptorName(QByteArrayView name) {
    for (size_t i = 0; i < std::size(kDescriptorNames); ++i)
        if (name == kDescriptorNames[i].old || name == kDescriptorNames[i].current)
            return BlendMode(i);
    return BlendMode::Unknown;
}

// Unknown, or any value past it, leaves the zero-initialised key.
BlendKey blendKeyOf(BlendMode mode) {
    BlendKey key{};
    if (mode < BlendMode::Unknown)
        std::memcpy(key.data(), kBlendModes[size_t(mode)].key, 4);
    return key;
}

QString blendModeName(BlendMode mode, const BlendKey& stored) {
    if (mode < BlendMode::Unknown)
        return QLatin1String(kBlendModes[size_t(mode)].name);
    // Kept apart from the names by its quotes.
    QString quoted = QStringLiteral("'");
    // Where char is signed, bytes above 0x7f are negative and fail the first test, so they also
    // become '?'.
    for (char c : stored)
        quoted += c >= 0x20 && c < 0x7f ? QChar::fromLatin1(c) : QChar(u'?');
    return quoted + u'\'';
}

} // namespace mf::model
