// The engine against real documents: tree, names and pixels of every case of the
// test data in tests/data/psd, through the same automation calls the export engine makes.

#include "Automation.h"
#include "PsdEngine.h"
#include "TestEnv.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <functional>

using mf::ObjectRef;
using mf::Value;

namespace {

// Looks for src.psd before src.psb, so a folder holding both is read as src.psd; a folder with
// neither gives an empty path.
QString documentOf(const QString& dir) {
    for (const char* f : {"src.psd", "src.psb"})
        if (QFile::exists(dir + "/" + f))
            return dir + "/" + f;
    return {};
}

// The tree as "name" / "name{child,child}", top-most first, from the engine.
QString engineTree(const ObjectRef& container, bool document) {
    // Positions run from 1 to the collection's Count. The document is asked with 32-bit positions
    // and groups with 16-bit ones, since the recursion passes false below the top level. Example:
    // a group "G" holding "A" over "B" reads "G{A,B}".
    const int n = container->call("layers").toObject()->call("Count").toInt();
    QStringList parts;
    for (int i = 1; i <= n; ++i) {
        ObjectRef m =
            container->call("layers", {document ? Value::int32(i) : Value::int16(i)}).toObject();
        QString s = m->call("name").toText();
        // Only members whose TypeName is LayerSet are opened up; every other member stays a plain
        // name.
        if (m->call("TypeName").toText() == "LayerSet")
            s += "{" + engineTree(m, false) + "}";
        parts << s;
    }
    return parts.join(',');
}

// The same from data.json, which lists siblings bottom-first.
QString referenceTree(const QJsonArray& children) {
    // Each sibling is prepended, which turns the bottom-first list into the top-first order that
    // engineTree builds. Example: children [A, B] give "B,A".
    QStringList parts;
    for (const auto& c : children) {
        const QJsonObject o = c.toObject();
        QString s = o["name"].toString();
        if (o.contains("children"))
            s += "{" + referenceTree(o["children"].toArray()) + "}";
        parts.prepend(s);
    }
    return parts.join(',');
}

// Pairs a layer's data.json record with its slash-joined path, which names the layer in failure
// messages.
struct RefLayer {
    QJsonObject json;
    QString path; // within the tree, for messages
};

// Ordinary layers depth-first in file order: the numbering of layer-N.png.
void fileOrder(const QJsonArray& children, QList<RefLayer>& out, const QString& prefix) {
    // Groups add no entry of their own, only their descendants, and each level adds "name/" to the
    // prefix. Example: [A, G{B, C}] gives A, G/B, G/C as entries 0, 1 and 2, matching layer-0.png
    // to layer-2.png.
    for (const auto& c : children) {
        const QJsonObject o = c.toObject();
        if (o.contains("children"))
            fileOrder(o["children"].toArray(), out, prefix + o["name"].toString() + "/");
        else
            out.append({o, prefix + o["name"].toString()});
    }
}

// The engine's members in the same order: reverse of the panel order at every level.
void engineOrder(const ObjectRef& container, bool document, QList<ObjectRef>& out) {
    // Walking from Count down to 1 reverses the top-first panel order into bottom-first file order
    // at each level. Groups are entered where they are met and never appended themselves, so index
    // i here pairs with entry i of fileOrder.
    const int n = container->call("layers").toObject()->call("Count").toInt();
    for (int i = n; i >= 1; --i) {
        ObjectRef m =
            container->call("layers", {document ? Value::int32(i) : Value::int16(i)}).toObject();
        if (m->call("TypeName").toText() == "LayerSet")
            engineOrder(m, false, out);
        else
            out.append(m);
    }
}

// Relies on the member's Copy putting its pixels on the system clipboard. The conversion gives
// byte order R, G, B, A, which compare reads directly. An empty clipboard comes back as a null
// image.
QImage copied(const ObjectRef& member) {
    member->call("Copy");
    return QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGBA8888);
}

