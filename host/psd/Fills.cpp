/*
 * Turns gradient and pattern fill descriptors into the model's fill settings and decodes pattern
 * images from a pattern block. gradientOf and patternOf read known keys with fallbacks and clamp
 * the numbers they take, so any parsed descriptor yields a usable fill. The FillOf wrappers first
 * parse a versioned block. readPatterns walks length-prefixed pattern records, decodes only those
 * whose id is wanted and not yet found, and records them in PatternsFound, whose pixel total caps
 * decoding across records. A failure inside a record throws Unreadable and drops only that record.
 */
#include "Fills.h"

#include "Descriptor.h"
#include "PsdFormat.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace mf::psd {

namespace {

using model::GradientFill;
using Type = DescriptorValue::Type;

// Clamps, then rounds: 127.5 gives 128 and 300 gives 255. NaN and infinity give lo.
int clampedInt(double v, int lo, int hi) {
    return std::isfinite(v) ? int(std::lround(std::clamp(v, double(lo), double(hi)))) : lo;
}

QRgb hsbToRgb(double h, double s, double b) {
    // Hue is wrapped into [0, 360) and split into six 60-degree sectors: -30 becomes 330, that is
    // sector 5.5.
    h = std::fmod(std::fmod(h, 360.0) + 360.0, 360.0) / 60.0;
    s = std::clamp(s / 100.0, 0.0, 1.0);
    b = std::clamp(b / 100.0, 0.0, 1.0);
    // Chroma c, the second-largest component x and the offset m. For H 120, S 100, B 50: h = 2, c
    // = 0.5, x = 0 and m = 0, so the result is green 128 (127.5 rounded).
    const double c = b * s, x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1)), m = b - c;
    double r = 0, g = 0, bl = 0;
    switch (int(h)) {
    case 0:
        r = c, g = x;
        break;
    case 1:
        r = x, g = c;
        break;
    case 2:
        g = c, bl = x;
        break;
    case 3:
        g = x, bl = c;
        break;
    case 4:
        r = x, bl = c;
        break;
    // Sector 5, from magenta to red.
    default:
        r = c, bl = x;
        break;
    }
    // Adds the offset and scales 0..1 to 0..255 with rounding.
    const auto v = [m](double u) { return clampedInt((u + m) * 255, 0, 255); };
    return qRgb(v(r), v(g), v(bl));
}

// A colour object of the RGB, grayscale or HSB models; nullopt for the others.
std::optional<QRgb> colourOf(const DescriptorValue* c) {
    if (!c || c->type != Type::Object)
        return std::nullopt;
    if (c->id == "RGBC") {
        // Older writers store 0-255 components.
        if (c->get("Rd  "))
            return qRgb(clampedInt(c->numberAt("Rd  "), 0, 255),
                        clampedInt(c->numberAt("Grn "), 0, 255),
                        clampedInt(c->numberAt("Bl  "), 0, 255));
        // Newer writers: floats 0 to 1.
        if (c->get("redFloat"))
            return qRgb(clampedInt(c->numberAt("redFloat") * 255, 0, 255),
                        clampedInt(c->numberAt("greenFloat") * 255, 0, 255),
                        clampedInt(c->numberAt("blueFloat") * 255, 0, 255));
        return std::nullopt;
    }
    if (c->id == "Grsc") { // the ink's percentage: 100 is black
        // Gry 25 gives 255 × 0.75 = 191.25, which rounds to 191.
        const int g = clampedInt(255 * (1 - c->numberAt("Gry ") / 100), 0, 255);
        return qRgb(g, g, g);
    }
    if (c->id == "HSBC")
        return hsbToRgb(c->numberAt("H   "), c->numberAt("Strt"), c->numberAt("Brgh"));
    return std::nullopt;
}

