#pragma once

#include "BlendMode.h"
#include "PixelRows.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QRgb>
#include <QString>
#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace mf {
class SrgbConverter;
}

namespace mf::model {

// What a member of a document's layer tree is, as psd-tools classifies it.
enum class MemberKind { Pixel, Text, Shape, SmartObject, Adjustment, Fill, Group };
// "pixel", "text", "shape", "smart object", "adjustment", "fill" or "group".
QString memberKindName(MemberKind kind);

// The format's colour modes, numbered as its header numbers them.
enum class ColourMode : quint16 {
    Bitmap = 0,
    Grayscale = 1,
    Indexed = 2,
    Rgb = 3,
    Cmyk = 4,
    Multichannel = 7,
    Duotone = 8,
    Lab = 9
};
// "rgb", "grayscale", "cmyk", "lab", "indexed", "bitmap", "duotone" or "multichannel".
QString colourModeName(ColourMode mode);

// Canvas coordinates; 64-bit so that differences of crafted i32 bounds cannot overflow.
struct Bounds {
    qint64 left = 0, top = 0, right = 0, bottom = 0;
    qint64 width() const { return right > left ? right - left : 0; }
    qint64 height() const { return bottom > top ? bottom - top : 0; }
    bool isEmpty() const { return width() == 0 || height() == 0; }
    bool overlaps(const Bounds& o) const {
        return std::max(left, o.left) < std::min(right, o.right) &&
               std::max(top, o.top) < std::min(bottom, o.bottom);
    }
    bool operator==(const Bounds&) const = default;
};

// A member's pixel mask, as its record describes it.
struct RasterMask {
    bool present = false;
    Bounds bounds;
    quint8 defaultColour = 0; // outside the bounds: 0 or 255
    bool disabled = false;
    bool positionRelative = false; // to the layer
    bool invert = false;           // when blending; obsolete
    quint8 density = 255;
    double feather = 0; // in pixels
};

// A member's vector mask ('vmsk', or 'vsms' as a shape's origin writes it). Its path
// records stay in the file, found by their place there.
struct VectorMask {
    bool present = false;
    bool invert = false;
    bool notLinked = false;
    bool disabled = false;
    quint8 density = 255;
    double feather = 0;
    quint64 pathOffset = 0, pathLength = 0; // of the 26-byte path records
};

// An artboard: a group shown as a board of its own, its members cut to its rectangle over
// its background.
struct Artboard {
    Bounds rect;
    std::optional<QRgb> background; // none: transparent
};

// The kinds of layer effect, in the host's drawing order.
enum class Effect : quint8 {
    DropShadow,
    OuterGlow,
    PatternOverlay,
    GradientOverlay,
    ColourOverlay,
    Satin,
    InnerGlow,
    InnerShadow,
    Stroke,
    Bevel
};
inline constexpr int kEffectKinds = 10;
// "drop shadow", "outer glow" ... "bevel and emboss".
QString effectName(Effect effect);

// A shadow or glow: the layer's shape (or, inside it, its outside) spread or choked, blurred
// and offset. Sizes and distance in pixels, the effects' scale applied.
struct OuterEffect {
    std::optional<QRgb> colour; // none when its colour model is not RGB
    BlendMode mode = BlendMode::Multiply;
    float opacity = 0.75f;
    double angle = 120; // degrees; where the light comes from
    double distance = 0;
    double spread = 0; // percent of the size
    double size = 0;
    bool knockout = true;     // the layer hides its own shadow
    bool plainContour = true; // the contour is the identity
    double noise = 0;         // percent
    double range = 100;       // a glow's, percent: below 100 it is stronger
    bool exact = true;        // a glow's technique is soft, not precise (or a shadow)
    bool fromCentre = false;  // an inner glow's source is the centre, not the edge
};

// A gradient fill's settings ('GdFl'). Locations run 0 to 4096 over the gradient; a
// midpoint (0 to 100 percent) puts the halfway mix of a stop and the one before it.
struct GradientFill {
    enum class Style { Linear, Radial, Angle, Reflected, Diamond };
    struct ColourStop {
        int location = 0, midpoint = 50;
        QRgb colour = 0xFF000000;
    };
    struct OpacityStop {
        int location = 0, midpoint = 50;
        double opacity = 1; // 0 to 1
    };
    Style style = Style::Linear;
    double angle = 90;  // degrees, counterclockwise from the right
    double scale = 100; // percent
    bool reverse = false, dither = false;
    bool alignWithLayer = true;
    double offsetX = 0, offsetY = 0; // percent of the reference box
    double smoothness = 4096;        // 'Intr', 0 to 4096
    bool noise = false;              // a noise gradient: not drawn
    int approximatedStops = 0;       // foreground or background colours, taken as black or white
    int unreadableStops = 0;         // colours of models that are not read
    std::vector<ColourStop> colours; // by location
    std::vector<OpacityStop> opacities;
};

// A pattern's pixels as straight ARGB32 in the document's colours, row by row.
struct Pattern {
    int width = 0, height = 0;
    std::vector<QRgb> pixels;
};

// A pattern fill's settings ('PtFl'); `pattern` is null when the document holds no
// readable pattern of its id.
struct PatternFill {
    QString id, name;
    double scale = 100;            // percent
    double phaseX = 0, phaseY = 0; // pixels
    bool alignWithLayer = true;
    std::shared_ptr<const Pattern> pattern;
};

struct Adjustment;

// An overlay effect: a colour, gradient or pattern over the layer's own content, in its mode.
struct Overlay {
    Effect kind = Effect::ColourOverlay; // or GradientOverlay, PatternOverlay
    std::optional<QRgb> colour;          // a colour overlay's, when its model is RGB
    std::optional<GradientFill> gradient;
    std::optional<PatternFill> pattern;
    BlendMode mode = BlendMode::Normal;
    float opacity = 1;
};

// A layer or group. Groups list their children top-most first, as a layers panel does.
struct Member {
    static constexpr int kComposite = -1; // no record: the composite, or a group without one

