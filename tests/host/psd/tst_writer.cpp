// PSD files written by mf::psd::writeDocument, read back by independent readers:
// psd-tools (layer tree, names, bounds, pixels, masks) and ImageMagick (composite).
#include "AppError.h"
#include "PsdFile.h"
#include "PsdWriter.h"
#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

using mf::psd::WriteMask;
using mf::psd::WriteNode;
using mf::psd::WriteOptions;

namespace {

// A picture with varied colour and alpha, different for every seed.
QImage pattern(int w, int h, int seed, bool opaque = false) {
    // Each channel byte wraps modulo 256. For example, at seed 1 and x 2 the red value is uchar(14
    // + 31) = 45, so every seed shifts all four channels.
    QImage img(w, h, QImage::Format_RGBA8888);
    for (int y = 0; y < h; ++y) {
        uchar* p = img.scanLine(y);
        for (int x = 0; x < w; ++x, p += 4) {
            p[0] = uchar(x * 7 + seed * 31);
            p[1] = uchar(y * 11 + seed * 17);
            p[2] = uchar((x ^ y) * 5 + seed);
            // Columns 0 to 2 get alpha 0 unless opaque, so colour stored under zero alpha is
            // exercised. Other alphas vary; for example, x 3, y 0, seed 1 gives (111 + 0 + 1) %
            // 256 = 112.
            p[3] = opaque ? 255 : uchar(x < 3 ? 0 : (x * 37 + y * 13 + seed) % 256);
        }
    }
    return img;
}

// Builds a layer node whose picture's top-left pixel lands at the given document point. A null
// image stands for a layer without pixels, which compareTree expects to read back with no PNG.
WriteNode layer(const QString& name, const QImage& image, QPoint at) {
    WriteNode n;
    n.name = name;
    n.image = image;
    n.topLeft = at;
    return n;
}

// Builds a group node. The closed flag sets closedFolder, which compareTree expects back as
// divider 2 rather than 1. The children vector is taken by value and moved in.
WriteNode group(const QString& name, std::vector<WriteNode> children, bool closed = false) {
    WriteNode n;
    n.kind = WriteNode::Kind::Group;
    n.name = name;
    n.closedFolder = closed;
    n.children = std::move(children);
    return n;
}

// Fills rect with a horizontal ramp from 0 at the left column to 255 at the right. For example,
// width 17 gives x * 255 / 16, so x 8 maps to 127. The max(1, …) keeps a one-pixel-wide mask from
// dividing by zero. def and disabled go into the WriteMask unchanged.
WriteMask mask(QRect rect, quint8 def, bool disabled) {
    QImage a(rect.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            a.scanLine(y)[x] = uchar(x * 255 / std::max(1, a.width() - 1));
    return {rect, a, def, disabled};
}

// Largest difference of two images' premultiplied channels.
int maxDiff(const QImage& a, const QImage& b) {
    // Converting to premultiplied first makes the colour of fully transparent pixels irrelevant,
    // so only what is visible is compared.
    const QImage pa = a.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const QImage pb = b.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    // A size mismatch returns 1000, beyond any byte difference, so every tolerance check made with
    // this function fails.
    if (pa.size() != pb.size())
        return 1000;
    int worst = 0;
    // Each row is scanned over width * 4 bytes only, so any padding past the last pixel is never
    // compared.
    for (int y = 0; y < pa.height(); ++y)
        for (int x = 0; x < pa.width() * 4; ++x)
            worst = std::max(worst, std::abs(pa.constScanLine(y)[x] - pb.constScanLine(y)[x]));
    return worst;
}

// Converts a JSON [left, top, right, bottom] box, with right and bottom exclusive, into a QRect
// with inclusive corners. For example, [20, 10, 50, 30] becomes a 30x20 rect at (20, 10).
QRect boxOf(const QJsonValue& v) {
    const QJsonArray b = v.toArray();
    return QRect(QPoint(b[0].toInt(), b[1].toInt()), QPoint(b[2].toInt() - 1, b[3].toInt() - 1));
}

// Hidden files are listed too, so a leftover file with a leading dot would still make the folder
// checks fail.
QStringList filesIn(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

// Checks written files against psd-tools through an external Python script, against ImageMagick,
// and against the project's own reader. python_ is set once in initTestCase and stays empty when
// no interpreter can import psd_tools; every test that needs the script then skips.
class PsdWriterTest : public QObject {
    Q_OBJECT

    QString python_;

    // psd-tools' view of a file: the JSON of readback.py, with the pictures in dir.
    QJsonObject readBack(const QString& file, const QString& dir) {
        QProcess p;
        p.start(python_, {QStringLiteral(MF_SOURCE_DIR "/tests/host/psd/readback.py"), file, dir});
        // On a timeout or a non-zero exit the script's stderr is only logged, and whatever stdout
        // holds is still parsed. A failure therefore shows up as an empty or partial object, which
        // the later comparisons reject.
        if (!p.waitForFinished(30000) || p.exitCode() != 0)
            qWarning().noquote() << p.readAllStandardError();
        return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    }

    // Walks the written nodes and the read JSON in parallel at each level, in the same order, and
    // recurses into groups. Pixel layers are checked against the PNG the script saved under their
    // index. Masks are checked on every node, groups included.
    void compareTree(const std::vector<WriteNode>& members, const QJsonArray& read,
                     const QString& dir) {
        QCOMPARE(read.size(), qsizetype(members.size()));
        for (size_t i = 0; i < members.size(); ++i) {
            const WriteNode& n = members[i];
            const QJsonObject r = read[qsizetype(i)].toObject();
            QCOMPARE(r["name"].toString(), n.name);
            // The script's index names this node's PNG files, for both pixels and mask, so it is
            // read before the kind is tested.
            const QString index = QString::number(r["index"].toInt());
            if (n.kind == WriteNode::Kind::Group) {
                QCOMPARE(r["kind"].toString(), QStringLiteral("group"));
                QCOMPARE(r["divider"].toInt(), n.closedFolder ? 2 : 1);
                compareTree(n.children, r["children"].toArray(), dir);
            } else {
                QCOMPARE(r["kind"].toString(), QStringLiteral("layer"));
                const QImage got(dir + "/" + index + ".png");
                if (n.image.isNull()) {
                    QVERIFY(got.isNull());
                } else {
                    // The box must equal the image placed at topLeft. For example, a 30x20 image
                    // at (-4, -3) expects the box from (-4, -3) to (25, 16), so pixels outside the
                    // canvas are expected to be kept.
                    QCOMPARE(boxOf(r["bbox"]), QRect(n.topLeft, n.image.size()));
                    // Straight colour, also under zero alpha: compare unpremultiplied.
                    QCOMPARE(got.convertToFormat(QImage::Format_RGBA8888),
                             n.image.convertToFormat(QImage::Format_RGBA8888));
                }
            }
            // The mask key must be present exactly when the node has a mask, so a stray mask fails
            // as much as a missing one.
            QCOMPARE(r.contains("mask"), n.mask.has_value());
            if (n.mask) {
                const QJsonObject m = r["mask"].toObject();
                QCOMPARE(boxOf(m["bbox"]), n.mask->rect);
                QCOMPARE(m["default"].toInt(), int(n.mask->defaultColor));
                QCOMPARE(m["disabled"].toBool(), n.mask->disabled);
                const QImage got(dir + "/" + index + "-mask.png");
                // After conversion to 8-bit grey, the mask PNG must match the ramp from mask()
                // pixel for pixel.
                QCOMPARE(got.convertToFormat(QImage::Format_Grayscale8), n.mask->alpha);
            }
        }
    }

private slots:
    void initTestCase() {
        // Tries the fixed path before the one found on PATH and keeps the first that can import
        // psd_tools. A crash, a timeout or a non-zero exit makes a candidate unusable.
        for (const QString& candidate :
             {QStringLiteral("/usr/bin/python3"), QStandardPaths::findExecutable("python3")}) {
            if (candidate.isEmpty())
                continue;
            QProcess p;
            p.start(candidate, {"-c", "import psd_tools"});
            if (p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit &&
                p.exitCode() == 0) {
                python_ = candidate;
                break;
            }
        }
    }

    void treeNamesPixelsMasks_data() {
        // Runs both versions (1, written as .psd, and 2, written as .psb), each with PackBits and
        // with raw channel data.
        QTest::addColumn<int>("version");
        QTest::addColumn<bool>("rle");
        QTest::newRow("psd-rle") << 1 << true;
        QTest::newRow("psd-raw") << 1 << false;
        QTest::newRow("psb-rle") << 2 << true;
        QTest::newRow("psb-raw") << 2 << false;
    }
    void treeNamesPixelsMasks() {
        if (python_.isEmpty())
            QSKIP("python3 with psd_tools is not installed");
        QFETCH(int, version);
        QFETCH(bool, rle);

        WriteNode masked = layer("Masked", pattern(30, 20, 4, true), {20, 10});
        masked.mask = mask(QRect(25, 12, 17, 9), 255, false);
        WriteNode maskOff = layer("Mask off", pattern(12, 12, 5), {0, 30});
        // A disabled mask with default 0 must still round-trip its flag, rect and pixels.
        maskOff.mask = mask(QRect(2, 31, 5, 4), 0, true);
        WriteNode maskedGroup = group("Masked group", {layer("Inside", pattern(8, 8, 6), {1, 1})});
        // A mask on a group must round-trip just as one on a pixel layer does.
        maskedGroup.mask = mask(QRect(0, 0, 6, 6), 0, false);
        // The members cover a multibyte UTF-8 name, a name over 31 bytes, a layer at negative
        // offsets, nested, closed and empty groups, masks, a layer with no pixels and an opaque
        // full-canvas layer.
        const std::vector<WriteNode> members = {
            layer(QString::fromUtf8("Ünïcode ✓ レイヤー 🎨"), pattern(20, 10, 1), {5, 6}),
            group("Outer", {layer("A layer name that is longer than thirty-one bytes",
                                  pattern(30, 20, 2), {-4, -3}),
                            group("Inner", {layer("Deep", pattern(10, 10, 3), {50, 40})}, true),
                            group("Empty group", {})}),
            masked,
            maskOff,
            maskedGroup,
            layer("No pixels", QImage(), {}),
            layer("Background", pattern(64, 48, 7, true), {}),
        };
        const QString dir = mf::test::freshDir();
        const QString file = dir + (version == 2 ? "/doc.psb" : "/doc.psd");
        mf::psd::writeDocument(file, {64, 48}, members, WriteOptions{version, rle});
        // Only the target may remain in the folder, so anything else created while writing must be
        // gone once writeDocument returns.
        QCOMPARE(filesIn(dir), QStringList{QFileInfo(file).fileName()});

        const QString out = mf::test::freshDir();
        const QJsonObject doc = readBack(file, out);
        QCOMPARE(doc["version"].toInt(), version);
        QCOMPARE(doc["width"].toInt(), 64);
        QCOMPARE(doc["height"].toInt(), 48);
        compareTree(members, doc["layers"].toArray(), out);
    }

    // Rows that stress the PackBits encoder: runs at the 128 limit, pairs inside
    // literals, one-pixel rows. They must decode exactly and never grow past
    // n + ceil(n / 128) bytes a row.
    void packBitsRows() {
        if (python_.isEmpty())
            QSKIP("python3 with psd_tools is not installed");
        // Each row puts a different sequence in channel 0 and the next ones in channels 1 to 3. x
        // / 129 gives runs of 129 equal bytes, one past the 128 limit. x % 3 gives repeated zero
        // pairs among literals, and x * 97 mostly literals. x % 2 alternates, x < 128 gives a
        // 128-byte run then a ramp, and the last is constant.
        const int w = 300;
        QImage img(w, 6, QImage::Format_RGBA8888);
        for (int x = 0; x < w; ++x) {
            const uchar v[6] = {uchar(x / 129), uchar(x % 3 == 2 ? 1 : 0), uchar(x * 97),
                                uchar(x % 2),   uchar(x < 128 ? 5 : x),    7};
            for (int y = 0; y < 6; ++y) {
                uchar* p = img.scanLine(y) + 4 * x;
                p[0] = v[y];
                p[1] = v[(y + 1) % 6];
                p[2] = v[(y + 2) % 6];
                p[3] = v[(y + 3) % 6];
            }
        }
        const std::vector<WriteNode> members = {layer("Rows", img, {}),
                                                layer("Dot", pattern(1, 1, 3), {2, 2})};
        const QString dir = mf::test::freshDir();
        mf::psd::writeDocument(dir + "/rle.psd", {w, 6}, members, WriteOptions{1, true});
        mf::psd::writeDocument(dir + "/raw.psd", {w, 6}, members, WriteOptions{1, false});
        // With w 300 the PackBits file may be at most 9 * 6 * (2 + 3) = 270 bytes larger than the
        // raw one.
        const qint64 worstGrowth = (4 + 4 + 1) * 6 * (2 + (w + 127) / 128);
        QVERIFY(QFileInfo(dir + "/rle.psd").size() <=
                QFileInfo(dir + "/raw.psd").size() + worstGrowth);
        const QString out = mf::test::freshDir();
        compareTree(members, readBack(dir + "/rle.psd", out)["layers"].toArray(), out);
    }

    // Our own reader takes back what the writer states: group dividers and their blend
    // mode, Unicode names, masks, also with the wider lengths of PSB.
    void ownReaderReadsItBack_data() {
        QTest::addColumn<int>("version");
        QTest::newRow("psd") << 1;
        QTest::newRow("psb") << 2;
    }
    void ownReaderReadsItBack() {
        QFETCH(int, version);
        WriteNode masked = layer("Masked", pattern(6, 4, 1), {1, 1});
        masked.mask = mask(QRect(2, 1, 3, 3), 255, false);
        const QString longName = QString::fromUtf8("Ünïcode name longer than thirty-one bytes");
        const std::vector<WriteNode> members = {
            group("Open", {group("Closed", {masked}, true), layer(longName, pattern(4, 4, 2), {})}),
            layer("Back", pattern(8, 8, 3), {})};
        const QString file = mf::test::freshDir() + "/doc.psd";
        // The name ends in .psd even for version 2, so the check below reads the version from the
        // header alone.
        mf::psd::writeDocument(file, {8, 8}, members, WriteOptions{version, true});

        const auto psd = mf::psd::PsdFile::open(file);
        QCOMPARE(psd->header().version, version);
        QList<int> dividers;
        // Every record, dividers included, must use Normal blend, and folder records must also
        // carry PassThrough as their section blend.
        for (const mf::psd::Layer& l : psd->layers()) {
            dividers << int(l.divider);
            QVERIFY(l.blendMode == mf::psd::blend::Normal);
            if (isFolder(l.divider))
                QVERIFY(l.sectionBlendMode == mf::psd::blend::PassThrough);
        }
        // Bottom-most first: a bounding divider opens each group, its folder closes it.
        QCOMPARE(dividers, (QList<int>{0, 3, 0, 3, 0, 2, 1}));
        // In the bottom-first order above (Back, divider, long name, divider, Masked), index 4 is
        // the Masked layer, so its record holds the mask.
        const mf::psd::Layer& m = psd->layers()[4];
        QVERIFY(m.hasMask);
        QCOMPARE(m.mask.channel, mf::psd::channelId::UserMask);
        // The stored rect ends are exclusive: QRect(2, 1, 3, 3) gives top 1, left 2, bottom 1 + 3
        // = 4 and right 2 + 3 = 5.
        QCOMPARE(m.mask.rect.top, qint64(1));
        QCOMPARE(m.mask.rect.left, qint64(2));
        QCOMPARE(m.mask.rect.bottom, qint64(4));
        QCOMPARE(m.mask.rect.right, qint64(5));
        QCOMPARE(m.mask.defaultColor, quint8(255));

        // tree() lists members top-first, in the order of the written vector, the reverse of
        // layers().
        const std::vector<mf::psd::Node>& tree = psd->tree();
        QCOMPARE(tree.size(), size_t(2));
        QCOMPARE(tree[1].name, QStringLiteral("Back"));
        QCOMPARE(tree[0].name, QStringLiteral("Open"));
        QCOMPARE(tree[0].children.size(), size_t(2));
        QCOMPARE(tree[0].children[0].name, QStringLiteral("Closed"));
        QCOMPARE(tree[0].children[0].children.at(0).name, QStringLiteral("Masked"));
        QCOMPARE(tree[0].children[1].name, longName);
        // A group as the bottom-most member once crashed the writer.
        mf::psd::writeDocument(file, {8, 8},
                               {layer("Top", pattern(2, 2, 1), {}), group("Bottom", {})},
                               WriteOptions{version, true});
        // back() is the bottom-most member, so the empty group must come last in the rebuilt tree.
        QCOMPARE(mf::psd::PsdFile::open(file)->tree().back().name, QStringLiteral("Bottom"));
    }

    // The composite is a normal alpha-over of the layers in order, with enabled masks
    // applied; psd-tools and ImageMagick both read it from the image data section.
    void composite_data() {
        QTest::addColumn<int>("version");
        QTest::newRow("psd") << 1;
        QTest::newRow("psb") << 2;
    }
    void composite() {
        QFETCH(int, version);
        const QImage back = pattern(40, 30, 1);
        const QImage middle = pattern(25, 25, 2);
        const QImage top = pattern(20, 12, 3, true);
        WriteNode masked = layer("Masked", top, {15, 15});
        // The mask covers 18..27 by 14..23, while the top layer spans 15..34 by 15..26. Because
        // the expectation gives uncovered pixels alpha 0, most of the layer must vanish.
        masked.mask = mask(QRect(18, 14, 10, 10), 0, false);
        WriteNode ignored = layer("Disabled mask", pattern(6, 6, 4, true), {0, 0});
        // This mask is disabled, so the expectation draws the layer unmasked.
        ignored.mask = mask(QRect(0, 0, 6, 6), 0, true);
        // The vector is top-first, and the painter below draws it in reverse, from Back up to
        // Masked.
        const std::vector<WriteNode> members = {masked, ignored,
                                                group("G", {layer("Middle", middle, {10, -5})}),
                                                layer("Back", back, {0, 0})};
        const QString dir = mf::test::freshDir();
        const QString file = dir + (version == 2 ? "/c.psb" : "/c.psd");
        mf::psd::writeDocument(file, {40, 30}, members, WriteOptions{version, true});

        QImage expected(40, 30, QImage::Format_RGBA8888_Premultiplied);
        expected.fill(Qt::transparent);
        {
            // The top layer is opaque, so the mask alone gives its alpha.
            QImage topMasked = top;
            for (int y = 0; y < top.height(); ++y)
                for (int x = 0; x < top.width(); ++x) {
                    // Maps the layer pixel to document space, where the mask lives. For example,
                    // layer pixel (8, 2) is document (23, 17), which is mask row 3, column 5,
                    // value 5 * 255 / 9 = 141.
                    const QPoint c(x + 15, y + 15);
                    const QRect r = masked.mask->rect;
                    topMasked.scanLine(y)[4 * x + 3] =
                        r.contains(c)
                            ? masked.mask->alpha.constScanLine(c.y() - r.top())[c.x() - r.left()]
                            : 0;
                }
            QPainter p(&expected);
            // G is drawn only through its child, as a plain alpha-over in member order.
            p.drawImage(0, 0, back);
            p.drawImage(10, -5, middle);
            p.drawImage(0, 0, ignored.image);
            p.drawImage(15, 15, topMasked);
        }

        // A missing convert skips the whole test, including the psd-tools check further down.
        const QString convert = QStandardPaths::findExecutable("convert");
        if (convert.isEmpty())
            QSKIP("ImageMagick is not installed");
        const QString png = dir + "/composite.png";
        // The [0] suffix asks for the first image of the file only, not for every layer.
        QCOMPARE(QProcess::execute(convert, {file + "[0]", png}), 0);
        // A tolerance of 3 per premultiplied byte absorbs rounding differences between QPainter's
        // blending and the readers'.
        QVERIFY(maxDiff(QImage(png), expected) <= 3);

        if (python_.isEmpty())
            QSKIP("python3 with psd_tools is not installed");
        const QString out = mf::test::freshDir();
        // readBack also saves composite.png into out, which is the file loaded on the next line.
        QVERIFY(!readBack(file, out).isEmpty());
        QVERIFY(maxDiff(QImage(out + "/composite.png"), expected) <= 3);
    }

    // An existing target is only ever replaced by a complete file, and a failed write
    // leaves no temporary file behind.
    // A layer read row by row, one pass per plane, gives the very bytes of the same
    // layer written from its picture.
    void rowsWriteTheSameBytes_data() {
        QTest::addColumn<int>("version");
        QTest::addColumn<bool>("rle");
        QTest::newRow("psd, rle") << 1 << true;
        QTest::newRow("psb, raw") << 2 << false;
    }
    void rowsWriteTheSameBytes() {
        QFETCH(int, version);
        QFETCH(bool, rle);
        // Alpha (x * y) % 256 makes row 0 and column 0 fully transparent and most other pixels
        // translucent.
        QImage picture(37, 23, QImage::Format_ARGB32);
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                picture.setPixel(x, y, qRgba(x * 7, y * 11, x ^ y, (x * y) % 256));
        const QString dir = mf::test::freshDir();
        mf::psd::WriteNode fromImage;
        fromImage.name = "Layer";
        fromImage.image = picture;
        // fromRows receives its pixels through rows instead of image. Neither node sets a
        // position, so the two differ only in how pixels reach the writer.
        mf::psd::WriteNode fromRows;
        fromRows.name = "Layer";
        fromRows.rows = mf::imagePixels(picture);
        const mf::psd::WriteOptions options{version, rle};
        mf::psd::writeDocument(dir + "/image.psd", picture.size(), {fromImage}, options);
        mf::psd::writeDocument(dir + "/rows.psd", picture.size(), {fromRows}, options);
        QFile a(dir + "/image.psd"), b(dir + "/rows.psd");
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        // Whole-file byte equality shows the rows path yields the same headers, lengths and
        // channel data as the image path, with or without PackBits.
        QCOMPARE(b.readAll(), a.readAll());
    }

    void replacesOnlyByCompleteFile() {
        const QString dir = mf::test::freshDir();
        const QString target = dir + "/out.psd";
        const std::vector<WriteNode> first = {layer("First", pattern(16, 16, 1), {})};
        mf::psd::writeDocument(target, {16, 16}, first);
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray original = f.readAll();
        f.close();
        // The file must start with the PSD signature.
        QVERIFY(original.startsWith("8BPS"));

        // Each failing write must throw AppError with the expected number and a non-empty
        // description, leave the target's bytes unchanged and leave no other file in the folder.
        const auto expectFailure = [&](const std::function<void()>& write, int number) {
            try {
                write();
                QFAIL("the write did not fail");
            } catch (const mf::AppError& e) {
                QCOMPARE(e.number(), number);
                QVERIFY(!e.description().isEmpty());
            }
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), original);
            f.close();
            QCOMPARE(filesIn(dir), QStringList{"out.psd"});
        };
        const std::vector<WriteNode> large = {layer("Large", pattern(400, 300, 2), {})};

        expectFailure(
            [&] {
                // A target in a folder that does not exist must fail with PathNotFound, and the
                // folder must not be created.
                mf::psd::writeDocument(dir + "/missing/out.psd", {16, 16}, first);
            },
            mf::err::PathNotFound);
        QVERIFY(!QFileInfo::exists(dir + "/missing"));
        expectFailure(
            [&] {
                // A zero width must be rejected before the existing target is touched.
                mf::psd::writeDocument(target, {0, 16}, first);
            },
            mf::err::InvalidCall);
        expectFailure(
            [&] {
                // A width of 30001 must be rejected as well, so widths have an upper bound.
                mf::psd::writeDocument(target, {30001, 16}, first);
            },
            mf::err::InvalidCall);
        WriteNode badMask = first.front();
        // The mask picture is 3x3 while its rect is 4x4, and this mismatch must be rejected.
        badMask.mask = WriteMask{QRect(0, 0, 4, 4), QImage(3, 3, QImage::Format_Grayscale8)};
        expectFailure(
            [&] {
                mf::psd::writeDocument(target, {16, 16}, {badMask});
            },
            mf::err::InvalidCall);

        // A write that fails half-way (as on a full disk): the file size limit makes
        // the temporary file's writes fail.
        {
            struct rlimit saved {};
            // The old limit is saved first so it can be restored whether or not the write throws.
            QVERIFY(getrlimit(RLIMIT_FSIZE, &saved) == 0);
            // Going past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignoring
            // it makes the oversize writes fail with an error instead, which the writer must
            // report.
            const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit small = saved;
            // 4096 bytes is far below the 400x300 layer's 480000 pixel bytes, so the writes fail
            // part-way through.
            small.rlim_cur = 4096;
            QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
            bool threw = false;
            try {
                // Raw data keeps the file large however well the pattern would compress.
                mf::psd::writeDocument(target, {400, 300}, large, WriteOptions{1, false});
            } catch (const mf::AppError&) {
                threw = true;
            }
            // The limit and handler are restored before any QVERIFY, because a failing check
            // returns from the test and would leave them in place.
            setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, oldHandler);
            QVERIFY(threw);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), original);
            f.close();
            QCOMPARE(filesIn(dir), QStringList{"out.psd"});
        }

        // Folder permissions do not stop root, so the read-only case runs only for other users.
        if (geteuid() != 0) {
            // Without write permission on the folder no file can be created in it, and the write
            // must fail with PermissionDenied.
            QVERIFY(QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner));
            expectFailure(
                [&] {
                    mf::psd::writeDocument(target, {400, 300}, large);
                },
                mf::err::PermissionDenied);
            // Write permission is restored so the final write below can succeed.
            QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }

        // After all the failures, a normal write must still replace the target and leave it as the
        // only file.
        mf::psd::writeDocument(target, {400, 300}, large);
        QCOMPARE(filesIn(dir), QStringList{"out.psd"});
        if (python_.isEmpty())
            QSKIP("python3 with psd_tools is not installed");
        const QJsonObject doc = readBack(target, mf::test::freshDir());
        QCOMPARE(doc["width"].toInt(), 400);
        QCOMPARE(doc["layers"].toArray().first().toObject()["name"].toString(),
                 QStringLiteral("Large"));
        // The skip comes last, so a root run passes every other check before it reports that the
        // read-only case was not covered.
        if (geteuid() == 0)
            QSKIP("running as root: a read-only folder cannot be tested");
    }
};

MF_TEST_MAIN(PsdWriterTest)
#include "tst_writer.moc"
