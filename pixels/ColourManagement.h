#pragma once

// Colour management through LittleCMS 2: what an embedded ICC profile means in sRGB. It
// knows no file format. Every object here may be used from several threads at once.

#include "PixelFormat.h"

#include <QByteArray>
#include <QRgb>
#include <QtGlobal>
#include <array>
#include <memory>

namespace mf {

// Converts rows of 8-bit straight ARGB32 pixels (QRgb, as QImage::Format_ARGB32 holds them)
// in place from an RGB profile to sRGB, with the profile's rendering intent and black-point
// compensation; alpha is kept.
class SrgbConverter {
public:
    // Null when the profile cannot be read or does not describe RGB.
    static std::unique_ptr<const SrgbConverter> fromRgbProfile(const QByteArray& icc);
    ~SrgbConverter();
    SrgbConverter(const SrgbConverter&) = delete;
    SrgbConverter& operator=(const SrgbConverter&) = delete;

    void convert(QRgb* pixels, qint64 n) const;

private:
    struct Transform;
    explicit SrgbConverter(std::unique_ptr<Transform> t);
    std::unique_ptr<Transform> t_;
};

// True when the profile is an RGB profile that gives sRGB's colours: a grid of colours
// converted through it to sRGB (relative colorimetric) comes back within three levels. So
// any of the many sRGB profiles in circulation counts, whatever its name, size or version.
bool isSrgbProfile(const QByteArray& icc);

// How the colour samples of one document become sRGB. Built once per document, then used
// by every decode of it, possibly at the same time from several threads.
//
// CMYK and Lab go through the embedded profile (Lab through the Lab colour space itself
// when none is embedded; CMYK without one keeps the fixed formula), 32-bit RGB and
// Grayscale through their embedded (linear) profile; other modes are left to the decoder's
// formulas. 16- and 32-bit samples that are converted here arrive at full precision.
class DocumentColour {
public:
    // Converts nothing: the decoder's formulas convert every sample.
    DocumentColour();
    DocumentColour(ColourSpace space, int depth, const QByteArray& icc);
    ~DocumentColour();
    DocumentColour(const DocumentColour&) = delete;
    DocumentColour& operator=(const DocumentColour&) = delete;

    // False: the decoder converts 8-bit samples by its own formulas.
    bool converts() const { return kind_ != Kind::None; }
    // Bytes of one colour sample in the rows convert() takes: 1 (8 bits), 2 (16 bits in
    // native byte order) or 4 (native float). 1 whenever converts() is false.
    int sampleBytes() const { return sampleBytes_; }
    // Pixels 0 .. n-1 from the colour planes (as many as the mode has; CMYK stored
    // inverted) into out, whose alpha bytes are kept.
    void convert(const std::array<const uchar*, 4>& planes, qint64 n, quint32* out) const;

    struct Lut;       // 8/16-bit CMYK and Lab: a grid of the profile, shared by documents
    struct Transform; // 32-bit RGB and Grayscale: an lcms transform

private:
    enum class Kind {
        None,            // the decoder's formulas
        Grid,            // CMYK or Lab through the grid
        Wide,            // 32-bit RGB through its profile
        WideCmykFormula, // CMYK without a profile, by the formula from 16 bits
        WideGray         // 32-bit Grayscale through its profile
    };
    Kind kind_ = Kind::None;
    int sampleBytes_ = 1;
    int channels_ = 0;
    std::shared_ptr<const Lut> lut_;
    std::unique_ptr<Transform> transform_;
};

} // namespace mf
