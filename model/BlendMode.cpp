#include "BlendMode.h"

#include <cstring>

namespace mf::model {

namespace {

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
static_assert(std::size(kBlendModes) == size_t(BlendMode::Unknown));

} // namespace

BlendMode blendModeOfKey(const BlendKey& key) {
    for (size_t i = 0; i < std::size(kBlendModes); ++i)
        if (std::memcmp(kBlendModes[i].key, key.data(), 4) == 0)
            return BlendMode(i);
    return BlendMode::Unknown;
}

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
    for (char c : stored)
        quoted += c >= 0x20 && c < 0x7f ? QChar::fromLatin1(c) : QChar(u'?');
    return quoted + u'\'';
}

} // namespace mf::model
