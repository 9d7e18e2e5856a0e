#pragma once

// An adjustment layer's settings as its block stores them, free of the file's layout. What
// they do to a colour is the renderer's business.

#include "Document.h"

#include <QRgb>
#include <array>
#include <vector>

namespace mf::model {

enum class AdjustmentKind {
    Levels,
    Curves,
    BrightnessContrast,
    Exposure,
    HueSaturation,
    ColourBalance,
    BlackAndWhite,
    PhotoFilter,
    ChannelMixer,
    Invert,
    Posterize,
    Threshold,
    GradientMap,
    SelectiveColour,
    Vibrance,
    ColourLookup,
};

// One channel's levels, in 0 to 255 (gamma 0.1 to 9.99).
struct LevelsRecord {
    int inputFloor = 0, inputCeiling = 255, outputFloor = 0, outputCeiling = 255;
    double gamma = 1;
};

// A curve as points (input, output), 0 to 255, by input; or a 256-entry map.
struct Curve {
    std::vector<std::pair<int, int>> points;
    std::vector<quint8> map; // 256 entries when the curve is a map
    bool isIdentity() const { return points.empty() && map.empty(); }
};

struct HueRange {
    // The range's four points on the hue circle (degrees, 0 to 359, the first two below the
    // centre, as the dialog's sliders), and its changes.
    std::array<int, 4> points{};
    int hue = 0, saturation = 0, lightness = 0;
};

// A 3D lookup table: size³ colours, red varying fastest, 0 to 1.
struct ColourLookupTable {
    int size = 0;
    std::vector<float> rgb; // 3 a colour
};

struct Adjustment {
    AdjustmentKind kind = AdjustmentKind::Invert;

    // Levels: the composite's record, then red, green and blue's. Curves likewise, a channel
    // left identity when it has none.
    std::array<LevelsRecord, 4> levels{};
    std::array<Curve, 4> curves{};

    // Brightness/contrast: brightness −150 to 150, contrast −50 to 100 (legacy: −100 to 100).
    int brightness = 0, contrast = 0;
    bool legacy = false;

    // Exposure: stops, offset (−0.5 to 0.5), gamma correction (0.01 to 9.99).
    double exposure = 0, offset = 0, gamma = 1;

    // Hue/saturation: the master's changes in `master`, the six ranges (reds, yellows,
    // greens, cyans, blues, magentas); colourise with its own hue, saturation and lightness.
    bool colourise = false;
    int colouriseHue = 0, colouriseSaturation = 25, colouriseLightness = 0;
    HueRange master;
    std::array<HueRange, 6> ranges{};

    // Colour balance: cyan–red, magenta–green, yellow–blue, −100 to 100, for shadows, midtones
    // and highlights.
    std::array<std::array<int, 3>, 3> balance{};
    bool preserveLuminosity = true; // colour balance and photo filter

    // Black & white: red, yellow, green, cyan, blue, magenta weights (percent), and the tint.
    std::array<int, 6> weights{40, 60, 40, 60, 20, 80};
    bool tint = false;
    QRgb tintColour = 0xFFE1D3B3;

    // Photo filter: the filter's colour and density (percent).
    QRgb filterColour = 0xFFEC8A00;
    int density = 25;

    // Channel mixer: per output channel (red, green, blue) its red, green, blue and black
    // (unused in RGB) sources and constant, percent; a monochrome mixer uses the first row.
    bool monochrome = false;
    std::array<std::array<int, 5>, 3> mixer{{{100, 0, 0, 0, 0}, {0, 100, 0, 0, 0}, {0, 0, 100, 0, 0}}};

    // Posterize: levels; threshold: the level from which pixels are white.
    int posterizeLevels = 4, threshold = 128;

    // Gradient map (its `reverse` and `dither` flags are the gradient's).
    GradientFill gradient;

    // Selective colour: relative or absolute; per range (reds, yellows, greens, cyans, blues,
    // magentas, whites, neutrals, blacks) its cyan, magenta, yellow and black change, −100 to
    // 100 percent.
    bool absolute = false;
    std::array<std::array<int, 4>, 9> selective{};

    // Vibrance: vibrance and saturation, −100 to 100.
    int vibrance = 0, saturation = 0;

    ColourLookupTable lookup;
};

} // namespace mf::model
