// The engine against real documents: tree, names and pixels of every case of the shared
// test data, through the same automation calls the export engine makes.

#include "Automation.h"
#include "PsdEngine.h"
#include "TestEnv.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using mf::ObjectRef;
using mf::Value;

namespace {

QString documentOf(const QString& dir) {
    for (const char* f : {"src.psd", "src.psb"})
        if (QFile::exists(dir + "/" + f))
            return dir + "/" + f;
    return {};
}

// The tree as "name" / "name{child,child}", top-most first, from the engine.
QString engineTree(const ObjectRef& container, bool document) {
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
    for (int i = n; i >= 1; --i) {
        ObjectRef m =
            container->call("layers", {document ? Value::int32(i) : Value::int16(i)}).toObject();
        if (m->call("TypeName").toText() == "LayerSet")
            engineOrder(m, false, out);
        else
            out.append(m);
    }
}

QImage copied(const ObjectRef& member) {
    member->call("Copy");
    return QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGBA8888);
}

// Largest differences of alpha and, where visible, colour; colour tolerance grows as alpha
// falls, since the reference went through a premultiplying canvas.
QString compare(const QImage& got, const QImage& want, int tolerance) {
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
                const int colourTol = tolerance + 255 / std::min(g[3], w[3]);
                for (int c = 0; c < 3; ++c)
                    wrong = wrong || std::abs(g[c] - w[c]) > colourTol;
            }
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

} // namespace

class PsdReadTest : public QObject {
    Q_OBJECT
    ObjectRef app;

private slots:
    void initTestCase() {
        mf::psd::registerEngine();
        app = mf::AutomationRegistry::create(mf::kHostProgId);
    }
    void cleanupTestCase() { app->call("quit"); }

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

        QList<RefLayer> refs;
        fileOrder(children, refs, {});
        QList<ObjectRef> members;
        engineOrder(doc, true, members);
        QCOMPARE(members.size(), refs.size());
        const QRect canvas(0, 0, data["width"].toInt(), data["height"].toInt());
        const int tolerance = data["bitsPerChannel"].toInt() == 32 ? 4 : 3;
        for (int i = 0; i < refs.size(); ++i) {
            const QJsonObject& o = refs[i].json;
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
                        const int v = mr.contains(c) ? qGray(mg.pixel(c - mr.topLeft()))
                                                     : mask["defaultColor"].toInt();
                        uchar* px = want.scanLine(y) + 4 * x + 3;
                        *px = uchar((*px * v + 127) / 255);
                    }
            }
            want = want.copy(bounds.intersected(canvas).translated(-bounds.topLeft()));
            const QString diff = compare(got, want, tolerance);
            QVERIFY2(diff.isEmpty(), qPrintable(refs[i].path + ": " + diff));
        }
        doc->call("Close");
    }
};

MF_TEST_MAIN(PsdReadTest)
#include "tst_psdread.moc"