// Largest differences of alpha and, where visible, colour; colour tolerance grows as alpha
// falls, since the reference went through a premultiplying canvas.
QString compare(const QImage& got, const QImage& want, int tolerance) {
    // Returns an empty string on a match and a message otherwise. The sizes are checked first
    // because the scan below walks both images with the same stride.
    if (got.size() != want.size())
        return QString("size %1x%2, expected %3x%4")
            .arg(got.width())
            .arg(got.height())
            .arg(want.width())
            .arg(want.height());
    // bad counts every pixel off beyond tolerance, but the result fails only when bad exceeds
    // width*height/1000 in integer division. A 100x100 image allows 10 such pixels, and one under
    // 1000 pixels allows none.
    int bad = 0;
    QString first;
    for (int y = 0; y < got.height(); ++y) {
        const uchar* g = got.constScanLine(y);
        const uchar* w = want.constScanLine(y);
        for (int x = 0; x < got.width(); ++x, g += 4, w += 4) {
            bool wrong = std::abs(g[3] - w[3]) > tolerance;
            if (w[3] > 0 && g[3] > 0) {
                // Worked values: with tolerance 3, alphas of 255 give 3+1=4 and an alpha of 51
                // gives 3+5=8. A smaller alpha of 1 gives 258, which leaves colour unchecked.
                const int colourTol = tolerance + 255 / std::min(g[3], w[3]);
                for (int c = 0; c < 3; ++c)
                    wrong = wrong || std::abs(g[c] - w[c]) > colourTol;
            }
            // The post-increment is zero only for the first wrong pixel, so its position and
            // values alone are kept for the message.
            if (wrong && bad++ == 0)
                first = QString("at %1,%2: got %3 %4 %5 %6, expected %7 %8 %9 %10")
                            .arg(x)
                            .arg(y)
                            .arg(g[0])
                            .arg(g[1])
                            .arg(g[2])
                            .arg(g[3])
                            .arg(w[0])
                            .arg(w[1])
                            .arg(w[2])
                            .arg(w[3]);
        }
    }
    // A handful of stray pixels is rounding at anti-aliased edges.
    if (bad > got.width() * got.height() / 1000)
        return QString("%1 pixels differ, first %2").arg(bad).arg(first);
    return {};
}

// Layer i of a document as ImageMagick decodes it (index 0 is its composite).
QImage magick(const QString& path, int index) {
    // The [index] suffix picks one image out of the file, and the result is written as PNG to
    // standard output. A timeout after 30 s or a nonzero exit gives a null image, which callers
    // check.
    QProcess p;
    p.start("convert", {QString("%1[%2]").arg(path).arg(index), "-colorspace", "sRGB", "-depth",
                        "8", "png:-"});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return {};
    return QImage::fromData(p.readAllStandardOutput(), "PNG")
        .convertToFormat(QImage::Format_RGBA8888);
}

// True only when convert finishes within 30 s with exit code 0.
bool run(const QStringList& args) {
    QProcess p;
    p.start("convert", args);
    return p.waitForFinished(30000) && p.exitCode() == 0;
}

// Passes only when the call throws an AppError whose number matches and whose description contains
// part. Any other exception type is not caught here, and a call that returns normally fails the
// test.
void expectError(const std::function<void()>& call, int number, const QString& part) {
    try {
        call();
    } catch (const mf::AppError& e) {
        QVERIFY2(e.number() == number,
                 qPrintable(QString("%1: %2").arg(e.number()).arg(e.description())));
        QVERIFY2(e.description().contains(part), qPrintable(e.description()));
        return;
    }
    QFAIL(qPrintable("no error; expected " + part));
}

} // namespace

// app is created once in initTestCase and shared by every slot until cleanupTestCase quits it.
class PsdReadTest : public QObject {
    Q_OBJECT
    ObjectRef app;

private slots:
    void initTestCase() {
        // Registration comes before the registry is asked to create kHostProgId.
        mf::psd::registerEngine();
        app = mf::AutomationRegistry::create(mf::kHostProgId);
    }
    // Quitting must wait until the end: objectModel shows that a quit application refuses any
    // further Open.
    void cleanupTestCase() { app->call("quit"); }

