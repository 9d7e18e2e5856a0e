/*
 * Tests the simulated automation host. A SimHost holds documents described as node trees, and
 * install() makes creating the host prog id reach it. Every call made through the returned objects
 * is then appended to host.log() as one line naming the object, the member and the typed
 * arguments. The tests check that log, layer indexing, the picture a layer copy leaves on the
 * clipboard, failures chosen in advance, opening of temporary bitmaps and failed creation. Each
 * test builds and installs its own host before creating anything.
 */
#include "SimHost.h"
#include "TestEnv.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>

using mf::Value;
using mf::sim::Node;
using mf::sim::SimHost;

class SimHostTest : public QObject {
    Q_OBJECT

    static QString errorOf(const std::function<void()>& f) {
        // Returns the AppError as its number, a space and its description, or an empty string when
        // f does not throw. This lets a test compare both parts at once or take the first three
        // characters as the code.
        try {
            f();
        } catch (const mf::AppError& e) {
            return QString::number(e.number()) + ' ' + e.description();
        }
        return {};
    }

private slots:
    void recordsEveryCallWithTypes() {
        SimHost host;
        // The log names objects by document file name and a path joined with >, so layer x in
        // group G appears as a.psd>G>x.
        host.addDocument("/d/a.psd", {Node::layer("Sky"), Node::groupOf("G", {Node::layer("x")})});
        host.install();
        const mf::ObjectRef app = mf::AutomationRegistry::create(mf::kHostProgId);
        const mf::ObjectRef doc = app->call("Open", {Value("/d/a.psd")}).toObject();
        // Count is 2 because only the top level is counted: Sky and G, not x inside G.
        QCOMPARE(doc->call("layers").toObject()->call("Count").toInt(), 2);
        // Index 2 selects G, the second member, so layer indexes start at 1.
        const mf::ObjectRef group = doc->call("layers", {Value::int32(2)}).toObject();
        QCOMPARE(group->call("TypeName").toText(), QString("LayerSet"));
        const mf::ObjectRef x = group->call("layers", {Value::int16(1)}).toObject();
        QCOMPARE(x->call("TypeName").toText(), QString("ArtLayer"));
        QCOMPARE(x->call("name").toText(), QString("x"));
        doc->call("Close", {Value::int16(2)});
        app->call("quit");
        // Property reads such as TypeName and name are logged as calls too, and argument types
        // such as Int16 and Int32 are kept.
        QCOMPARE(host.log(), QStringList({
                                 "create(Photoshop.Application)",
                                 "app.Open(Text(\"/d/a.psd\"))",
                                 "a.psd.layers()",
                                 "a.psd.layers.Count()",
                                 "a.psd.layers(Int32(2))",
                                 "a.psd>G.TypeName()",
                                 "a.psd>G.layers(Int16(1))",
                                 "a.psd>G>x.TypeName()",
                                 "a.psd>G>x.name()",
                                 "a.psd.Close(Int16(2))",
                                 "app.quit()",
                             }));
        // An unknown member on a layer and Copy on a group must both fail with the same code.
        QCOMPARE(errorOf([&] { x->call("Frobnicate"); }).left(3), QString("438"));
        QCOMPARE(errorOf([&] { group->call("Copy"); }).left(3), QString("438"));
        // Index 3 is past the two top-level members and must fail.
        QVERIFY(!errorOf([&] { doc->call("layers", {Value::int32(3)}); }).isEmpty());
    }

    void copyReplacesTheClipboardPicture() {
        SimHost host;
        Node faint = Node::layer("Faint", {5, 7});
        // The copied picture must carry this alpha with the layer's colour, checked at the far
        // corner (4, 6) of the 5x7 picture.
        faint.alpha = 64;
        host.addDocument("/d/a.psd", {faint, Node::empty("Adjust")});
        host.install();
        const mf::ObjectRef doc = mf::AutomationRegistry::create(mf::kHostProgId)
                                      ->call("Open", {Value("/d/a.psd")})
                                      .toObject();
        doc->call("layers", {Value::int32(1)}).toObject()->call("Copy");
        const QImage picture = QGuiApplication::clipboard()->image();
        QCOMPARE(picture.size(), QSize(5, 7));
        QColor expected = SimHost::colourOf("a.psd>Faint");
        expected.setAlpha(64);
        QCOMPARE(picture.pixelColor(4, 6), expected);
        // Copying the empty node must clear the clipboard picture rather than leave the previous
        // one there.
        doc->call("layers", {Value::int32(2)}).toObject()->call("Copy");
        QVERIFY(QGuiApplication::clipboard()->image().isNull());
    }

