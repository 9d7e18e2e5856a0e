#pragma once

#include <QtGlobal>

namespace mf {

// The colour spaces whose samples rows can carry. RGB rows hold the values of their
// source's own profile (sRGB unless a profile says otherwise); the others are what a
// document blends in before anything converts them.
enum class ColourSpace : quint8 { Rgb, Grayscale, Cmyk, Lab };

// How the pixels of a row are laid out: colour space, bits a sample (8 and 16 unsigned,
// 32 float) and whether the colour is premultiplied by alpha. Every pixel carries alpha
// after its colour samples, in native byte order.
struct PixelFormat {
    ColourSpace space = ColourSpace::Rgb;
    int depth = 8;
    bool premultiplied = false;

    constexpr bool operator==(const PixelFormat&) const = default;

    // What every writer takes: 8-bit straight RGB in 32-bit words, as
    // QImage::Format_ARGB32 holds it (B G R A in memory on little-endian machines).
    static constexpr PixelFormat argb32() { return {}; }
    constexpr bool isArgb32() const { return *this == argb32(); }
};

} // namespace mf
