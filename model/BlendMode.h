#pragma once

#include <QByteArrayView>
#include <QString>
#include <array>

namespace mf::model {

// Every blend mode a layer record or a group's divider can name, in the order of the
// format's keys. Unknown stands for a key no version of the format defines.
enum class BlendMode : quint8 {
    PassThrough,
    Normal,
    Dissolve,
    Darken,
    Multiply,
    ColorBurn,
    LinearBurn,
    DarkerColor,
    Lighten,
    Screen,
    ColorDodge,
    LinearDodge,
    LighterColor,
    Overlay,
    SoftLight,
    HardLight,
    VividLight,
    LinearLight,
    PinLight,
    HardMix,
    Difference,
    Exclusion,
    Subtract,
    Divide,
    Hue,
    Saturation,
    Color,
    Luminosity,
    Unknown
};

// A blend mode's four characters as the file stores them ("norm", "mul ").
using BlendKey = std::array<char, 4>;

BlendMode blendModeOfKey(const BlendKey& key);
// The mode an effect's descriptor names ('Nrml', 'Mltp', 'linearBurn' ...); Unknown for others.
BlendMode blendModeOfDescriptorName(QByteArrayView name);
// The mode's key; all zeros for Unknown.
BlendKey blendKeyOf(BlendMode mode);
// psd-tools' BlendMode names in lower case with spaces: "normal", "multiply", "color
// dodge", "linear dodge", "pass through"... An unknown mode is given by its stored key in
// single quotes, e.g. "'abcd'", bytes that are not printable ASCII as '?'.
QString blendModeName(BlendMode mode, const BlendKey& stored = {});

} // namespace mf::model