    void openFailsForUndescribedPaths() {
        SimHost host;
        host.install();
        const mf::ObjectRef app = mf::AutomationRegistry::create(mf::kHostProgId);
        QVERIFY(errorOf([&] {
                    // The error text must name the path, and the failed call must still be logged.
                    app->call("Open", {Value("/nowhere/b.psd")});
                }).contains("/nowhere/b.psd"));
        QCOMPARE(host.log().last(), QString("app.Open(Text(\"/nowhere/b.psd\"))"));
    }

    void chosenCallsFail() {
        SimHost host;
        host.addDocument("/d/a.psd", {Node::layer("A"), Node::layer("B"), Node::layer("C")});
        // With these settings only the second of the three Copy calls fails, with code 1234 and
        // this text. The pattern "*" covers any object.
        host.failOn("*", "Copy", "copy refused", 1234, 1, 1);
        host.install();
        const mf::ObjectRef doc = mf::AutomationRegistry::create(mf::kHostProgId)
                                      ->call("Open", {Value("/d/a.psd")})
                                      .toObject();
        QStringList outcomes;
        for (int i = 1; i <= 3; ++i)
            outcomes << errorOf(
                [&] { doc->call("layers", {Value::int32(i)}).toObject()->call("Copy"); });
        QCOMPARE(outcomes, QStringList({"", "1234 copy refused", ""}));
        QCOMPARE(host.log().filter("Copy").size(), 3); // failed calls are recorded too
    }

    void temporaryBitmapDocument() {
        const QString dir = mf::test::freshDir();
        // The .bmp file is opened as a temporary document, and its SaveAs must write the source
        // bytes unchanged.
        QFile bmp(dir + "/.t.bmp");
        QVERIFY(bmp.open(QIODevice::WriteOnly));
        bmp.write("BMdata");
        bmp.close();
        SimHost host;
        host.install();
        const mf::ObjectRef app = mf::AutomationRegistry::create(mf::kHostProgId);
        const mf::ObjectRef temp = app->call("Open", {Value(dir + "/.t.bmp")}).toObject();
        temp->call("SaveAs", {Value(dir + "/out.psd")});
        temp->call("Close");
        QFile out(dir + "/out.psd");
        QVERIFY(out.open(QIODevice::ReadOnly));
        QCOMPARE(out.readAll(), QByteArray("BMdata"));
        QVERIFY(
            !errorOf([&] { temp->call("SaveAs", {Value(dir + "/missing/out.psd")}); }).isEmpty());
        // mid(2, 2) skips the create and Open lines, and the failing SaveAs made after Close falls
        // outside this slice.
        QCOMPARE(
            host.log().mid(2, 2),
            QStringList({QString("temp.SaveAs(Text(\"%1/out.psd\"))").arg(dir), "temp.Close()"}));
    }

    void registration() {
        {
            SimHost host;
            host.install();
            QVERIFY(mf::AutomationRegistry::create(mf::kHostProgId));
            // After failCreation, creation fails with code 429, yet each attempt is still logged.
            host.failCreation();
            QCOMPARE(errorOf([] { mf::AutomationRegistry::create(mf::kHostProgId); }),
                     QString("429 ActiveX component can't create object"));
            QCOMPARE(host.log(), QStringList({"create(Photoshop.Application)",
                                              "create(Photoshop.Application)"}));
        }
        // Once host has gone out of scope, creation fails with 429 as well.
        QCOMPARE(errorOf([] { mf::AutomationRegistry::create(mf::kHostProgId); }).left(3),
                 QString("429"));
    }
};

MF_TEST_MAIN(SimHostTest)
#include "tst_recording.moc"
