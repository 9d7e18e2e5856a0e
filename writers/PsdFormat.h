#pragma once

// The vocabulary of the PSD and PSB formats, shared by the reader and the writer so that
// each fact about the file is stated once.

#include <QtGlobal>
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace mf::psd {

// A four-character code as the file stores it: signatures, tagged-block keys, blend modes.
class Key {
public:
    constexpr Key() = default;
    // From a literal such as "lsct"; the terminating NUL is not part of the key.
    constexpr Key(const char (&code)[5]) : c_{code[0], code[1], code[2], code[3]} {}
    // The four bytes at p in the file.
    static Key at(const uchar* p) {
        Key k;
        std::memcpy(k.c_.data(), p, 4);
        return k;
    }
    bool isAt(const uchar* p) const { return std::memcmp(c_.data(), p, 4) == 0; }
    constexpr bool operator==(const Key&) const = default;

    const char* data() const { return c_.data(); }
    constexpr auto begin() const { return c_.begin(); }
    constexpr auto end() const { return c_.end(); }

private:
    std::array<char, 4> c_{};
};

namespace key {
inline constexpr Key Document{"8BPS"};
// Image resources, the blend mode field and tagged blocks.
inline constexpr Key Signature{"8BIM"};
// A tagged block whose length is 8 bytes in PSB whatever its key.
inline constexpr Key Signature64{"8B64"};

inline constexpr Key UnicodeName{"luni"};
inline constexpr Key SectionDividerSetting{"lsct"};
// The same layout, written instead of 'lsct' on deeply nested records.
inline constexpr Key NestedSectionDividerSetting{"lsdk"};
inline constexpr Key FillOpacity{"iOpa"};
// A solid colour fill layer's descriptor (and a shape's fill).
inline constexpr Key SolidColourFill{"SoCo"};
// Gradient and pattern fill layers' descriptors, and the patterns, as global blocks, of 8-,
// 16- and 32-bit documents.
inline constexpr Key GradientFill{"GdFl"};
inline constexpr Key PatternFill{"PtFl"};
inline constexpr Key Patterns{"Patt"};
inline constexpr Key Patterns16{"Pat2"};
inline constexpr Key Patterns32{"Pat3"};
// A vector mask's flags and path records; 'vsms' where a shape is its origin.
inline constexpr Key VectorMask{"vmsk"};
inline constexpr Key VectorMaskShape{"vsms"};
// An artboard's descriptor, on its group's record.
inline constexpr Key Artboard{"artb"};
// Layer effects, as a descriptor ('lfx2') or the older binary records ('lrFX').
inline constexpr Key Effects{"lfx2"};
// The same descriptor, as some versions write it on groups.
inline constexpr Key EffectsOfGroup{"lfxs"};
inline constexpr Key EffectsLegacy{"lrFX"};
// "Blend clipped layers as group": one byte, 1 unless the block says 0.
inline constexpr Key BlendClippingElements{"clbl"};
// "Blend interior effects as group": one byte, 0 unless the block says 1.
inline constexpr Key BlendInteriorElements{"infx"};
// Knockout: one byte, the layer's shape revealing its group's backdrop when not 0.
inline constexpr Key Knockout{"knko"};
// The layer info of 16- and 32-bit documents, as a global block.
inline constexpr Key LayerInfo16{"Lr16"};
inline constexpr Key LayerInfo32{"Lr32"};
inline constexpr Key LayerInfo{"Layr"};
// Empty global blocks: the composite's first extra channel is its transparency.
inline constexpr Key MergedTransparency{"Mtrn"};
inline constexpr Key MergedTransparency16{"Mt16"};
inline constexpr Key MergedTransparency32{"Mt32"};
} // namespace key

namespace blend {
inline constexpr Key PassThrough{"pass"};
inline constexpr Key Normal{"norm"};
} // namespace blend

// The type of an 'lsct' or 'lsdk' block. Records run bottom-up: the bounding divider opens
// a group, the folder record after its members closes it.
enum class SectionDivider : quint32 { None = 0, OpenFolder = 1, ClosedFolder = 2, Bounding = 3 };

constexpr bool isFolder(SectionDivider d) {
    return d == SectionDivider::OpenFolder || d == SectionDivider::ClosedFolder;
}
// Types past the bounding divider are those of any other layer.
constexpr SectionDivider sectionDivider(quint32 type) {
    return type <= quint32(SectionDivider::Bounding) ? SectionDivider(type) : SectionDivider::None;
}

enum class ColorMode : quint16 {
    Bitmap = 0,
    Grayscale = 1,
    Indexed = 2,
    RGB = 3,
    CMYK = 4,
    Multichannel = 7,
    Duotone = 8,
    Lab = 9
};

enum class Compression : quint16 { Raw = 0, Rle = 1, Zip = 2, ZipPrediction = 3 };

// Channel IDs of a layer record; colour channels count up from 0.
namespace channelId {
inline constexpr qint16 Transparency = -1;
inline constexpr qint16 UserMask = -2;
// Present when a layer has both a pixel mask and a vector mask.
inline constexpr qint16 RealUserMask = -3;
} // namespace channelId

// Bits of a layer record's flags.
namespace layerFlag {
inline constexpr quint8 Hidden = 0x02;
// Set by Photoshop 5 and later: PixelsIrrelevant is meaningful.
inline constexpr quint8 Photoshop5 = 0x08;
inline constexpr quint8 PixelsIrrelevant = 0x10;
} // namespace layerFlag

// Bits of the layer mask data's flags.
namespace maskFlag {
inline constexpr quint8 PositionRelative = 0x01;
inline constexpr quint8 Disabled = 0x02;
inline constexpr quint8 Invert = 0x04;
inline constexpr quint8 FromRendering = 0x08;
inline constexpr quint8 HasParameters = 0x10;
} // namespace maskFlag

// Bits of the mask parameters byte: which values follow it, in this order.
namespace maskParameter {
inline constexpr quint8 UserDensity = 0x01;   // u8
inline constexpr quint8 UserFeather = 0x02;   // f64, pixels
inline constexpr quint8 VectorDensity = 0x04; // u8
inline constexpr quint8 VectorFeather = 0x08; // f64, pixels
} // namespace maskParameter

// Bits of a vector mask's flags.
namespace vectorMaskFlag {
inline constexpr quint32 Invert = 0x01;
inline constexpr quint32 NotLinked = 0x02;
inline constexpr quint32 Disabled = 0x04;
} // namespace vectorMaskFlag

inline constexpr int PsdVersion = 1;
inline constexpr int PsbVersion = 2;
inline constexpr int HeaderBytes = 26;
// Rectangle, channel count, the blend signature and key, four bytes of fields and the
// extra data length: what the smallest layer record holds.
inline constexpr int MinRecordBytes = 34;
// The layer count is an i16.
inline constexpr int MaxLayerRecords = 32767;
// Photoshop truncates the legacy Pascal name to this; the full name is in 'luni'.
inline constexpr int MaxLegacyNameBytes = 31;
// Fixed part of a layer mask's data: rectangle, default colour and flags.
inline constexpr int MaskFixedBytes = 18;

constexpr qint64 maxSide(int version) {
    return version == PsbVersion ? 300000 : 30000;
}
// The lengths PSB widens: of the layer and mask section, the layer info and each channel.
constexpr int lengthBytes(int version) {
    return version == PsbVersion ? 8 : 4;
}
// A layer record's entry per channel: ID and data length.
constexpr int channelEntryBytes(int version) {
    return 2 + lengthBytes(version);
}
// PackBits row byte counts.
constexpr int rleCountBytes(int version) {
    return version == PsbVersion ? 4 : 2;
}
// Tagged blocks that carry an 8-byte length in PSB under the '8BIM' signature.
inline bool hasPsbLongLength(Key k) {
    static constexpr Key keys[] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                   "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD", "cinf",
                                   "lnkE", "pths", "lnk3", "extd", "extn", "artd", "FELS"};
    return std::find(std::begin(keys), std::end(keys), k) != std::end(keys);
}
// The length field of a tagged block.
inline int blockLengthBytes(int version, Key signature, Key k) {
    return signature == key::Signature64 || (version == PsbVersion && hasPsbLongLength(k)) ? 8 : 4;
}
constexpr quint64 paddingTo(quint64 size, quint64 multiple) {
    return (multiple - size % multiple) % multiple;
}