    void cases_data() {
        QTest::addColumn<QString>("dir");
        // Each subfolder of the psd test data gives one row, but only if it holds data.json.
        const QDir root(mf::test::testdata("psd"));
        for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (QFile::exists(root.filePath(name) + "/data.json"))
                QTest::newRow(qPrintable(name)) << root.filePath(name);
    }

    // Tree and pixels of every document against what an independent reader decoded.
    void cases() {
        QFETCH(QString, dir);
        QFile jf(dir + "/data.json");
        QVERIFY(jf.open(QIODevice::ReadOnly));
        const QJsonObject data = QJsonDocument::fromJson(jf.readAll()).object();
        const QJsonArray children = data["children"].toArray();
        // colorMode 2 and 0 choose the member names Index and Bitmap; any other mode expects
        // Background.
        const int mode = data["colorMode"].toInt();

        ObjectRef doc = app->call("Open", {documentOf(dir)}).toObject();
        // With no layer records the document has exactly one ArtLayer, compared with canvas.png at
        // tolerance 3.
        if (children.isEmpty()) {
            // No layer records: the one member holds the composite.
            const QString name = mode == 2 ? "Index" : mode == 0 ? "Bitmap" : "Background";
            QCOMPARE(engineTree(doc, true), name);
            ObjectRef bg = doc->call("layers", {Value::int32(1)}).toObject();
            QCOMPARE(bg->call("TypeName").toText(), QString("ArtLayer"));
            const QImage canvas =
                QImage(dir + "/canvas.png").convertToFormat(QImage::Format_RGBA8888);
            const QString diff = compare(copied(bg), canvas, 3);
            QVERIFY2(diff.isEmpty(), qPrintable(diff));
            doc->call("Close", {Value::int16(2)});
            return;
        }
        QCOMPARE(engineTree(doc, true), referenceTree(children));

        // Both lists are in file order and must have the same length, so entry i of refs pairs
        // with members[i] and with layer-i.png.
        QList<RefLayer> refs;
        fileOrder(children, refs, {});
        QList<ObjectRef> members;
        engineOrder(doc, true, members);
        QCOMPARE(members.size(), refs.size());
        const QRect canvas(0, 0, data["width"].toInt(), data["height"].toInt());
        // 32-bit documents get a tolerance of 4; all other depths get 3.
        const int tolerance = data["bitsPerChannel"].toInt() == 32 ? 4 : 3;
        for (int i = 0; i < refs.size(); ++i) {
            const QJsonObject& o = refs[i].json;
            // data.json gives right and bottom as exclusive edges, while the two-point QRect is
            // inclusive, hence the -1. Example: left 0 and right 10 make a width of 10.
            const QRect bounds(QPoint(o["left"].toInt(), o["top"].toInt()),
                               QPoint(o["right"].toInt() - 1, o["bottom"].toInt() - 1));
            const QImage got = copied(members[i]);
            const QString png = dir + QString("/layer-%1.png").arg(i);
            // Without a reference PNG, only a layer lying entirely off the canvas is checked, and
            // it must copy as a null image. Any other layer without a PNG is passed over
            // unchecked.
            if (!QFile::exists(png)) {
                // No pixels in the reference; the engine agrees when the layer is empty.
                if (bounds.intersected(canvas).isEmpty())
                    QVERIFY2(got.isNull(), qPrintable(refs[i].path));
                continue;
            }
            QImage want = QImage(png).convertToFormat(QImage::Format_RGBA8888);
            QVERIFY2(!got.isNull(), qPrintable(refs[i].path));
            const QJsonObject mask = o["mask"].toObject();
            // The mask is applied only when it is present, not disabled and not derived from
            // vector data.
            const bool masked =
                !mask.isEmpty() && !mask["disabled"].toBool() && !mask["fromVectorData"].toBool();
            if (masked) {
                const QImage m(dir + QString("/layer-%1-mask.png").arg(i));
                if (m.isNull())
                    continue; // the reference gives no mask to apply
                const QRect mr(QPoint(mask["left"].toInt(), mask["top"].toInt()),
                               QPoint(mask["right"].toInt() - 1, mask["bottom"].toInt() - 1));
                const QImage mg = m.convertToFormat(QImage::Format_Grayscale8);
                for (int y = 0; y < want.height(); ++y)
                    for (int x = 0; x < want.width(); ++x) {
                        // want covers the layer's own rectangle, so adding bounds.topLeft gives
                        // the canvas position, which is then tested against the mask rectangle.
                        const QPoint c = bounds.topLeft() + QPoint(x, y);
                        // Inside the mask rectangle its grey value is used; outside it the mask's
                        // defaultColor is used.
                        const int v = mr.contains(c) ? qGray(mg.pixel(c - mr.topLeft()))
                                                     : mask["defaultColor"].toInt();
                        // Offset 3 is the alpha byte of RGBA8888. Alpha is scaled by v/255 with
                        // rounding: alpha 200 with v 128 gives (25600+127)/255 = 100.
                        uchar* px = want.scanLine(y) + 4 * x + 3;
                        *px = uchar((*px * v + 127) / 255);
                    }
            }
            // The reference is cut to the part of the layer inside the canvas, in layer-local
            // coordinates. Example: a layer whose left edge is at -5 keeps reference columns from
            // x 5 onward.
            want = want.copy(bounds.intersected(canvas).translated(-bounds.topLeft()));
            const QString diff = compare(got, want, tolerance);
            QVERIFY2(diff.isEmpty(), qPrintable(refs[i].path + ": " + diff));
        }
        doc->call("Close");
    }