// Colour stops come from "Clrs" and opacity stops from "Trns"; entries that are not objects are
// skipped. Locations are clamped to 0..4096, and midpoints to 0..100 with 50 as the default.
void readStops(const DescriptorValue& grad, GradientFill& g) {
    if (const DescriptorValue* list = grad.get("Clrs"); list && list->type == Type::List) {
        for (const DescriptorValue& s : list->list) {
            if (s.type != Type::Object)
                continue;
            GradientFill::ColourStop stop;
            stop.location = clampedInt(s.numberAt("Lctn"), 0, 4096);
            stop.midpoint = clampedInt(s.numberAt("Mdpn", 50), 0, 100);
            const QByteArray type = s.enumAt("Type");
            if (type == "FrgC" || type == "BckC") {
                // The host's current colours are not in the file.
                stop.colour = type == "FrgC" ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
                // Foreground becomes black and background white, and each stop of this kind is
                // counted as approximated.
                ++g.approximatedStops;
            } else if (const std::optional<QRgb> c = colourOf(s.get("Clr "))) {
                stop.colour = *c;
            } else {
                // A stop with no readable colour is counted and left out of the stops.
                ++g.unreadableStops;
                continue;
            }
            g.colours.push_back(stop);
        }
    }
    if (const DescriptorValue* list = grad.get("Trns"); list && list->type == Type::List) {
        for (const DescriptorValue& s : list->list) {
            if (s.type != Type::Object)
                continue;
            GradientFill::OpacityStop stop;
            stop.location = clampedInt(s.numberAt("Lctn"), 0, 4096);
            stop.midpoint = clampedInt(s.numberAt("Mdpn", 50), 0, 100);
            const double o = s.numberAt("Opct", 100);
            // A percentage scaled to 0..1: missing means 100, giving 1.0, and a non-finite value
            // also gives 1.
            stop.opacity = std::isfinite(o) ? std::clamp(o / 100, 0.0, 1.0) : 1;
            g.opacities.push_back(stop);
        }
    }
    const auto byLocation = [](const auto& a, const auto& b) { return a.location < b.location; };
    // A stable sort keeps the file's order among stops at the same location.
    std::stable_sort(g.colours.begin(), g.colours.end(), byLocation);
    std::stable_sort(g.opacities.begin(), g.opacities.end(), byLocation);
}

double finiteOr(double v, double fallback) {
    return std::isfinite(v) ? v : fallback;
}

// A Packbits row into exactly `out.size()` bytes; false when it does not fit.
bool unpackRow(const uchar* p, const uchar* end, uchar* out, size_t n) {
    // A header byte of 0..127 copies the next h + 1 bytes, -1..-127 repeats the next byte 1 - h
    // times, and -128 does nothing. A header of -3 followed by 7F gives four 7F bytes. Overrunning
    // either buffer returns false, and input left after n bytes is ignored.
    size_t i = 0;
    while (i < n && p < end) {
        const int h = qint8(*p++);
        if (h >= 0) {
            const size_t k = size_t(h) + 1;
            if (k > size_t(end - p) || k > n - i)
                return false;
            std::copy_n(p, k, out + i);
            p += k, i += k;
        } else if (h != -128) {
            const size_t k = size_t(1 - h);
            if (p == end || k > n - i)
                return false;
            std::fill_n(out + i, k, *p++);
            i += k;
        }
    }
    // Input that runs out before n bytes are written fails.
    return i == n;
}

// Thrown by Bytes and the pattern decoders, and caught per record in readPatterns.
struct Unreadable {};

// Bounded big-endian reads over one pattern.
class Bytes {
public:
    // Every take is checked against the bytes left. sub hands out a reader over exactly n taken
    // bytes, so a nested part cannot read past its own length.
    Bytes(const uchar* p, const uchar* end) : p_(p), end_(end) {}
    const uchar* take(quint64 n) {
        if (n > quint64(end_ - p_))
            throw Unreadable{};
        const uchar* at = p_;
        p_ += n;
        return at;
    }
    quint8 u8() { return *take(1); }
    quint16 u16() { return be16(take(2)); }
    quint32 u32() { return be32(take(4)); }
    quint64 left() const { return quint64(end_ - p_); }
    Bytes sub(quint64 n) {
        const uchar* at = take(n);
        return Bytes(at, at + n);
    }

private:
    const uchar* p_;
    const uchar* end_;
};