// Big-endian integers and floats, as every field of the file is stored.
constexpr quint16 be16(const uchar* p) {
    return quint16(p[0] << 8 | p[1]);
}
constexpr quint32 be32(const uchar* p) {
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3];
}
constexpr quint64 be64(const uchar* p) {
    return quint64(be32(p)) << 32 | be32(p + 4);
}
// A field of 2, 4 or 8 bytes.
constexpr quint64 beN(const uchar* p, int bytes) {
    return bytes == 8 ? be64(p) : bytes == 4 ? be32(p) : be16(p);
}
inline float beFloat(const uchar* p) {
    return std::bit_cast<float>(be32(p));
}
inline double beDouble(const uchar* p) {
    return std::bit_cast<double>(be64(p));
}
constexpr void putBe16(uchar* p, quint16 v) {
    p[0] = uchar(v >> 8);
    p[1] = uchar(v);
}
constexpr void putBe32(uchar* p, quint32 v) {
    putBe16(p, quint16(v >> 16));
    putBe16(p + 2, quint16(v));
}
constexpr void putBe64(uchar* p, quint64 v) {
    putBe32(p, quint32(v >> 32));
    putBe32(p + 4, quint32(v));
}
constexpr void putBeN(uchar* p, quint64 v, int bytes) {
    bytes == 8 ? putBe64(p, v) : bytes == 4 ? putBe32(p, quint32(v)) : putBe16(p, quint16(v));
}

} // namespace mf::psd