    // Modes and compressions the test documents lack or cannot check, against another
    // independent reader: CMYK, 16-bit grayscale with ZIP, 16-bit CMYK with RLE.
    void againstImageMagick() {
        const QString dir = mf::test::freshDir();
        QImage base(61, 37, QImage::Format_RGBA8888);
        for (int y = 0; y < base.height(); ++y)
            for (int x = 0; x < base.width(); ++x)
                base.setPixel(x, y, qRgba(x * 4, y * 6, (x * y) % 256, 255));
        QVERIFY(base.save(dir + "/base.png"));
        QStringList docs{mf::test::testdata("psd/cmyk/src.psd")};
        // convert writes the same picture as 16-bit grayscale with ZIP and as 16-bit CMYK. A
        // failure to produce either file stops the slot.
        QVERIFY(run({dir + "/base.png", "-colorspace", "Gray", "-depth", "16", "-compress", "zip",
                     dir + "/gray16zip.psd"}));
        QVERIFY(
            run({dir + "/base.png", "-colorspace", "CMYK", "-depth", "16", dir + "/cmyk16.psd"}));
        docs << dir + "/gray16zip.psd" << dir + "/cmyk16.psd";
        for (const QString& path : docs) {
            ObjectRef doc = app->call("Open", {path}).toObject();
            QList<ObjectRef> members;
            engineOrder(doc, true, members);
            QVERIFY(!members.isEmpty());
            for (int i = 0; i < members.size(); ++i) {
                // Index 0 of ImageMagick's list is the composite, so engine member i is compared
                // with index i+1.
                const QImage want = magick(path, i + 1);
                QVERIFY2(!want.isNull(), qPrintable(path));
                const QString diff = compare(copied(members[i]), want, 3);
                QVERIFY2(diff.isEmpty(),
                         qPrintable(QString("%1 layer %2: %3").arg(path).arg(i).arg(diff)));
            }
            doc->call("Close", {Value::int16(2)});
        }
    }