// One plane of a pattern: 8-bit samples, row by row; empty when it is not written.
std::vector<uchar> plane(Bytes& list, int width, int height) {
    // A plane is a written flag and a length, then within that length the depth, the top, left,
    // bottom and right edges, the depth again as 16 bits, a compression byte and the samples. It
    // comes back empty when the flag or the length is zero.
    const quint32 written = list.u32();
    const quint32 length = list.u32();
    if (!written || length == 0)
        return {};
    Bytes e = list.sub(length);
    const quint32 depth = e.u32();
    const qint32 top = qint32(e.u32()), left = qint32(e.u32());
    const qint32 bottom = qint32(e.u32()), right = qint32(e.u32());
    e.u16(); // the depth again
    const quint8 compression = e.u8();
    // The plane's rectangle must match the pattern's size, and only 8- or 16-bit samples are
    // accepted.
    if (qint64(bottom) - top != height || qint64(right) - left != width ||
        (depth != 8 && depth != 16))
        throw Unreadable{};
    const size_t bytesPerSample = depth / 8;
    const size_t rowBytes = size_t(width) * bytesPerSample;
    // Width and height are at most 65535 each and were checked against the pixel budget
    // beforehand. A failed allocation is caught in readPatterns.
    std::vector<uchar> raw(rowBytes * size_t(height));
    if (compression == 0) {
        std::copy_n(e.take(raw.size()), raw.size(), raw.data());
    } else if (compression == 1) {
        // Packbits: a table of 16-bit byte counts, one for each row, then the packed rows.
        std::vector<quint16> counts(static_cast<size_t>(height));
        for (quint16& c : counts)
            c = e.u16();
        for (size_t y = 0; y < counts.size(); ++y) {
            const uchar* row = e.take(counts[y]);
            // Each row must unpack to exactly one row of samples.
            if (!unpackRow(row, row + counts[y], raw.data() + y * rowBytes, rowBytes))
                throw Unreadable{};
        }
    } else {
        throw Unreadable{};
    }
    if (bytesPerSample == 1)
        return raw;
    // 16-bit samples are big-endian, so byte 2i is the high one: 0xABCD becomes 0xAB.
    std::vector<uchar> eight(size_t(width) * size_t(height));
    for (size_t i = 0; i < eight.size(); ++i)
        eight[i] = raw[2 * i]; // the high byte
    return eight;
}

