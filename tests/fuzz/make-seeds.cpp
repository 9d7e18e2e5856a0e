// Writes the fuzz targets' seed corpus: small documents of every colour mode, depth and
// compression the engine reads, pictures, our bitmaps and sfnt fonts, all made here.
// Usage: make-seeds <repo>/tests/fuzz/corpus
#include "AppError.h"
#include "BitmapFile.h"
#include "PsdWriter.h"
#include "SfntBuilder.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QGuiApplication>
#include <QImage>

#include <cstdio>
#include <cstring>
#include <zlib.h>

namespace {

// Appends big-endian integers to d, and each method returns the same object so calls chain. char()
// keeps only the low byte, so u16(-2) writes 0xFF 0xFE: channel ids and negative counts come out
// in two's complement.
struct Bytes {
    QByteArray d;
    Bytes& u8(int v) { return d.append(char(v)), *this; }
    Bytes& u16(int v) { return u8(v >> 8).u8(v); }
    Bytes& u32(quint32 v) { return u16(int(v >> 16)).u16(int(v & 0xFFFF)); }
    Bytes& u64(quint64 v) { return u32(quint32(v >> 32)).u32(quint32(v)); }
    Bytes& raw(const QByteArray& b) { return d.append(b), *this; }
    // Lengths are eight bytes in a PSB and four in a PSD. Callers pass version == 2 as wide.
    Bytes& len(quint64 v, bool wide) { return wide ? u64(v) : u32(quint32(v)); }
};

// The colour mode numbers stored in the header. The numbers missing from the list are modes these
// seeds never make.
enum Mode { Bitmap = 0, Gray = 1, Indexed = 2, RGB = 3, CMYK = 4, Multi = 7, Duotone = 8, Lab = 9 };

// One seed document. psdSeeds fills it with designated initializers, which must name fields in
// this declaration order, so a new field has to be placed with that in mind. Unnamed fields keep
// these defaults, so an entry with only a file is an 8-bit RGB 5 by 3 PSD with one layer, RLE
// channels and an RLE composite.
struct Doc {
    const char* file;
    Mode mode = RGB;
    int depth = 8;
    int version = 1;
    int compression = 1; // of the layers' channels: 0 raw, 1 RLE, 2 ZIP, 3 ZIP with prediction
    int composite = 1;   // 0 raw, 1 RLE
    bool layers = true;
    bool group = false;
    bool mask = false;      // a user mask (-2)
    bool realMask = false;  // also a real user mask (-3), which takes precedence
    bool deepBlock = false; // layers in a global 'Lr16'/'Lr32' block, as deep documents keep them
    bool mergedAlpha = false;
    bool offCanvas = false; // one layer reaching past the canvas on every side
    int width = 5, height = 3;
};

// Colour planes per mode, not counting alpha. Multi gets two, so a multichannel seed has more than
// one plane. Bitmap, Gray, Indexed and Duotone fall to one.
int colourChannels(Mode m) {
    switch (m) {
    case RGB:
    case Lab:
        return 3;
    case CMYK:
        return 4;
    case Multi:
        return 2;
    default:
        return 1;
    }
}

// One stored row of a plane of the given width: sample values follow a small pattern.
QByteArray row(int width, int depth, int y, int channel) {
    // channel comes from plane(), which layerInfo calls with id + 3 and document() with the plane
    // index, so each plane gets a different pattern.
    Bytes b;
    // One bit per pixel, most significant bit first, and each row is padded to whole bytes. Width
    // 11 gives two bytes whose last five bits stay zero.
    if (depth == 1) {
        QByteArray bits(int((width + 7) / 8), '\0');
        for (int x = 0; x < width; ++x)
            if ((x + y + channel) % 3 == 0)
                bits[x / 8] = char(bits[x / 8] | (0x80 >> (x % 8)));
        return bits;
    }
    for (int x = 0; x < width; ++x) {
        // For x 1, y 0, channel 2 this is (53 + 142) % 256 = 195.
        const int v = (x * 53 + y * 29 + channel * 71) % 256;
        if (depth == 8) {
            b.u8(v);
        } else if (depth == 16) {
            // Multiplying by 257 spreads 0..255 over the full 16-bit range, so 255 becomes 65535.
            b.u16(v * 257);
        } else {
            // 32-bit samples are floats in 0..1, stored as their bit pattern in big-endian order.
            const float f = float(v) / 255.0f;
            quint32 bits;
            std::memcpy(&bits, &f, 4);
            b.u32(bits);
        }
    }
    return b.d;
}

// PackBits. A header n in 0..127 is followed by n + 1 literal bytes. A header 1 - run, in
// -127..-2, is followed by one byte repeated run times. Runs and literal stretches are both capped
// at 128 bytes.
QByteArray packBits(const QByteArray& r) {
    QByteArray out;
    for (qsizetype i = 0; i < r.size();) {
        // A run of equal bytes is a repeat, anything else literals.
        qsizetype run = 1;
        while (i + run < r.size() && run < 128 && r[i + run] == r[i])
            ++run;
        // Runs of one or two equal bytes go into a literal stretch instead.
        if (run >= 3) {
            out.append(char(1 - run)).append(r[i]);
            i += run;
            continue;
        }
        // A literal stretch takes up to 128 bytes without looking for a later run inside them. So
        // only runs starting right after the previous packet are repeated, and the output still
        // unpacks to the same row.
        const qsizetype n = std::min<qsizetype>(r.size() - i, 128);
        out.append(char(n - 1)).append(r.mid(i, n));
        i += n;
    }
    return out;
}

// The whole buffer becomes one zlib stream at level 9. compressBound gives room for the worst
// case, and the buffer is then cut to what compress2 wrote. A zlib failure stops the program.
QByteArray deflate(const QByteArray& in) {
    uLongf size = compressBound(uLong(in.size()));
    QByteArray out(qsizetype(size), '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(in.constData()), uLong(in.size()), 9) != Z_OK)
        qFatal("compress2 failed");
    out.resize(qsizetype(size));
    return out;
}

// The difference coding of ZIP with prediction, the inverse of what the reader undoes.
QByteArray predict(QByteArray r, int width, int depth) {
    // For 16-bit samples, each value minus its left neighbour, modulo 65536, stored big-endian.
    // Going right to left means each left neighbour is still unchanged when it is read.
    if (depth == 16) {
        for (int x = width - 1; x > 0; --x) {
            const int v = (uchar(r[2 * x]) << 8 | uchar(r[2 * x + 1])) -
                          (uchar(r[2 * x - 2]) << 8 | uchar(r[2 * x - 1]));
            r[2 * x] = char(v >> 8);
            r[2 * x + 1] = char(v);
        }
        return r;
    }
    if (depth == 32) {
        // 32-bit samples are first split into byte planes: all first bytes, then all second bytes,
        // and so on. The byte differences below then run over the whole reordered row.
        const QByteArray samples = r;
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < 4; ++k)
                r[k * width + x] = samples[4 * x + k];
    }
    // Byte differences run from the end backwards, for 8-bit rows and for the reordered 32-bit
    // rows. The first byte stays as it is.
    for (qsizetype i = r.size() - 1; i > 0; --i)
        r[i] = char(r[i] - r[i - 1]);
    return r;
}

// A channel: compression code and data, rows y0.. of the pattern for that channel.
QByteArray plane(int compression, int width, int height, int depth, int channel, bool psb) {
    // The compression code comes first. For RLE, a table of each row's packed size follows (four
    // bytes each in a PSB, two in a PSD), then the packed rows. For ZIP, all rows go in one
    // deflate stream, predicted row by row when the code is 3. Otherwise the rows are raw.
    Bytes b;
    b.u16(compression);
    QByteArray rows, counts, packed;
    for (int y = 0; y < height; ++y) {
        const QByteArray r = row(width, depth, y, channel);
        if (compression == 1) {
            const QByteArray p = packBits(r);
            Bytes c;
            psb ? c.u32(quint32(p.size())) : c.u16(int(p.size()));
            counts += c.d;
            packed += p;
        } else {
            rows += compression == 3 ? predict(r, width, depth) : r;
        }
    }
    if (compression == 1)
        return b.raw(counts).raw(packed).d;
    return b.raw(compression >= 2 ? deflate(rows) : rows).d;
}

// One layer record with bounds in canvas coordinates. Dividers and folders keep an empty
// rectangle.
struct Record {
    QString name;
    qint32 top = 0, left = 0, bottom = 0, right = 0;
    int section = 0; // 'lsct': 1 open folder, 3 bounding divider
    bool mask = false, realMask = false;
};

QByteArray layerInfo(const Doc& doc) {
    // Records are listed bottom-most first, as the file stores them. With a group the order is:
    // the bounding divider, the layer Inner, the folder record that opens the group, and last the
    // top layer.
    const bool psb = doc.version == 2;
    const int colours = colourChannels(doc.mode);
    std::vector<Record> records; // bottom-most first, as stored
    if (doc.group) {
        records.push_back({QStringLiteral("</Layer group>"), 0, 0, 0, 0, 3});
        records.push_back({QStringLiteral("Inner"), 1, 1, 3, 4});
    }
    if (doc.group)
        records.push_back({QStringLiteral("Gr\u00fcppe \u2605"), 0, 0, 0, 0, 1});
    // The top layer covers the canvas exactly. offCanvas instead gives it top -2, left -3, bottom
    // height + 1 and right width + 2, past every edge.
    Record top{QStringLiteral("Top \u30ec\u30a4\u30e4\u30fc"), 0, 0, doc.height, doc.width};
    if (doc.offCanvas)
        top = {QStringLiteral("Beyond"), -2, -3, doc.height + 1, doc.width + 2};
    top.mask = doc.mask;
    top.realMask = doc.realMask;
    records.push_back(top);

    Bytes info, data;
    // A negative layer count tells the reader that the first alpha channel holds the merged
    // transparency, which is what mergedAlpha asks for.
    info.u16(doc.mergedAlpha ? -int(records.size()) : int(records.size()));
    for (const Record& r : records) {
        info.u32(quint32(r.top)).u32(quint32(r.left)).u32(quint32(r.bottom)).u32(quint32(r.right));
        // Channel ids are -1 for transparency, then the colour planes 0.., then -2 and -3 for the
        // masks.
        std::vector<int> ids{-1};
        for (int c = 0; c < colours; ++c)
            ids.push_back(c);
        if (r.mask)
            ids.push_back(-2);
        if (r.realMask)
            ids.push_back(-3);
        info.u16(int(ids.size()));
        const int w = r.right - r.left, h = r.bottom - r.top;
        for (int id : ids) {
            const bool isMask = id < -1;
            // A mask plane is 3 by 2, the rectangle written in the mask data below (top 1, left 1,
            // bottom 3, right 4). Colour planes take the record's bounds, which are 0 by 0 for
            // dividers and folders.
            const int mw = isMask ? 3 : w, mh = isMask ? 2 : h;
            const QByteArray p = plane(doc.compression, mw, mh, doc.depth, id + 3, psb);
            // Each channel entry gives its plane's full size, compression code included, eight
            // bytes wide in a PSB.
            info.u16(id).len(quint64(p.size()), psb);
            data.raw(p);
        }
        // Blend signature and key, opacity 255, clipping 0, a flags byte that differs for section
        // records, and a filler byte.
        info.raw("8BIMnorm").u8(255).u8(0).u8(r.section ? 0x18 : 0x08).u8(0);
        Bytes extra;
        // The mask data lengths 36 and 20 match the bytes appended after each. A record without a
        // mask writes a zero length.
        if (r.realMask) {
            extra.u32(36).u32(1).u32(1).u32(3).u32(4).u8(0).u8(0x02); // vector-rendered mask
            extra.u8(0x00).u8(255).u32(0).u32(0).u32(2).u32(3);
        } else if (r.mask) {
            extra.u32(20).u32(1).u32(1).u32(3).u32(4).u8(255).u8(0).u16(0);
        } else {
            extra.u32(0);
        }
        extra.u32(0); // blending ranges
        // The legacy Pascal name holds at most 31 Latin-1 bytes. Padding extra to a multiple of 4
        // aligns the blocks that follow, since extra starts empty.
        const QByteArray legacy = r.name.toLatin1().left(31);
        extra.u8(int(legacy.size())).raw(legacy);
        while (extra.d.size() % 4)
            extra.u8(0);
        // The Unicode name block's length covers the count and the UTF-16 units, with one padding
        // unit when the count is odd. For "Inner" (5 units) that is 4 + 10 + 2 = 16.
        extra.raw("8BIMluni").u32(quint32(4 + 2 * r.name.size() + 2 * (r.name.size() % 2)));
        extra.u32(quint32(r.name.size()));
        for (QChar ch : r.name)
            extra.u16(ch.unicode());
        if (r.name.size() % 2)
            extra.u16(0);
        if (r.section)
            extra.raw("8BIMlsct").u32(4).u32(quint32(r.section));
        info.u32(quint32(extra.d.size())).raw(extra.d);
    }
    // Channel data follows all the records, in the same order as their channel entries.
    info.raw(data.d);
    while (info.d.size() % 4)
        info.u8(0);
    return info.d;
}

QByteArray document(const Doc& doc) {
    const bool psb = doc.version == 2;
    const int colours = colourChannels(doc.mode);
    const int channels = colours + (doc.mergedAlpha ? 1 : 0);
    Bytes b;
    // Signature, version (1 for PSD, 2 for PSB), six reserved zero bytes, channel count, height,
    // width, depth and mode.
    b.raw("8BPS").u16(doc.version).u32(0).u16(0).u16(channels);
    b.u32(quint32(doc.height)).u32(quint32(doc.width)).u16(doc.depth).u16(doc.mode);
    if (doc.mode == Indexed) {
        // Indexed documents carry a 768-byte palette, 256 entries of three colour bytes, filled
        // with a repeating ramp.
        b.u32(768);
        for (int i = 0; i < 768; ++i)
            b.u8((i * 7) % 256);
    } else if (doc.mode == Duotone) {
        // Duotone gets 8 bytes of colour mode data after their length.
        b.u32(8).u32(0x00010002).u32(0);
    } else {
        b.u32(0);
    }
    // One resource block (a plug-in's), skipped by its length.
    b.u32(16).raw("8BIM").u16(4000).u16(0).u32(4).u32(0x00480000);

    Bytes section;
    // Layers normally sit in the layer info, followed by an empty global mask info. Deep documents
    // leave the layer info empty and put the same records in an Lr16 or Lr32 tagged block after
    // the global mask info.
    if (doc.layers && !doc.deepBlock) {
        const QByteArray info = layerInfo(doc);
        section.len(quint64(info.size()), psb).raw(info);
        section.u32(0);
    } else {
        section.len(0, psb).u32(0);
        if (doc.layers) {
            const QByteArray info = layerInfo(doc);
            section.raw("8BIM").raw(doc.depth == 32 ? "Lr32" : "Lr16");
            section.len(quint64(info.size()), psb).raw(info);
        } else if (doc.mergedAlpha) {
            section.raw("8BIMMtrn").u32(0);
        }
    }
    // The whole layer and mask section is preceded by its length, eight bytes in a PSB.
    b.len(quint64(section.d.size()), psb).raw(section.d);

    // The composite: every channel's rows, RLE with one row table for all channels.
    b.u16(doc.composite);
    // For RLE, the row table of every channel's rows comes first, then all the packed rows, in
    // channel order. A raw composite is just the rows. channels includes the merged alpha plane.
    QByteArray counts, rows;
    for (int c = 0; c < channels; ++c) {
        for (int y = 0; y < doc.height; ++y) {
            const QByteArray r = row(doc.width, doc.depth, y, c);
            if (doc.composite == 1) {
                const QByteArray p = packBits(r);
                Bytes n;
                psb ? n.u32(quint32(p.size())) : n.u16(int(p.size()));
                counts += n.d;
                rows += p;
            } else {
                rows += r;
            }
        }
    }
    return b.raw(counts).raw(rows).d;
}

// A failed open or a short write stops the program.
void save(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Each pixel is set from its coordinates. Without alpha every pixel is opaque; with it, x 1, y 1
// gets alpha 90 + 30 = 120.
QImage pattern(int w, int h, bool alpha) {
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y,
                         qRgba(x * 40 % 256, y * 70 % 256, (x + y) * 25 % 256,
                               alpha ? (x * 90 + y * 30) % 256 : 255));
    return img;
}

// The bytes mf::writeBitmap produces for the picture, gathered in memory.
QByteArray bitmap(const QImage& img) {
    QByteArray b;
    QBuffer buf(&b);
    buf.open(QIODevice::WriteOnly);
    mf::writeBitmap(img, buf);
    return b;
}

void psdSeeds(const QString& dir) {
    const Doc docs[] = {
        {.file = "rgb8-rle-group.psd", .group = true, .mask = true, .mergedAlpha = true},
        {.file = "rgb8-rle-group.psb", .version = 2, .group = true, .mergedAlpha = true},
        {.file = "rgb8-raw-masks.psd",
         .compression = 0,
         .composite = 0,
         .mask = true,
         .realMask = true},
        {.file = "rgb8-zip-offcanvas.psd", .compression = 2, .offCanvas = true},
        {.file = "rgb16-rle.psd", .depth = 16},
        {.file = "rgb32-raw.psb", .depth = 32, .version = 2, .compression = 0, .composite = 0},
        {.file = "gray16-zippred-lr16.psd",
         .mode = Gray,
         .depth = 16,
         .compression = 3,
         .deepBlock = true},
        {.file = "gray32-zippred-lr32.psd",
         .mode = Gray,
         .depth = 32,
         .compression = 3,
         .deepBlock = true},
        {.file = "gray8-zippred.psd", .mode = Gray, .compression = 3, .mask = true},
        {.file = "cmyk8-rle.psd", .mode = CMYK},
        {.file = "lab8-zip.psd", .mode = Lab, .compression = 2},
        {.file = "indexed8-rle.psd", .mode = Indexed},
        {.file = "bitmap1-raw.psd", .mode = Bitmap, .depth = 1, .compression = 0, .width = 11},
        {.file = "bitmap1-flat.psd", .mode = Bitmap, .depth = 1, .layers = false, .width = 13},
        {.file = "multichannel8-flat.psd", .mode = Multi, .composite = 0, .layers = false},
        {.file = "duotone8-flat.psd", .mode = Duotone, .layers = false},
        {.file = "rgb8-flat-alpha.psd", .layers = false, .mergedAlpha = true},
        {.file = "cmyk8-flat-raw.psd", .mode = CMYK, .composite = 0, .layers = false},
        {.file = "lab16-flat.psb", .mode = Lab, .depth = 16, .version = 2, .layers = false},
    };
    // Each entry becomes one file in dir, named by its file field.
    for (const Doc& d : docs)
        save(dir + QLatin1Char('/') + QLatin1String(d.file), document(d));

    // The writer's own documents: nested and closed groups, masks, Unicode names.
    using mf::psd::WriteNode;
    // A pixel layer holding the image at the given canvas position.
    const auto member = [](const QString& name, const QImage& image, QPoint at) {
        WriteNode n;
        n.name = name;
        n.image = image;
        n.topLeft = at;
        return n;
    };
    // A group node holding its children; closed marks the folder as closed.
    const auto group = [](const QString& name, std::vector<WriteNode> children, bool closed) {
        WriteNode n;
        n.kind = WriteNode::Kind::Group;
        n.name = name;
        n.children = std::move(children);
        n.closedFolder = closed;
        return n;
    };
    // A gets a 3 by 2 mask of value 200 over the rectangle 0,0,3,2. B appears both inside Inner
    // and at the top level. Empty has a null image.
    WriteNode a = member(QStringLiteral("A \u00e9t\u00e9"), pattern(4, 3, true), {1, 1});
    QImage maskPixels(3, 2, QImage::Format_Grayscale8);
    maskPixels.fill(200);
    a.mask = mf::psd::WriteMask{QRect(0, 0, 3, 2), maskPixels, 0, false};
    const WriteNode b = member(QStringLiteral("B"), pattern(3, 5, false), {5, 2});
    const WriteNode empty = member(QStringLiteral("Empty"), QImage(), {});
    const WriteNode outer = group(QStringLiteral("Outer"),
                                  {a, group(QStringLiteral("Inner"), {b, empty}, true)}, false);
    // Both documents have a 9 by 7 canvas. The second is version 2 without RLE.
    mf::psd::writeDocument(dir + "/writer-groups.psd", QSize(9, 7), {outer, b});
    mf::psd::writeDocument(dir + "/writer-groups-raw.psb", QSize(9, 7), {outer},
                           {.version = 2, .rle = false});

    // Pictures, which the engine opens as one-layer documents.
    const QImage small = pattern(6, 4, true);
    // The same picture as PNG, as JPEG at quality 90 with alpha dropped, through Qt's BMP writer,
    // and below through the program's own BMP writer.
    if (!small.save(dir + "/picture.png") ||
        !small.convertToFormat(QImage::Format_RGB32).save(dir + "/picture.jpg", "JPG", 90) ||
        !small.save(dir + "/picture-qt.bmp", "BMP"))
        qFatal("cannot write the pictures");
    save(dir + "/picture-ours.bmp", bitmap(small));
    // With colour profiles, which the engine takes as the picture's colour space.
    for (const auto& [name, space] :
         {std::pair{"srgb", QColorSpace::SRgb}, std::pair{"p3", QColorSpace::DisplayP3}}) {
        // Small PNGs and JPEGs tagged with the sRGB and Display P3 colour spaces.
        QImage profiled = pattern(3, 2, true);
        profiled.setColorSpace(space);
        if (!profiled.save(dir + QStringLiteral("/picture-%1.png").arg(QLatin1String(name))) ||
            !profiled.convertToFormat(QImage::Format_RGB32)
                 .save(dir + QStringLiteral("/picture-%1.jpg").arg(QLatin1String(name)), "JPG"))
            qFatal("cannot write the profiled pictures");
    }
}

// Bitmaps of one pixel, 3 by 2 with alpha and 7 by 5 opaque from writeBitmap, and one more from
// Qt's BMP writer.
void bmpSeeds(const QString& dir) {
    save(dir + "/1x1.bmp", bitmap(pattern(1, 1, true)));
    save(dir + "/3x2-alpha.bmp", bitmap(pattern(3, 2, true)));
    save(dir + "/7x5-opaque.bmp", bitmap(pattern(7, 5, false)));
    if (!pattern(4, 4, false).save(dir + "/qt-24bit.bmp", "BMP"))
        qFatal("cannot write a bitmap");
}

void fontSeeds(const QString& dir) {
    using namespace sfnt;
    // The same list of Windows name records serves several of the fonts below.
    const QList<Name> english = {win(0, "(c) Fuzz"),
                                 win(1, "Fuzz Sans"),
                                 win(2, "Bold Italic"),
                                 win(3, "Fuzz Sans 1.0"),
                                 win(4, "Fuzz Sans Bold Italic"),
                                 win(5, "Version 1.0"),
                                 win(6, "FuzzSans-BoldItalic"),
                                 win(7, "Fuzz is a mark")};
    save(dir + "/windows.ttf", font(english, 0x21));
    save(dir + "/mac.ttf", font({mac(1, "Fuzz Mac"), mac(2, "Regular"), mac(4, "Fuzz Mac")}));
    save(dir + "/japanese.ttf",
         font({win(1, "Fuzz JP"), win(1, QStringLiteral("\u30d5\u30a1\u30ba"), 0x0411),
               win(4, QStringLiteral("\u30d5\u30a1\u30ba \u592a\u5b57"), 0x0411)},
              0x12));
    save(dir + "/unicode-iso.ttf",
         font({{0, 3, 0, 1, utf16be("Fuzz Uni")}, {2, 0, 0, 2, "Plain"}, mac(4, "Fuzz Uni")}));
    // Fonts with no head table, with a head built from an odd value, and with two name tables.
    save(dir + "/no-head.ttf", build({name(english), os2(1)}));
    save(dir + "/bad-magic.ttf", build({head(0x12345678), name(english)}));
    save(dir + "/two-names.ttf",
         build({head(), name({win(1, "First")}), name({win(1, "Second")})}));
    // Records whose strings lie past the end of the file.
    QByteArray cut = font(english);
    // Dropping the last 60 bytes leaves the name records pointing past the end of the file.
    cut.chop(60);
    save(dir + "/cut.ttf", cut);
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // The corpus folder is the first argument, or the current folder when none is given.
    const QString root = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    try {
        // All three target folders are made before any seed is written. A folder that cannot be
        // made stops the program.
        for (const char* sub : {"psd", "bmp", "font"}) {
            const QString dir = root + QLatin1Char('/') + QLatin1String(sub);
            if (!QDir().mkpath(dir))
                qFatal("cannot make %s", qPrintable(dir));
        }
        psdSeeds(root + "/psd");
        bmpSeeds(root + "/bmp");
        fontSeeds(root + "/font");
    } catch (const mf::AppError& e) {
        std::fprintf(stderr, "make-seeds: %s\n", qPrintable(e.description()));
        return 1;
    }
    return 0;
}
