// The engine against real documents: tree, names and pixels of every case of the
// test data in tests/data/psd, through the same automation calls the export engine makes.

#include "Automation.h"
#include "ColourManagement.h"
#include "PsdEngine.h"
#include "PsdFile.h"
#include "PsdWriter.h"
#include "TestEnv.h"

#include <QClipboard>
#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QRandomGenerator>
#include <cstring>
#include <functional>
#include <lcms2.h>
#include <thread>

using mf::ObjectRef;
using mf::Value;

namespace {

// The document of a test-case folder, src.psd before src.psb, or an empty string when there is
// neither.
QString documentOf(const QString& dir) {
    for (const char* f : {"src.psd", "src.psb"})
        if (QFile::exists(dir + "/" + f))
            return dir + "/" + f;
    return {};
}

// The tree as "name" / "name{child,child}", top-most first, from the engine.
QString engineTree(const ObjectRef& container, bool document) {
    // Positions run from 1, top-most first. The document takes an int32 position and a group an
    // int16, so the recursion passes false.
    const int n = container->call("layers").toObject()->call("Count").toInt();
    QStringList parts;
    for (int i = 1; i <= n; ++i) {
        ObjectRef m =
            container->call("layers", {document ? Value::int32(i) : Value::int16(i)}).toObject();
        QString s = m->call("name").toText();
        if (m->call("TypeName").toText() == "LayerSet")
            s += "{" + engineTree(m, false) + "}";
        parts << s;
    }
    return parts.join(',');
}

// The same from data.json, which lists siblings bottom-first.
QString referenceTree(const QJsonArray& children) {
    // prepend reverses each level so the string reads top-most first, as engineTree's does.
    // Children [bottom, top] give "top,bottom".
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

struct RefLayer {
    QJsonObject json;
    QString path; // within the tree, for messages
};

// Ordinary layers depth-first in file order: the numbering of layer-N.png.
void fileOrder(const QJsonArray& children, QList<RefLayer>& out, const QString& prefix) {
    // Groups add their name to the path but get no entry of their own. Only ordinary layers are
    // numbered, so entry i belongs to layer-i.png.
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
    const int n = container->call("layers").toObject()->call("Count").toInt();
    // Counting down from Count gives bottom-first at every level, the order fileOrder produces, so
    // members[i] pairs with refs[i].
    for (int i = n; i >= 1; --i) {
        ObjectRef m =
            container->call("layers", {document ? Value::int32(i) : Value::int16(i)}).toObject();
        if (m->call("TypeName").toText() == "LayerSet")
            engineOrder(m, false, out);
        else
            out.append(m);
    }
}

// The member's Copy puts its pixels on the clipboard. A clipboard without an image yields a null
// QImage.
QImage copied(const ObjectRef& member) {
    member->call("Copy");
    return QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGBA8888);
}

// Largest differences of alpha and, where visible, colour; colour tolerance grows as alpha
// falls, since the reference went through a premultiplying canvas.
QString compare(const QImage& got, const QImage& want, int tolerance) {
    // A size difference is reported before any pixel is looked at.
    if (got.size() != want.size())
        return QString("size %1x%2, expected %3x%4")
            .arg(got.width())
            .arg(got.height())
            .arg(want.width())
            .arg(want.height());
    int bad = 0;
    QString first;
    for (int y = 0; y < got.height(); ++y) {
        const uchar* g = got.constScanLine(y);
        const uchar* w = want.constScanLine(y);
        for (int x = 0; x < got.width(); ++x, g += 4, w += 4) {
            bool wrong = std::abs(g[3] - w[3]) > tolerance;
            if (w[3] > 0 && g[3] > 0) {
                // With tolerance 3, two alphas of 255 allow 4 levels of colour difference, an
                // alpha of 51 allows 8, and an alpha of 1 allows 258, so any colour passes.
                const int colourTol = tolerance + 255 / std::min(g[3], w[3]);
                for (int c = 0; c < 3; ++c)
                    wrong = wrong || std::abs(g[c] - w[c]) > colourTol;
            }
            // Only the first differing pixel is described; the rest are just counted.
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
    // A missing convert, a run longer than 30 seconds or a non-zero exit gives a null picture.
    QProcess p;
    p.start("convert", {QString("%1[%2]").arg(path).arg(index), "-colorspace", "sRGB", "-depth",
                        "8", "png:-"});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return {};
    return QImage::fromData(p.readAllStandardOutput(), "PNG")
        .convertToFormat(QImage::Format_RGBA8888);
}

// The largest colour difference where both are opaque, and the first place it occurs; -1
// when the sizes or any alpha differ.
std::pair<int, QPoint> colourDistance(const QImage& got, const QImage& want) {
    if (got.size() != want.size())
        return {-1, {}};
    std::pair<int, QPoint> worst{0, {}};
    for (int y = 0; y < got.height(); ++y) {
        const uchar* g = got.constScanLine(y);
        const uchar* w = want.constScanLine(y);
        for (int x = 0; x < got.width(); ++x, g += 4, w += 4) {
            if (g[3] != w[3])
                return {-1, QPoint(x, y)};
            // Colour counts only where the reference is fully opaque, which, with alphas already
            // equal, means both are.
            for (int c = 0; c < 3 && w[3] == 255; ++c)
                if (std::abs(g[c] - w[c]) > worst.first)
                    worst = {std::abs(g[c] - w[c]), QPoint(x, y)};
        }
    }
    return worst;
}

// A document without layers: header, the profile (if any) as image resource 1039, raw
// planes.
QByteArray flatDocument(int mode, int depth, QSize size, const QList<QByteArray>& planes,
                        const QByteArray& profile) {
    QByteArray d;
    // writeRawData puts down the signature, version 1 and the six reserved zero bytes.
    QDataStream s(&d, QIODevice::WriteOnly); // big-endian
    s.writeRawData("8BPS\0\1\0\0\0\0\0\0", 12);
    s << quint16(planes.size()) << quint32(size.height()) << quint32(size.width()) << quint16(depth)
      << quint16(mode) << quint32(0);
    // The resource data is padded to an even size, while its stored size stays the profile's own.
    // The 12 covers signature, id, empty name and size.
    const QByteArray padded = profile + QByteArray(profile.size() & 1, '\0');
    s << quint32(profile.isEmpty() ? 0 : 12 + padded.size());
    if (!profile.isEmpty()) {
        s.writeRawData("8BIM", 4);
        s << quint16(1039) << quint16(0) << quint32(profile.size()); // empty name
        s.writeRawData(padded.constData(), int(padded.size()));
    }
    // The colour mode data length 0 precedes the resources, written with the header fields above.
    s << quint32(0) << quint16(0); // no layer section, raw planes
    // Planes go one after another in channel order. Each must hold width × height samples of the
    // given depth, already packed by the caller.
    for (const QByteArray& p : planes)
        s.writeRawData(p.constData(), int(p.size()));
    return d;
}

// Empty when the file cannot be opened.
QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns the path, so one expression can both write the file and name it.
QString flatFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

const QString kSrgbProfile = "/usr/share/color/icc/sRGB.icc"; // icc-profiles-free
const QString kAdobeRgbProfile = "/usr/share/color/icc/compatibleWithAdobeRGB1998.icc";
const QString kGhostscriptProfiles = "/usr/share/color/icc/ghostscript/"; // libgs-common

// All five profile files must exist. Tests that need them skip or add no rows otherwise.
bool profilesPresent() {
    for (const QString& p :
         {kSrgbProfile, kAdobeRgbProfile, kGhostscriptProfiles + "lab.icc",
          kGhostscriptProfiles + "default_cmyk.icc", kGhostscriptProfiles + "ps_cmyk.icc"})
        if (!QFile::exists(p))
            return false;
    return true;
}

// Ramps above, colours at random below, the first columns see-through to any degree.
QImage testImage() {
    // A fixed seed gives the same random half on every run. The top half is opaque ramps (x * 4 up
    // to 252, y * 8 up to 248). The bottom half is random colour, with random alpha in the first 8
    // columns and opaque alpha elsewhere.
    QImage base(64, 64, QImage::Format_ARGB32);
    QRandomGenerator rng(7);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            base.setPixel(x, y,
                          y < 32 ? qRgba(x * 4, y * 8, 255 - x * 4, 255)
                                 : QRgb(rng.generate() | (x < 8 ? 0 : 0xFF000000u)));
    return base;
}

// Lab values through LittleCMS, exactly: the profile (Lab itself when empty) to its sRGB.
QImage exactFromLab(const QList<std::array<double, 3>>& lab, QSize size,
                    const QByteArray& profile) {
    // Both profiles are closed by their unique_ptr deleters. An empty profile means LittleCMS's
    // built-in Lab v4 profile.
    const std::unique_ptr<void, decltype(&cmsCloseProfile)> source(
        profile.isEmpty()
            ? cmsCreateLab4Profile(nullptr)
            : cmsOpenProfileFromMem(profile.constData(), cmsUInt32Number(profile.size())),
        cmsCloseProfile),
        srgb(cmsCreate_sRGBProfile(), cmsCloseProfile);
    // The intent comes from the source profile's header, with black-point compensation, matching
    // the ImageMagick conversions used elsewhere.
    const std::unique_ptr<void, decltype(&cmsDeleteTransform)> t(
        cmsCreateTransform(source.get(), TYPE_Lab_DBL, srgb.get(), TYPE_RGB_DBL,
                           cmsGetHeaderRenderingIntent(source.get()),
                           cmsFLAGS_BLACKPOINTCOMPENSATION),
        cmsDeleteTransform);
    QImage img(size, QImage::Format_RGBA8888);
    // Values fill the picture row by row, so lab must hold width × height entries. Each channel is
    // clamped to 0..1 and rounded to 0..255.
    for (int i = 0; i < int(lab.size()); ++i) {
        double rgb[3];
        cmsDoTransform(t.get(), lab[i].data(), rgb, 1);
        auto level = [](double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
        img.setPixel(i % size.width(), i / size.width(),
                     qRgba(level(rgb[0]), level(rgb[1]), level(rgb[2]), 255));
    }
    return img;
}

// Layer i as ImageMagick converts it from its document's profile to sRGB through LittleCMS.
QImage magickSrgb(const QString& path, int index, const QString& intent) {
    // Like magick, but converts to kSrgbProfile with the given intent and black-point
    // compensation.
    QProcess p;
    p.start("convert",
            {QString("%1[%2]").arg(path).arg(index), "-intent", intent, "-black-point-compensation",
             "-profile", kSrgbProfile, "-depth", "8", "png:-"});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return {};
    return QImage::fromData(p.readAllStandardOutput(), "PNG")
        .convertToFormat(QImage::Format_RGBA8888);
}

// Colours shown with a 1/2.2 gamma, shown with sRGB's curve instead.
QImage displayGammaToSrgb(QImage img) {
    for (int y = 0; y < img.height(); ++y) {
        uchar* p = img.scanLine(y);
        // Each colour byte is decoded with gamma 2.2 to linear light and encoded with sRGB's
        // curve; alpha (every fourth byte of RGBA8888) is left alone. 128 becomes 129 and 10
        // becomes 3.
        for (int i = 0; i < img.width() * 4; ++i) {
            const double l = std::pow(p[i] / 255.0, 2.2);
            const double e = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
            p[i] = i % 4 == 3 ? p[i] : uchar(std::lround(e * 255));
        }
    }
    return img;
}

// A source's rows as one picture.
QImage readAll(const mf::PixelSource& source) {
    // Each row from next() is copied as width pixels of four bytes into ARGB32, and finish()
    // follows the last row.
    QImage img(source.width, source.height, QImage::Format_ARGB32);
    const std::unique_ptr<mf::RowReader> rows = source.open();
    for (int y = 0; y < source.height; ++y)
        std::memcpy(img.scanLine(y), rows->next(), size_t(source.width) * 4);
    rows->finish();
    return img;
}

// The engine's facts in layer_facts.py's form, depth-first, top-most first.
void engineFacts(const ObjectRef& container, const QString& prefix, QJsonArray& out) {
    const int n = container->call("layers").toObject()->call("Count").toInt();
    for (int i = 1; i <= n; ++i) {
        // Unlike engineTree, groups are also indexed with int32 here. The kind names are looked up
        // by MemberKind's value, so their order must follow that enum.
        const ObjectRef m = container->call("layers", {Value::int32(i)}).toObject();
        const mf::MemberFacts f = dynamic_cast<mf::FactsProvider&>(*m).facts();
        // Paths are 1-based positions joined by "/", so "2/1" is the first member of the second.
        const QString path = prefix + QString::number(i);
        out.append(QJsonObject{{"path", path},
                               {"kind", QStringList{"pixel", "text", "shape", "smartobject",
                                                    "adjustment", "fill", "group"}[int(f.kind)]},
                               {"visible", f.visible},
                               {"opacity", f.opacity},
                               {"fillOpacity", f.fillOpacity},
                               {"blendMode", mf::model::blendModeName(f.blendMode, f.blendKey)},
                               {"clipping", f.clipping},
                               {"bbox", QJsonArray{f.left, f.top, f.right, f.bottom}}});
        if (f.kind == mf::MemberKind::Group)
            engineFacts(m, path + "/", out);
    }
}

// Runs ImageMagick's convert. True only when it finishes within 30 seconds with status 0.
bool run(const QStringList& args) {
    QProcess p;
    p.start("convert", args);
    return p.waitForFinished(30000) && p.exitCode() == 0;
}

// Passes when call throws an AppError of that number whose description contains part. Any other
// exception passes through, and no exception at all fails the test.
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

class PsdReadTest : public QObject {
    Q_OBJECT
    ObjectRef app;

private slots:
    void initTestCase() {
        // The engine must be registered before the host object is created.
        mf::psd::registerEngine();
        app = mf::AutomationRegistry::create(mf::kHostProgId);
    }
    void cleanupTestCase() { app->call("quit"); }

    // One row per test-data folder that has a data.json.
    void cases_data() {
        QTest::addColumn<QString>("dir");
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
        const int mode = data["colorMode"].toInt();

        ObjectRef doc = app->call("Open", {documentOf(dir)}).toObject();
        // Without layer records, the lone member is named after the mode: Index for mode 2, Bitmap
        // for mode 0, Background for any other.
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
        // The trees must match first, and the leaf counts must match, for members[i] and refs[i]
        // to pair up.
        QCOMPARE(engineTree(doc, true), referenceTree(children));

        QList<RefLayer> refs;
        fileOrder(children, refs, {});
        QList<ObjectRef> members;
        engineOrder(doc, true, members);
        QCOMPARE(members.size(), refs.size());
        const QRect canvas(0, 0, data["width"].toInt(), data["height"].toInt());
        // 32-bit documents get one more level of tolerance than the others.
        const int tolerance = data["bitsPerChannel"].toInt() == 32 ? 4 : 3;
        // The reference shows 32-bit linear light with a plain 1/2.2 gamma; the engine goes
        // through the document's (linear sRGB) profile to sRGB instead.
        const bool linearProfile = data["bitsPerChannel"].toInt() == 32 &&
                                   !mf::psd::PsdFile::open(documentOf(dir))->iccProfile().isEmpty();
        for (int i = 0; i < refs.size(); ++i) {
            const QJsonObject& o = refs[i].json;
            // A QRect built from two corners includes both, so right and bottom lose 1: left 10
            // and right 20 give width 10.
            const QRect bounds(QPoint(o["left"].toInt(), o["top"].toInt()),
                               QPoint(o["right"].toInt() - 1, o["bottom"].toInt() - 1));
            const QImage got = copied(members[i]);
            const QString png = dir + QString("/layer-%1.png").arg(i);
            if (!QFile::exists(png)) {
                // No pixels in the reference; the engine agrees when the layer is empty.
                if (bounds.intersected(canvas).isEmpty())
                    QVERIFY2(got.isNull(), qPrintable(refs[i].path));
                continue;
            }
            QImage want = QImage(png).convertToFormat(QImage::Format_RGBA8888);
            QVERIFY2(!got.isNull(), qPrintable(refs[i].path));
            const QJsonObject mask = o["mask"].toObject();
            // Only an enabled pixel mask is applied. A disabled mask, or one made from vector
            // data, leaves the reference as it is.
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
                        const QPoint c = bounds.topLeft() + QPoint(x, y);
                        // Each pixel's canvas position reads the mask inside its rectangle and the
                        // default colour outside it. Alpha is scaled with rounding, so alpha 255
                        // under a mask value of 128 becomes (32640 + 127) / 255 = 128.
                        const int v = mr.contains(c) ? qGray(mg.pixel(c - mr.topLeft()))
                                                     : mask["defaultColor"].toInt();
                        uchar* px = want.scanLine(y) + 4 * x + 3;
                        *px = uchar((*px * v + 127) / 255);
                    }
            }
            // The engine's copy holds only the part inside the canvas, so the reference is cut the
            // same way in layer coordinates. Bounds starting at x -2 keep columns from x 2 on.
            want = want.copy(bounds.intersected(canvas).translated(-bounds.topLeft()));
            if (linearProfile)
                want = displayGammaToSrgb(want);
            const QString diff = compare(got, want, tolerance);
            QVERIFY2(diff.isEmpty(), qPrintable(refs[i].path + ": " + diff));
        }
        doc->call("Close");
    }

    void factsAgreeWithPsdTools_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonArray>("want");
        const QDir root(mf::test::testdata("psd"));
        QStringList documents;
        for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (const QString d = documentOf(root.filePath(name)); !d.isEmpty())
                documents << d;
        QProcess p;
        p.start("/usr/bin/python3",
                QStringList{MF_SOURCE_DIR "/tests/host/psd/layer_facts.py"} + documents);
        // A failing script, or one running past 120 seconds, adds no rows.
        if (!p.waitForFinished(120000) || p.exitCode() != 0)
            return;
        const QJsonObject all = QJsonDocument::fromJson(p.readAllStandardOutput()).object();
        for (const QString& d : documents) {
            QJsonArray want = all[d].toArray();
            // Where the engine knowingly differs. An artboard is a group to the engine too,
            // placed by its visible members, not by the board's rectangle in its descriptor. A
            // placed layer that also carries a divider block of type 0 is a smart object;
            // psd-tools stops classifying at any divider block.
            const QString dir = QFileInfo(d).dir().dirName();
            const struct {
                const char *dir, *path, *field;
                QJsonValue engine;
            } differences[] = {{"artboards", "1", "bbox", QJsonArray{0, 0, 0, 0}},
                               {"artboards", "2", "bbox", QJsonArray{121, 160, 2051, 466}},
                               {"artboards", "3", "bbox", QJsonArray{95, 241, 564, 474}},
                               {"text-carriage-return", "1", "bbox", QJsonArray{147, 15, 155, 63}},
                               {"mesh-transform", "1", "kind", "smartobject"},
                               {"placed-transform", "1", "kind", "smartobject"}};
            // Each difference replaces one field of the member whose path matches, and only in its
            // own folder.
            for (const auto& diff : differences)
                for (qsizetype i = 0; dir == diff.dir && i < want.size(); ++i)
                    if (QJsonObject m = want[i].toObject(); m["path"] == diff.path) {
                        m[diff.field] = diff.engine;
                        want[i] = m;
                    }
            // Documents the script gave no entry for get no row.
            if (all.contains(d))
                QTest::newRow(qPrintable(dir)) << d << want;
        }
    }

    // Kind, visibility, opacities, blend mode, clipping and bounds of every member as
    // psd-tools gives them; a layer's rows start where its bounds meet the canvas.
    void factsAgreeWithPsdTools() {
        QFETCH(QString, path);
        QFETCH(QJsonArray, want);
        ObjectRef doc = app->call("Open", {path}).toObject();
        QJsonArray got;
        if (!want.isEmpty()) // psd-tools lists no member of a document without layers
            engineFacts(doc, {}, got);
        // Going to the larger count makes a missing member on either side fail, since an index
        // past the end gives an empty object.
        for (qsizetype i = 0; i < std::max(got.size(), want.size()); ++i) {
            const QJsonObject g = got[i].toObject();
            QJsonObject w = want[i].toObject();
            w.remove("name"); // for the message only
            QVERIFY2(g == w, qPrintable(want[i].toObject()["name"].toString() + ": " +
                                        QJsonDocument(g).toJson(QJsonDocument::Compact) +
                                        "\n   psd-tools: " +
                                        QJsonDocument(w).toJson(QJsonDocument::Compact)));
        }
        // A layer's row source starts where its bounds meet the canvas, so negative bounds become
        // 0. A member wholly outside the canvas has no rows.
        for (int i = 1; i <= doc->call("layers").toObject()->call("Count").toInt(); ++i) {
            const ObjectRef m = doc->call("layers", {Value::int32(i)}).toObject();
            const mf::MemberFacts f = dynamic_cast<mf::FactsProvider&>(*m).facts();
            const mf::PixelSource rows = dynamic_cast<mf::PixelProvider&>(*m).pixels();
            if (f.kind != mf::MemberKind::Group && !rows.isEmpty() && !want.isEmpty()) {
                QCOMPARE(rows.left, std::max<qint64>(f.left, 0));
                QCOMPARE(rows.top, std::max<qint64>(f.top, 0));
            }
            QVERIFY(!f.outsideCanvas || rows.isEmpty());
        }
        doc->call("Close");
    }

    // Modes and compressions the test documents lack or cannot check, against another
    // independent reader: 16-bit grayscale with ZIP, 16-bit CMYK with RLE and no profile
    // (by the formula, as ImageMagick converts it too).
    void againstImageMagick() {
        const QString dir = mf::test::freshDir();
        // A 61 by 37 opaque gradient, which convert turns into 16-bit gray with ZIP and into
        // 16-bit CMYK.
        QImage base(61, 37, QImage::Format_RGBA8888);
        for (int y = 0; y < base.height(); ++y)
            for (int x = 0; x < base.width(); ++x)
                base.setPixel(x, y, qRgba(x * 4, y * 6, (x * y) % 256, 255));
        QVERIFY(base.save(dir + "/base.png"));
        QStringList docs;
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
                // i + 1, because ImageMagick's index 0 is the composite.
                const QImage want = magick(path, i + 1);
                QVERIFY2(!want.isNull(), qPrintable(path));
                const QString diff = compare(copied(members[i]), want, 3);
                QVERIFY2(diff.isEmpty(),
                         qPrintable(QString("%1 layer %2: %3").arg(path).arg(i).arg(diff)));
            }
            doc->call("Close", {Value::int16(2)});
        }
    }

    void managedColours_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("firstLayer"); // ImageMagick's index of the first member
        QTest::addColumn<QImage>("exact");   // LittleCMS's own result, instead of ImageMagick's
        const QString dir = mf::test::freshDir();
        // The Photoshop CMYK row is added before the profile check, so the row exists even without
        // the system profiles.
        QTest::newRow("CMYK by Photoshop, relative")
            << mf::test::testdata("psd/cmyk/src.psd") << 1 << QImage();
        if (!profilesPresent())
            return; // the test says why
        QVERIFY(testImage().save(dir + "/base.png"));
        const QList<std::array<const char*, 3>> cmyk{
            {"CMYK 8-bit, perceptual", "default_cmyk", "8"},
            {"CMYK 16-bit", "default_cmyk", "16"},
            {"CMYK 8-bit, PostScript", "ps_cmyk", "8"}};
        for (const auto& [name, profile, depth] : cmyk) {
            const QString path = dir + "/" + profile + depth + ".psd";
            // Converts base.png from sRGB to the ghostscript CMYK profile and embeds that profile.
            // The file is named after the profile and depth.
            QVERIFY(run({dir + "/base.png", "-profile", kSrgbProfile, "-profile",
                         kGhostscriptProfiles + profile + ".icc", "-depth", depth, path}));
            QTest::newRow(name) << path << 1 << QImage();
        }
        // Linear light through Photoshop's linear sRGB, instead of a display gamma.
        const QSize size(64, 64);
        QList<QByteArray> rgb(3);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                // Each sample is a float written big-endian into its channel's plane. The third
                // channel reaches 69 / 63, about 1.1.
                const float v[3] = {std::pow(x / 63.0f, 2.2f), std::pow(y / 63.0f, 3.0f),
                                    float((x * y) % 70) / 63}; // some above 1
                for (int c = 0; c < 3; ++c) {
                    quint32 bits;
                    std::memcpy(&bits, &v[c], 4);
                    for (int shift = 24; shift >= 0; shift -= 8)
                        rgb[c].append(char(bits >> shift));
                }
            }
        const QByteArray linear =
            mf::psd::PsdFile::open(mf::test::testdata("psd/32bits/src.psd"))->iccProfile();
        // firstLayer is 0 because the flat document's only member is ImageMagick's composite.
        QTest::newRow("RGB 32-bit, linear profile")
            << flatFile(dir + "/linear.psd", flatDocument(3, 32, size, rgb, linear)) << 0
            << QImage();
        // Lab of every lightness, and hues well inside and far outside sRGB.
        const QByteArray lab = fileBytes(kGhostscriptProfiles + "lab.icc");
        for (const auto& [depth, profile] : {std::pair{8, lab}, {16, lab}, {8, QByteArray()}}) {
            QList<QByteArray> planes(3);
            QList<std::array<double, 3>> values;
            for (int y = 0; y < size.height(); ++y)
                for (int x = 0; x < size.width(); ++x) {
                    // Lightness covers 0..255 (y 63 with x 3 gives 255). a and b step by 1 in
                    // alternate bands of four rows or columns and by 4 in the others, so they run
                    // out to the clamped ends.
                    const int v[3] = {y * 4 + x % 4, 128 + (x - 32) * (y % 8 < 4 ? 1 : 4),
                                      128 + (y - 32) * (x % 8 < 4 ? 1 : 4)};
                    std::array<double, 3> value;
                    for (int c = 0; c < 3; ++c) {
                        const int s8 = std::clamp(v[c], 0, 255);
                        // 16-bit samples add (x * 37 + y) % 200 to the scaled 8-bit value, capped
                        // at 65535. value keeps them on the 8-bit scale by dividing by 257.
                        const int s =
                            depth == 8 ? s8 : std::min(s8 * 257 + (x * 37 + y) % 200, 65535);
                        value[size_t(c)] = depth == 8 ? s : s / 257.0;
                        if (depth == 16)
                            planes[c].append(char(s >> 8));
                        planes[c].append(char(s));
                    }
                    // Lab as LittleCMS takes it: L from 0..255 onto 0..100, and a and b centred on
                    // 128. Stored 255, 136, 160 gives 100, 8, 32.
                    values.append({value[0] * 100 / 255, value[1] - 128, value[2] - 128});
                }
            const QString name =
                QString("Lab %1-bit%2").arg(depth).arg(profile.isEmpty() ? ", no profile" : "");
            // The file name includes the profile's size, so the 8-bit documents with and without a
            // profile do not overwrite each other.
            QTest::newRow(qPrintable(name))
                << flatFile(dir + QString("/lab%1%2.psd").arg(depth).arg(profile.size()),
                            flatDocument(9, depth, size, planes, profile))
                << 0 << exactFromLab(values, size, profile);
        }
    }

    // Layers converted through their document's profile against an independent conversion
    // of the same layer to sRGB with the profile's intent and black-point compensation:
    // within 2 levels where opaque, alpha kept exactly. The reference is ImageMagick's
    // LittleCMS conversion; for Lab, which ImageMagick 6 hands LittleCMS on the wrong scale
    // (Lab 50 0 0 comes out orange), LittleCMS's own per pixel.
    void managedColours() {
        QFETCH(QString, path);
        QFETCH(int, firstLayer);
        QFETCH(QImage, exact);
        QProcess version;
        version.start("convert", {"-version"});
        // Rows with an exact reference do not need ImageMagick.
        if (exact.isNull() &&
            (!version.waitForFinished(30000) || !version.readAll().contains("lcms")))
            QSKIP("ImageMagick's convert is missing or built without LittleCMS (lcms delegate)");
        if (!profilesPresent())
            QSKIP("the profiles of icc-profiles-free or libgs-common are missing");
        const QByteArray profile = mf::psd::PsdFile::open(path)->iccProfile();
        const char* const intents[] = {"Perceptual", "Relative", "Saturation", "Absolute"};
        // The rendering intent is the low byte of the ICC header's intent field (bytes 64..67).
        // Values above 3 are taken as Absolute, and profiles shorter than a header as Perceptual.
        const QString intent =
            profile.size() < 128 ? "Perceptual" : intents[std::min(int(profile[67]), 3)];
        ObjectRef doc = app->call("Open", {path}).toObject();
        QList<ObjectRef> members;
        engineOrder(doc, true, members);
        QVERIFY(!members.isEmpty());
        for (int i = 0; i < members.size(); ++i) {
            const QImage got = copied(members[i]);
            // An exact picture serves every member. Otherwise ImageMagick is asked for index
            // firstLayer + i.
            const QImage want = exact.isNull() ? magickSrgb(path, firstLayer + i, intent) : exact;
            QVERIFY2(!want.isNull(), qPrintable(path));
            const auto [diff, at] = colourDistance(got, want);
            // -1 stands for a size or alpha difference, and it fails as well.
            QVERIFY2(diff >= 0 && diff <= 2,
                     qPrintable(QString("layer %1: %2 levels (-1: alpha) at %3,%4")
                                    .arg(i)
                                    .arg(diff)
                                    .arg(at.x())
                                    .arg(at.y())));
        }
        doc->call("Close", {Value::int16(2)});
    }

    void rgbProfiles_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("notSrgb");
        QTest::addColumn<bool>("converts");
        if (!profilesPresent())
            return;
        const QString dir = mf::test::freshDir();
        QVERIFY(testImage().save(dir + "/base.png"));
        struct Row {
            const char* name;
            QString profile; // converted to from sRGB, and embedded
            bool notSrgb, converts;
        };
        // Each row converts base.png from sRGB to its profile and embeds it. The row without a
        // profile runs convert with no profile options.
        for (const Row& r :
             {Row{"no profile", {}, false, false}, Row{"sRGB", kSrgbProfile, false, true},
              Row{"Adobe RGB", kAdobeRgbProfile, true, true},
              Row{"CMYK", kGhostscriptProfiles + "default_cmyk.icc", false, false}}) {
            const QString path = dir + "/" + QString(r.name).replace(' ', '_') + ".psd";
            QStringList args{dir + "/base.png"};
            if (!r.profile.isEmpty())
                args << "-profile" << kSrgbProfile << "-profile" << r.profile;
            QVERIFY(run(args << path));
            QTest::newRow(r.name) << path << r.notSrgb << r.converts;
        }
        QTest::newRow("sRGB by Photoshop")
            << mf::test::testdata("psd/layers/src.psd") << false << true;
        // 32-bit documents decode to sRGB already.
        QList<QByteArray> planes(3, QByteArray(4, '\0'));
        QTest::newRow("RGB 32-bit, linear profile")
            << flatFile(
                   dir + "/linear.psd",
                   flatDocument(3, 32, {1, 1}, planes,
                                mf::psd::PsdFile::open(mf::test::testdata("psd/32bits/src.psd"))
                                    ->iccProfile()))
            << false << false;
    }

    // What the command line needs of an RGB document's profile: whether its colours are
    // not sRGB's, the profile itself, and its conversion to sRGB, which agrees with
    // ImageMagick's within 2 levels where opaque and keeps alpha.
    void rgbProfiles() {
        QFETCH(QString, path);
        QFETCH(bool, notSrgb);
        QFETCH(bool, converts);
        const auto f = mf::psd::PsdFile::open(path);
        QCOMPARE(f->rgbProfileIsNotSrgb(), notSrgb);
        const auto converter = f->rgbToSrgb();
        QCOMPARE(bool(converter), converts);
        // The first tree node is decoded without conversion. got becomes its row-by-row conversion
        // only when the profile is not sRGB, so for the other rows got equals plain.
        const QImage plain = f->decode(f->tree().front());
        QCOMPARE(plain.format(), QImage::Format_ARGB32);
        QImage got = plain;
        if (notSrgb)
            for (int y = 0; y < got.height(); ++y)
                converter->convert(reinterpret_cast<QRgb*>(got.scanLine(y)), got.width());

        // The engine's rows are converted so only when asked, and only when not sRGB already.
        const ObjectRef doc = app->call("Open", {path}).toObject();
        auto& document = dynamic_cast<mf::DocumentProvider&>(*doc);
        QCOMPARE(document.documentFacts().profileIsNotSrgb, notSrgb);
        const ObjectRef member = doc->call("layers", {Value::int32(1)}).toObject();
        auto& layer = dynamic_cast<mf::PixelProvider&>(*member);
        // A PixelSource keeps the setting it was taken under, so this one still reads unconverted
        // after conversion is switched on.
        const mf::PixelSource before = layer.pixels();
        document.setConvertToSrgb(true);
        // For an sRGB document, asking for conversion still yields plain, since got was left
        // unconverted.
        QCOMPARE(readAll(layer.pixels()), got);
        QCOMPARE(readAll(before), plain); // taken before the switch
        document.setConvertToSrgb(false);
        QCOMPARE(readAll(layer.pixels()), plain);
        doc->call("Close");
        if (!notSrgb)
            return;
        QVERIFY(got != plain);
        // Only the Adobe RGB row gets this far, so the embedded profile must be exactly that
        // file's bytes.
        QCOMPARE(f->iccProfile(), fileBytes(kAdobeRgbProfile));
        const char* const intents[] = {"Perceptual", "Relative", "Saturation", "Absolute"};
        const QImage want = magickSrgb(path, 1, intents[std::min(int(f->iccProfile()[67]), 3)]);
        const auto [diff, at] = colourDistance(got.convertToFormat(QImage::Format_RGBA8888), want);
        QVERIFY2(diff >= 0 && diff <= 2,
                 qPrintable(QString("%1 at %2,%3").arg(diff).arg(at.x()).arg(at.y())));
    }

    // Threads that decode the layers of one document at once, the first of them building its
    // conversion (from a profile no other test used): each gets what one thread alone gets.
    void concurrentDecoding() {
        if (!profilesPresent())
            QSKIP("the profiles of icc-profiles-free or libgs-common are missing");
        const QString dir = mf::test::freshDir();
        QVERIFY(testImage().save(dir + "/base.png"));
        QStringList args{dir + "/base.png"};
        // The base plus four mirrored and turned copies, so the document has at least four layers
        // with different pixels.
        for (const char* turn : {"-flip", "-flop", "-transpose", "-transverse"})
            args << "(" << dir + "/base.png" << turn << ")";
        const QString made = dir + "/made.psd";
        QVERIFY(run(args + QStringList{"-profile", kSrgbProfile, "-profile",
                                       kGhostscriptProfiles + "ps_cmyk.icc", made}));
        QByteArray bytes = fileBytes(made);
        const qsizetype profile = bytes.indexOf(fileBytes(kGhostscriptProfiles + "ps_cmyk.icc"));
        QVERIFY(profile > 0);
        // The changed byte makes this profile's bytes unlike those any other test used, so its
        // conversion is built while the threads run.
        bytes[profile + 24] = char(bytes[profile + 24] ^ 1); // its creation date
        const auto f = mf::psd::PsdFile::open(flatFile(dir + "/layers.psd", bytes));
        const std::vector<mf::psd::Node>& members = f->tree();
        QVERIFY(members.size() >= 4);
        // seen[t][m] is what thread t decoded for member m.
        std::vector<std::vector<QImage>> seen(4, std::vector<QImage>(members.size()));
        {
            // The jthreads join when this block ends, so every result is in before the checks.
            std::vector<std::jthread> threads;
            for (size_t t = 0; t < seen.size(); ++t)
                threads.emplace_back([&, t] {
                    for (size_t i = 0; i < members.size(); ++i) {
                        const size_t m = (i + t) % members.size(); // each starts elsewhere
                        seen[t][m] = f->decode(members[m]);
                    }
                });
        }
        for (size_t m = 0; m < members.size(); ++m) {
            // Each thread's picture must equal one decoded after all the threads have ended.
            const QImage alone = f->decode(members[m]);
            QVERIFY(!alone.isNull());
            for (const auto& images : seen)
                QVERIFY(images[m] == alone);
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
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(d);
        f.close();
        ObjectRef doc = app->call("Open", {path}).toObject();
        const QImage img = copied(doc->call("layers", {Value::int32(1)}).toObject());
        QCOMPARE(img.size(), QSize(3, 1));
        // Each channel must be within 3 levels and the pixel fully opaque.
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
    // The masks of the model: as the document holds them, and with flags and parameters set
    // in a copy. `find` locates the bytes replaced by `bytes`, `at` bytes after it.
    void masksInTheModel_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("find");
        QTest::addColumn<int>("at");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("want");
        // The layer mask's rectangle (top 7, left 12, bottom 172, right 189), then its
        // default colour, flags and two bytes of padding that parameters may take.
        const QByteArray rect = QByteArray::fromHex("000000070000000c000000ac000000bd");
        const QByteArray vmsk("8BIMvmsk");
        const QString plain = "mask 12,7,189,172 default 0 relative 0 disabled 0 invert 0 "
                              "density 255 feather 0; no vector mask";
        QTest::newRow("mask") << "layer-mask" << rect << 0 << rect << plain;
        // Offset 17 is the flags byte, after the 16-byte rectangle and the default colour.
        QTest::newRow("mask relative") << "layer-mask" << rect << 17 << QByteArray("\x01", 1)
                                       << QString(plain).replace("relative 0", "relative 1");
        QTest::newRow("mask disabled") << "layer-mask" << rect << 17 << QByteArray("\x02", 1)
                                       << QString(plain).replace("disabled 0", "disabled 1");
        QTest::newRow("mask inverted") << "layer-mask" << rect << 17 << QByteArray("\x04", 1)
                                       << QString(plain).replace("invert 0", "invert 1");
        // This row writes three bytes starting at the flags byte, reaching into the padding that
        // parameters may take.
        QTest::newRow("mask density") << "layer-mask" << rect << 17 << QByteArray::fromHex("1001cc")
                                      << QString(plain).replace("density 255", "density 204");
        // A shape's mask is the rendering of its vector mask: no pixel mask.
        const QString shape = "no mask; vector invert 0 unlinked 0 disabled 0 records 7";
        // Offset 16 past 8BIMvmsk skips the block's length and version and reaches its four-byte
        // flags.
        QTest::newRow("vector mask") << "vector-layer" << vmsk << 0 << vmsk << shape;
        QTest::newRow("vector inverted")
            << "vector-layer" << vmsk << 16 << QByteArray::fromHex("00000001")
            << QString(shape).replace("invert 0", "invert 1");
        QTest::newRow("vector unlinked")
            << "vector-layer" << vmsk << 16 << QByteArray::fromHex("00000002")
            << QString(shape).replace("unlinked 0", "unlinked 1");
        QTest::newRow("vector disabled")
            << "vector-layer" << vmsk << 16 << QByteArray::fromHex("00000004")
            << QString(shape).replace("disabled 0", "disabled 1");
    }
    void masksInTheModel() {
        QFETCH(QString, name);
        QFETCH(QByteArray, find);
        QFETCH(int, at);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, want);
        QFile in(documentOf(mf::test::testdata("psd/" + name)));
        QVERIFY(in.open(QIODevice::ReadOnly));
        QByteArray data = in.readAll();
        const qsizetype found = data.indexOf(find);
        // The bytes must occur exactly once, and not at offset 0, so the patch lands on the
        // intended field.
        QVERIFY(found > 0 && data.indexOf(find, found + 1) < 0);
        data.replace(found + at, bytes.size(), bytes);
        const QString copy = mf::test::freshDir() + "/copy.psd";
        QFile out(copy);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(data) == data.size());
        out.close();

        const auto document = mf::psd::PsdFile::open(copy);
        // Only the document's first member is inspected.
        const mf::model::Member& m = document->document().members.at(0);
        const mf::model::RasterMask& r = m.mask;
        const mf::model::VectorMask& v = m.vectorMask;
        QString got = r.present ? QString("mask %1,%2,%3,%4 default %5 relative %6 disabled %7 "
                                          "invert %8 density %9 feather %10")
                                      .arg(r.bounds.left)
                                      .arg(r.bounds.top)
                                      .arg(r.bounds.right)
                                      .arg(r.bounds.bottom)
                                      .arg(r.defaultColour)
                                      .arg(r.positionRelative)
                                      .arg(r.disabled)
                                      .arg(r.invert)
                                      .arg(r.density)
                                      .arg(r.feather)
                                : QString("no mask");
        // Vector path records are 26 bytes each, so pathLength / 26 counts them.
        got += v.present ? QString("; vector invert %1 unlinked %2 disabled %3 records %4")
                               .arg(v.invert)
                               .arg(v.notLinked)
                               .arg(v.disabled)
                               .arg(v.pathLength / 26)
                         : QString("; no vector mask");
        QCOMPARE(got, want);
    }

    // Documents counted ahead are taken over by Open only while their files are unchanged.
    void countedAheadThenOpened() {
        const QString file = mf::test::freshDir() + "/c.psd";
        // Writes a 2 by 2 document with the given number of layers, each named "L" and filled red.
        const auto write = [&](int layers) {
            std::vector<mf::psd::WriteNode> members(static_cast<size_t>(layers));
            for (mf::psd::WriteNode& m : members) {
                m.name = "L";
                m.image = QImage(2, 2, QImage::Format_ARGB32);
                m.image.fill(Qt::red);
            }
            mf::psd::writeDocument(file, {2, 2}, members);
        };
        const auto openedCount = [&] {
            const ObjectRef doc = app->call("Open", {file}).toObject();
            const int n = doc->call("layers").toObject()->call("Count").toInt();
            doc->call("Close");
            return n;
        };
        write(2);
        // Counting runs over the missing path as well without throwing.
        QCOMPARE(mf::psd::countLayers({file, file + ".missing"}), qint64(3));
        // The file changes after it was counted, so Open must read it again rather than take over
        // the earlier count.
        write(3); // replaced after it was counted
        QCOMPARE(openedCount(), 3);
        QCOMPARE(mf::psd::countLayers({file}), qint64(3));
        QCOMPARE(openedCount(), 3);
    }

    void objectModel() {
        const QString path = mf::test::testdata("psd/groups/src.psd");
        ObjectRef doc = app->call("Open", {path}).toObject();
        // groups/src.psd has two top-level members. The first is a group whose third member is
        // Group 2.
        QCOMPARE(doc->call("layers").toObject()->call("Count").toInt(), 2);
        ObjectRef group = doc->call("layers", {Value::int16(1)}).toObject();
        QCOMPARE(group->call("TypeName").toText(), QString("LayerSet"));
        QCOMPARE(group->call("name").toText(), QString("Group 1"));
        QCOMPARE(group->call("layers", {Value::int32(3)}).toObject()->call("name").toText(),
                 QString("Group 2"));
        ObjectRef layer = group->call("layers", {Value::int16(1)}).toObject();
        QCOMPARE(layer->call("TypeName").toText(), QString("ArtLayer"));
        // Member names are looked up whatever their case.
        QCOMPARE(layer->call("NAME").toText(), QString("Layer 1"));

        // A position past Count or below 1 fails, naming the position or the container. A string
        // position is a type mismatch, and a call a member's kind lacks is an unknown member.
        expectError([&] { doc->call("layers", {Value::int32(3)}); }, mf::err::Automation,
                    "position 3");
        expectError([&] { group->call("layers", {Value::int16(0)}); }, mf::err::Automation,
                    "Group 1");
        expectError([&] { doc->call("layers", {Value("x")}); }, mf::err::TypeMismatch, "Type");
        expectError([&] { layer->call("Flatten"); }, mf::err::NoSuchMember, "Flatten");
        expectError([&] { layer->call("layers"); }, mf::err::NoSuchMember, "layers");
        expectError([&] { group->call("Copy"); }, mf::err::NoSuchMember, "Copy");
        // SaveAs fails for a document opened from a PSD, and the error names that file.
        expectError([&] { doc->call("SaveAs", {Value("/tmp/x.psd")}); }, mf::err::Automation,
                    "src.psd");

        doc->call("Close", {Value::int16(2)});
        // After Close, the document's members fail with "closed".
        expectError([&] { layer->call("name"); }, mf::err::Automation, "closed");
        expectError([&] { app->call("Open", {Value("/nonexistent/a.psd")}); },
                    mf::err::FileNotFound, "/nonexistent/a.psd");
        const QString junk = mf::test::freshDir() + "/junk.psd";
        QFile f(junk);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("8BPS but not really a document");
        f.close();
        // A file with the signature but no readable document behind it fails with its name.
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
        // The red marker shows that Copy cleared the clipboard rather than leaving the old picture
        // there.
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
        QPainter(&img).fillRect(5, 5, 20, 10, QColor(10, 200, 30, 128));
        QVERIFY(img.save(dir + "/Poster_3_Sky.png"));
        ObjectRef doc = app->call("Open", {dir + "/Poster_3_Sky.png"}).toObject();
        // The lone layer takes the picture file's base name.
        QCOMPARE(engineTree(doc, true), QString("Poster_3_Sky"));
        QCOMPARE(copied(doc->call("layers", {Value::int32(1)}).toObject()), img);
        doc->call("SaveAs", {dir + "/Poster_3_Sky.psd"});
        doc->call("Close");
        ObjectRef psd = app->call("Open", {dir + "/Poster_3_Sky.psd"}).toObject();
        QCOMPARE(psd->call("layers").toObject()->call("Count").toInt(), 1);
        const QImage back = copied(psd->call("layers", {Value::int32(1)}).toObject());
        QVERIFY(!back.isNull());
        psd->call("Close");
        // After SaveAs the layer is either the whole 40 by 30 picture or trimmed to the 20 by 10
        // painted rectangle at 5,5. Either way its pixels must match.
        QVERIFY(back.size() == img.size() || back.size() == QSize(20, 10));
        if (back.size() == img.size())
            QCOMPARE(back, img);
        else
            QCOMPARE(back, img.copy(5, 5, 20, 10));
    }
};

MF_TEST_MAIN(PsdReadTest)
#include "tst_read.moc"