// The image data starts with version 3 and its length. Then come a rectangle, a plane count and
// the planes.
std::shared_ptr<const model::Pattern> pattern(Bytes& b, quint32 mode, int width, int height,
                                              const std::array<quint8, 768>& palette,
                                              PatternsFound& found) {
    Bytes list = [&] {
        if (b.u32() != 3)
            throw Unreadable{};
        return b.sub(b.u32());
    }();
    for (int i = 0; i < 4; ++i)
        list.u32(); // the rectangle, which the planes repeat
    const quint32 count = list.u32();
    // Mode 3 takes three colour planes, read as red, green and blue. Modes 1 and 2 take one.
    const quint32 colours = mode == 3 ? 3 : 1;
    if (count < colours || count > 64)
        throw Unreadable{};
    // Checked before any decoding, against what is left of the shared budget. The subtraction
    // keeps the sum from overflowing.
    if (qint64(width) * height > kMaxPatternPixels - found.pixels)
        throw Unreadable{};
    // Up to count + 2 planes are read while the 8 bytes of a plane's flag and length remain. The
    // colour planes are kept, planes at indices colours through count are read only to skip them,
    // and index count + 1 is kept as transparency.
    std::vector<std::vector<uchar>> planes;
    // Colour planes, then a user mask and the pattern's transparency.
    for (quint32 i = 0; i < count + 2 && list.left() >= 8; ++i) {
        std::vector<uchar> p = plane(list, width, height);
        // A missing colour plane makes the pattern unreadable; a missing transparency plane only
        // leaves the pattern opaque.
        if (i < colours && p.empty())
            throw Unreadable{};
        if (i < colours || i == count + 1)
            planes.push_back(std::move(p));
    }
    if (planes.size() < colours)
        throw Unreadable{};
    auto out = std::make_shared<model::Pattern>();
    out->width = width;
    out->height = height;
    out->pixels.resize(size_t(width) * size_t(height));
    // planes holds more than the colour planes only when index count + 1 was reached. An empty
    // transparency plane still means opaque.
    const std::vector<uchar>* alpha =
        planes.size() > colours && !planes.back().empty() ? &planes.back() : nullptr;
    for (size_t i = 0; i < out->pixels.size(); ++i) {
        const int a = alpha ? (*alpha)[i] : 255;
        QRgb c;
        if (mode == 3) {
            c = qRgb(planes[0][i], planes[1][i], planes[2][i]);
        } else if (mode == 2) {
            const uchar k = planes[0][i];
            // The palette is planar: red at 0..255, green at 256..511 and blue at 512..767, as
            // readPatterns fills it.
            c = qRgb(palette[k], palette[256 + k], palette[512 + k]);
        } else {
            c = qRgb(planes[0][i], planes[0][i], planes[0][i]);
        }
        // Alpha goes into the top byte of each pixel.
        out->pixels[i] = (c & 0xFFFFFF) | quint32(a) << 24;
    }
    // The budget is charged only for a pattern that decoded.
    found.pixels += qint64(width) * height;
    return out;
}

} // namespace

// nullopt only when the block does not parse. Any parsed descriptor yields a gradient with
// defaults filled in.
std::optional<GradientFill> gradientFillOf(QByteArrayView block) {
    const std::optional<DescriptorValue> d = versionedDescriptor(block);
    if (!d)
        return std::nullopt;
    return gradientOf(*d);
}

GradientFill gradientOf(const DescriptorValue& desc) {
    const DescriptorValue* d = &desc;
    GradientFill g;
    // Noise when "GrdF" is "ClNs". Smoothness defaults to 4096 and is clamped to 0..4096.
    if (const DescriptorValue* grad = d->get("Grad"); grad && grad->type == Type::Object) {
        g.noise = grad->enumAt("GrdF") == "ClNs";
        g.smoothness = std::clamp(finiteOr(grad->numberAt("Intr", 4096), 4096), 0.0, 4096.0);
        readStops(*grad, g);
    }
    static const std::pair<const char*, GradientFill::Style> styles[] = {
        {"Lnr ", GradientFill::Style::Linear},
        {"Rdl ", GradientFill::Style::Radial},
        {"Angl", GradientFill::Style::Angle},
        {"Rflc", GradientFill::Style::Reflected},
        {"Dmnd", GradientFill::Style::Diamond}};
    // An unlisted style enum leaves GradientFill's default style.
    const QByteArray type = d->enumAt("Type");
    for (const auto& [key, style] : styles)
        if (type == key)
            g.style = style;
    // The angle is not clamped; only a non-finite value falls back to 90.
    g.angle = finiteOr(d->numberAt("Angl", 90), 90);
    // Scale is a percentage clamped to 1..10000, with 100 as the default.
    g.scale = std::clamp(finiteOr(d->numberAt("Scl ", 100), 100), 1.0, 10000.0);
    g.reverse = d->flagAt("Rvrs", false);
    g.dither = d->flagAt("Dthr", false);
    // Alignment with the layer defaults to on when the flag is missing.
    g.alignWithLayer = d->flagAt("Algn", true);
    if (const DescriptorValue* o = d->get("Ofst"); o && o->type == Type::Object) {
        // Offsets are clamped to ±10000, and a non-finite offset becomes 0.
        g.offsetX = std::clamp(finiteOr(o->numberAt("Hrzn"), 0), -1e4, 1e4);
        g.offsetY = std::clamp(finiteOr(o->numberAt("Vrtc"), 0), -1e4, 1e4);
    }
    return g;
}