    // A flat Lab document: white, black, and the Lab (D50) value of sRGB red.
    void labComposite() {
        QByteArray d("8BPS\0\1\0\0\0\0\0\0\0\3\0\0\0\1\0\0\0\3\0\x08\0\x09", 26);
        d.append(QByteArray(12, 0));     // colour mode data, resources, layer section
        d.append(QByteArray("\0\0", 2)); // raw
        d.append("\xff\x00\x8a", 3);     // L: 100, 0, 54.3
        d.append("\x80\x80\xd1", 3);     // a: 0, 0, 80.8
        d.append("\x80\x80\xc6", 3);     // b: 0, 0, 69.9
        const QString path = mf::test::freshDir() + "/lab.psd";
        // The bytes are written as they stand and then opened, so the engine reads a Lab document
        // built in place rather than one from the test data.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(d);
        f.close();
        ObjectRef doc = app->call("Open", {path}).toObject();
        const QImage img = copied(doc->call("layers", {Value::int32(1)}).toObject());
        QCOMPARE(img.size(), QSize(3, 1));
        // A pixel matches when each colour channel is within 3 and alpha is exactly 255.
        auto near = [&](int x, QRgb want) {
            const QRgb got = img.pixel(x, 0);
            return std::abs(qRed(got) - qRed(want)) <= 3 &&
                   std::abs(qGreen(got) - qGreen(want)) <= 3 &&
                   std::abs(qBlue(got) - qBlue(want)) <= 3 && qAlpha(got) == 255;
        };
        QVERIFY(near(0, qRgb(255, 255, 255)));
        QVERIFY(near(1, qRgb(0, 0, 0)));
        QVERIFY2(near(2, qRgb(255, 0, 0)), qPrintable(QString::number(img.pixel(2, 0), 16)));
    }

    // The calls the export engine makes, their typed positions and their failures.
    void objectModel() {
        const QString path = mf::test::testdata("psd/groups/src.psd");
        ObjectRef doc = app->call("Open", {path}).toObject();
        QCOMPARE(doc->call("layers").toObject()->call("Count").toInt(), 2);
        // The document accepts a 16-bit position here, and the group below accepts a 32-bit one,
        // so either type addresses either collection.
        ObjectRef group = doc->call("layers", {Value::int16(1)}).toObject();
        QCOMPARE(group->call("TypeName").toText(), QString("LayerSet"));
        QCOMPARE(group->call("name").toText(), QString("Group 1"));
        QCOMPARE(group->call("layers", {Value::int32(3)}).toObject()->call("name").toText(),
                 QString("Group 2"));
        ObjectRef layer = group->call("layers", {Value::int16(1)}).toObject();
        QCOMPARE(layer->call("TypeName").toText(), QString("ArtLayer"));
        // "NAME" resolves to the same member as "name".
        QCOMPARE(layer->call("NAME").toText(), QString("Layer 1"));

        // Position 3 is past a Count of 2. Position 0 on the next line is below the 1-based range,
        // and that message names the group.
        expectError([&] { doc->call("layers", {Value::int32(3)}); }, mf::err::Automation,
                    "position 3");
        expectError([&] { group->call("layers", {Value::int16(0)}); }, mf::err::Automation,
                    "Group 1");
        expectError([&] { doc->call("layers", {Value("x")}); }, mf::err::TypeMismatch, "Type");
        // Members that a kind of object lacks are refused by name: Flatten and layers on an art
        // layer, and Copy on a group.
        expectError([&] { layer->call("Flatten"); }, mf::err::NoSuchMember, "Flatten");
        expectError([&] { layer->call("layers"); }, mf::err::NoSuchMember, "layers");
        expectError([&] { group->call("Copy"); }, mf::err::NoSuchMember, "Copy");
        // Saving a document opened from a PSD fails with its source file named; pictureDocument
        // shows SaveAs succeeding for a document opened from a PNG.
        expectError([&] { doc->call("SaveAs", {Value("/tmp/x.psd")}); }, mf::err::Automation,
                    "src.psd");

        doc->call("Close", {Value::int16(2)});
        // Once the document is closed, objects obtained from it refuse every call with a message
        // that mentions "closed".
        expectError([&] { layer->call("name"); }, mf::err::Automation, "closed");
        expectError([&] { app->call("Open", {Value("/nonexistent/a.psd")}); },
                    mf::err::FileNotFound, "/nonexistent/a.psd");
        const QString junk = mf::test::freshDir() + "/junk.psd";
        QFile f(junk);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file has a plausible start but no valid structure, so Open fails with an Automation
        // error naming the file rather than FileNotFound.
        f.write("8BPS but not really a document");
        f.close();
        expectError([&] { app->call("Open", {junk}); }, mf::err::Automation, "junk.psd");

        // quit closes what is still open; the application takes no further work.
        ObjectRef other = mf::AutomationRegistry::create(mf::kHostProgId);
        ObjectRef left = other->call("Open", {path}).toObject();
        other->call("quit");
        expectError([&] { left->call("layers"); }, mf::err::Automation, "closed");
        expectError([&] { other->call("Open", {path}); }, mf::err::Automation, "quit");
    }