    MemberKind kind = MemberKind::Pixel;
    QString name;
    bool visible = true; // the member's own flag; a hidden group does not clear its members'
    quint8 opacity = 255;
    quint8 fillOpacity = 255;
    // A group's is its divider's, which overrides the record's own.
    BlendMode blendMode = BlendMode::Normal;
    BlendKey blendKey = blendKeyOf(BlendMode::Normal); // as stored; names an Unknown mode
    bool clipping = false;                             // clipped to the member below it
    Bounds bounds;             // the record's rectangle, not cut to the canvas
    bool hasPixelData = false; // a colour channel holds more than its compression code
    RasterMask mask;           // the pixel mask: the real user mask when the record has one
    VectorMask vectorMask;
    bool hasEffects = false; // carries layer effects, enabled or not
    // The kinds enabled, one bit each by Effect, the master switch applied; unknown when the
    // effects are only in the older binary records or cannot be read.
    std::optional<quint16> enabledEffects;
    // The enabled overlays, bottom-most first: patterns, gradients, colours, as the host
    // draws them.
    std::vector<Overlay> overlays;
    std::vector<OuterEffect> dropShadows;              // likewise
    std::vector<OuterEffect> outerGlows;               // likewise, without distance or knockout
    std::vector<OuterEffect> innerShadows, innerGlows; // inside the shape, without knockout
    // "Blend interior effects as group": they become part of the content, under its mode.
    bool blendInteriorAsGroup = false;
    std::optional<QRgb> fillColour; // a solid colour fill's, when it is RGB
    std::optional<GradientFill> gradientFill;
    std::optional<PatternFill> patternFill;
    // An adjustment layer's settings; null when its block cannot be read.
    std::shared_ptr<const Adjustment> adjustment;
    bool blendClippedAsGroup = true; // a clipping base's layers blend onto it first
    bool blendIf = false;            // blending ranges that are not neutral
    bool knockout = false;
    std::optional<Artboard> artboard; // groups only
    int record = kComposite;          // the reader's index of the record it came from
    std::vector<Member> children;

    bool isGroup() const { return kind == MemberKind::Group; }
};

// A layered document: its header's facts and its layer tree, top-most first.
struct Document {
    qint64 width = 0, height = 0;
    ColourMode colourMode = ColourMode::Rgb;
    int depth = 8; // bits per channel
    int channels = 0;
    QByteArray iccProfile;   // the embedded profile; empty without one
    double globalAngle = 30; // of the light that effects share (image resource 1037), degrees
    std::vector<Member> members;

    // The members that are not groups, at every level.
    qint64 layerCount() const;
};

// Which samples a member's rows carry. A renderer that blends in the document's own colours
// asks for its inks: CMYK's cyan, magenta and yellow as stored (255: no ink) in the place of
// red, green and blue, or its black as grey (`Black`); Lab's L, a and b as stored. Rows of
// the other modes carry their colours either way.
enum class Samples { Shown, Inks, Black };

// What hands the members' pixels over: a document's reader.
class MemberPixels {
public:
    virtual ~MemberPixels() = default;
    // The member's pixels inside the canvas; empty when it has none there (a group).
    virtual PixelSource pixels(const Member& member) const = 0;
    // The same rows with the samples asked for (those of pixels() unless the document has
    // inks), only the columns of `within` where it is not empty: others may hand more.
    virtual PixelSource samples(const Member& member, Samples which, const QRect& within) const {
        (void)which, (void)within;
        return pixels(member);
    }
    // The 26-byte path records of the member's vector mask as the file holds them, valid
    // while this object lives; empty without any.
    virtual QByteArrayView vectorMaskRecords(const Member& member) const {
        (void)member;
        return {};
    }
    // The member's raster mask inside the canvas, its values as the alpha of the pixels
    // (the colour is white); empty where none is stored: the mask's default colour holds.
    virtual PixelSource maskPixels(const Member& member) const {
        (void)member;
        return {};
    }
};

// A document as a renderer reads it: its model; what hands its members' rows over in the
// document's own colours, keeping the model alive; and the conversion to sRGB wanted of
// what is drawn from them, null for none.
struct DocumentView {
    const Document* document = nullptr;
    std::shared_ptr<const MemberPixels> pixels;
    std::shared_ptr<const SrgbConverter> toSrgb;
    // Set for documents with inks (CMYK and Lab): pixels 0 .. n-1 of 8-bit planes as
    // Samples::Inks and Samples::Black give them (C, M, Y, K; L, a, b) to sRGB in out, whose
    // alpha bytes are kept. Valid while `pixels` lives.
    std::function<void(const std::array<const uchar*, 4>& planes, qint64 n, quint32* out)>
        inksToSrgb;
};

} // namespace mf::model