std::optional<model::PatternFill> patternFillOf(QByteArrayView block) {
    const std::optional<DescriptorValue> d = versionedDescriptor(block);
    if (!d)
        return std::nullopt;
    return patternOf(*d);
}

model::PatternFill patternOf(const DescriptorValue& desc) {
    const DescriptorValue* d = &desc;
    model::PatternFill p;
    // The id and name are kept only when they are text; otherwise they stay as PatternFill's
    // defaults.
    if (const DescriptorValue* ptrn = d->get("Ptrn"); ptrn && ptrn->type == Type::Object) {
        if (const DescriptorValue* id = ptrn->get("Idnt"); id && id->type == Type::Text)
            p.id = id->text;
        if (const DescriptorValue* name = ptrn->get("Nm  "); name && name->type == Type::Text)
            p.name = name->text;
    }
    p.scale = std::clamp(finiteOr(d->numberAt("Scl ", 100), 100), 1.0, 10000.0);
    if (const DescriptorValue* phase = d->get("phase"); phase && phase->type == Type::Object) {
        // Phase is clamped to ±1e9, and a non-finite phase becomes 0.
        p.phaseX = std::clamp(finiteOr(phase->numberAt("Hrzn"), 0), -1e9, 1e9);
        p.phaseY = std::clamp(finiteOr(phase->numberAt("Vrtc"), 0), -1e9, 1e9);
    }
    p.alignWithLayer = d->flagAt("Algn", true);
    return p;
}

// Records follow one another, each a 32-bit length, that many bytes, then padding to a multiple of
// 4.
void readPatterns(QByteArrayView block, const std::set<QString>& wanted, PatternsFound& found) {
    const auto* data = reinterpret_cast<const uchar*>(block.data());
    Bytes all(data, data + block.size());
    while (all.left() >= 4) {
        const quint32 length = all.u32();
        // A length past the end stops the whole walk, since no later record boundary can be found.
        if (length > all.left())
            return; // the rest cannot be told apart
        Bytes b = all.sub(length);
        // The padding is capped at what remains, so a last record without full padding still ends
        // the loop cleanly.
        all.take(std::min<quint64>(paddingTo(length, 4), all.left()));
        try {
            // b was already cut to this record's length, so skipping a record here leaves the walk
            // at the next one.
            if (b.u32() != 1)
                continue;
            const quint32 mode = b.u32();
            // Height comes before width.
            const int height = b.u16(), width = b.u16();
            const quint32 units = b.u32();
            // The name, counted in UTF-16 units, is skipped.
            b.take(quint64(units) * 2); // the name
            const quint8 idLength = b.u8();
            const uchar* idBytes = b.take(idLength);
            const QString id =
                QString::fromLatin1(reinterpret_cast<const char*>(idBytes), idLength);
            // Ids that are unwanted or already found are skipped, so the first record with a given
            // id wins.
            if (!wanted.count(id) || found.byId.count(id))
                continue;
            std::array<quint8, 768> palette{};
            // The palette comes before the image data, so it is read even before the mode is
            // validated.
            if (mode == 2) {
                // Interleaved R, G, B triples.
                const uchar* p = b.take(768);
                for (int i = 0; i < 256; ++i)
                    for (int c = 0; c < 3; ++c)
                        palette[size_t(256 * c + i)] = p[3 * i + c];
            }
            if ((mode != 1 && mode != 2 && mode != 3) || width < 1 || height < 1)
                continue;
            // If pattern throws, byId is not assigned. Unreadable and allocation failures are
            // swallowed, and the walk goes on with the next record.
            found.byId[id] = pattern(b, mode, width, height, palette, found);
        } catch (const Unreadable&) {
        } catch (const std::bad_alloc&) {
        }
    }
}

} // namespace mf::psd