    // A layer without pixels in the canvas leaves no picture; the walk then passes it over.
    void copyOfEmptyLayerClearsClipboard() {
        ObjectRef doc =
            app->call("Open", {mf::test::testdata("psd/adjustment-layers/src.psd")}).toObject();
        // The red marker goes on the clipboard first, so a Copy that left the clipboard untouched
        // would still show a non-null image.
        QImage marker(4, 4, QImage::Format_RGBA8888);
        marker.fill(Qt::red);
        QGuiApplication::clipboard()->setImage(marker);
        // Top-most member: an adjustment layer with an empty rectangle.
        ObjectRef adj = doc->call("layers", {Value::int32(1)}).toObject();
        QCOMPARE(adj->call("TypeName").toText(), QString("ArtLayer"));
        adj->call("Copy");
        QVERIFY(QGuiApplication::clipboard()->image().isNull());
        doc->call("Close");
    }

    // The temporary BMP of the PSD format, and any picture, open as one layer and save as PSD.
    void pictureDocument() {
        const QString dir = mf::test::freshDir();
        QImage img(40, 30, QImage::Format_RGBA8888);
        img.fill(Qt::transparent);
        // The painted rectangle at (5, 5), 20x10 in size, is half transparent and lies on a fully
        // transparent canvas.
        QPainter(&img).fillRect(5, 5, 20, 10, QColor(10, 200, 30, 128));
        QVERIFY(img.save(dir + "/Poster_3_Sky.png"));
        ObjectRef doc = app->call("Open", {dir + "/Poster_3_Sky.png"}).toObject();
        // The single member takes the file's base name without its extension.
        QCOMPARE(engineTree(doc, true), QString("Poster_3_Sky"));
        QCOMPARE(copied(doc->call("layers", {Value::int32(1)}).toObject()), img);
        doc->call("SaveAs", {dir + "/Poster_3_Sky.psd"});
        doc->call("Close");
        ObjectRef psd = app->call("Open", {dir + "/Poster_3_Sky.psd"}).toObject();
        QCOMPARE(psd->call("layers").toObject()->call("Count").toInt(), 1);
        const QImage back = copied(psd->call("layers", {Value::int32(1)}).toObject());
        QVERIFY(!back.isNull());
        psd->call("Close");
        // The layer read back from the saved PSD may span the whole canvas or be cropped to the
        // painted 20x10 rectangle; each case is compared with the matching part of the source.
        QVERIFY(back.size() == img.size() || back.size() == QSize(20, 10));
        if (back.size() == img.size())
            QCOMPARE(back, img);
        else
            QCOMPARE(back, img.copy(5, 5, 20, 10));
    }
};

MF_TEST_MAIN(PsdReadTest)
#include "tst_psdread.moc"
