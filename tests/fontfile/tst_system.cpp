// The system side: a face unknown before loading is added for as long as the reader holds
// the file; a known face is never touched; the font-change broadcast.
#include "CFontPreview.h"
#include "SfntBuilder.h"
#include "TestEnv.h"

#include <QFontDatabase>
#include <QWidget>

#include <memory>

namespace {

// VL Gothic's family in English and in Japanese. The reader's locale picks which of the two
// FaceName and FamilyName give.
const QString kVlGothic = QStringLiteral("VL Gothic");
const QString kVlGothicJa = QStringLiteral("VL ゴシック");
const QString kComicNeue = QStringLiteral("Comic Neue");

QString vlFile() {
    return mf::test::testdata("fonts/VL-Gothic-Regular.ttf");
}
QString comicFile() {
    return mf::test::testdata("fonts/ComicNeue-BoldItalic.otf");
}

// Qt's own view of the families, independent of the reader's fontconfig lookup.
bool known(const QString& family) {
    return QFontDatabase::families().contains(family);
}

// Counts the ApplicationFontChange events that reach the watched object. Returning false lets each
// event go on to its target.
class FontChangeCounter : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::ApplicationFontChange)
            ++count;
        return false;
    }
};

} // namespace

class FontSystem : public QObject {
    Q_OBJECT

private slots:
    // init and cleanup run around each test function. Every test starts with neither test face
    // known to Qt and must end that way.
    void init() {
        QVERIFY2(!known(kVlGothic), "VL Gothic must not be installed on the test machine");
        QVERIFY2(!known(kComicNeue), "Comic Neue must not be installed on the test machine");
    }
    void cleanup() {
        QVERIFY(!known(kVlGothic));
        QVERIFY(!known(kComicNeue));
    }

    void unknownFaceAddedThenRemovedOnNextAssignment_data() {
        QTest::addColumn<quint32>("locale");
        QTest::addColumn<QString>("face");
        QTest::newRow("en-US") << 0x0409u << kVlGothic;
        QTest::newRow("ja-JP") << 0x0411u << kVlGothicJa;
    }
    // 0x0409 and 0x0411 choose the English and the Japanese family name.
    void unknownFaceAddedThenRemovedOnNextAssignment() {
        QFETCH(quint32, locale);
        QFETCH(QString, face);
        CFontPreview font(locale);
        font.setFontFile(vlFile());
        // The face was unknown before loading, so Installed is false even though the reader has
        // just made the face known.
        QVERIFY(!font.Installed());
        QCOMPARE(font.FaceName(), face);
        QVERIFY(font.ValidTrueTypeFile());
        QVERIFY(known(kVlGothic));

        font.setFontFile(mf::test::freshDir()); // a directory: only the release runs
        QVERIFY(!known(kVlGothic));
        QCOMPARE(font.FaceName(), QString());
        QVERIFY(!font.ValidTrueTypeFile());
        QCOMPARE(font.FontFile(), vlFile());
        QCOMPARE(font.FamilyName(), face); // the names stay
    }

    // Loading a second unknown face releases the first one. Loading the first again releases the
    // second.
    void switchingBetweenUnknownFaces() {
        CFontPreview font(0x0409);
        font.setFontFile(vlFile());
        font.setFontFile(comicFile());
        QVERIFY(!known(kVlGothic));
        QVERIFY(known(kComicNeue));
        QCOMPARE(font.FaceName(), kComicNeue);
        QVERIFY(!font.Installed());
        font.setFontFile(vlFile());
        QVERIFY(known(kVlGothic));
        QVERIFY(!known(kComicNeue));
    }

    // Destroying the reader releases a face that the reader added.
    void removedOnDestruction() {
        {
            CFontPreview font(0x0409);
            font.setFontFile(comicFile());
            QVERIFY(known(kComicNeue));
        }
        QVERIFY(!known(kComicNeue));
    }

    // Releasing one reader's face must leave another reader's face known.
    void otherReadersKeepTheirFaces() {
        CFontPreview vl(0x0409);
        vl.setFontFile(vlFile());
        {
            CFontPreview comic(0x0409);
            comic.setFontFile(comicFile());
        }
        // Asked before anything else looks at Qt's font database.
        CFontPreview again(0x0411);
        again.setFontFile(vlFile());
        QVERIFY(again.Installed()); // found through fontconfig, in its Japanese name too
        QCOMPARE(again.FaceName(), kVlGothicJa);
        QVERIFY(known(kVlGothic));
    }

    // The test adds Comic Neue itself, so the reader finds the face already known and reports
    // Installed. Neither a directory path nor destruction removes the face, and the test removes
    // its own copy at the end.
    void knownFaceNeverRemoved() {
        const int own = QFontDatabase::addApplicationFont(comicFile());
        QVERIFY(own >= 0);
        {
            CFontPreview font(0x0409);
            font.setFontFile(comicFile());
            QVERIFY(font.Installed());
            QCOMPARE(font.FaceName(), kComicNeue);
            font.setFontFile(mf::test::freshDir());
            QCOMPARE(font.FaceName(), kComicNeue);
            QVERIFY(font.ValidTrueTypeFile());
            QVERIFY(known(kComicNeue));
        }
        QVERIFY(known(kComicNeue));
        QVERIFY(QFontDatabase::removeApplicationFont(own));
    }

    // The candidates in order: family, family + " " + subfamily, full name.
    void faceCandidates_data() {
        // The rows need Liberation Sans and Liberation Mono known to the system. Matching is
        // exact, so different case or a missing blank finds nothing. An unknown family still
        // matches through the full name.
        QTest::addColumn<QList<sfnt::Name>>("names");
        QTest::addColumn<QString>("face");
        QTest::addColumn<bool>("installed");
        QTest::newRow("family") << QList{sfnt::win(1, "Liberation Sans"),
                                         sfnt::win(4, "Liberation Mono")}
                                << "Liberation Sans" << true;
        QTest::newRow("family and subfamily")
            << QList{sfnt::win(1, "Liberation"), sfnt::win(2, "Sans"),
                     sfnt::win(4, "Liberation Mono")}
            << "Liberation Sans" << true;
        QTest::newRow("full name")
            << QList{sfnt::win(1, "Nonesuch"), sfnt::win(4, "Liberation Mono")} << "Liberation Mono"
            << true;
        QTest::newRow("case differs") << QList{sfnt::win(1, "liberation sans")} << "" << false;
        QTest::newRow("blank differs") << QList{sfnt::win(1, "LiberationSans")} << "" << false;
        QTest::newRow("none") << QList{sfnt::win(1, "Nonesuch Zq")} << "" << false;
    }
    void faceCandidates() {
        QFETCH(QList<sfnt::Name>, names);
        // Each row writes its own file into a fresh folder.
        const QString path = sfnt::write(mf::test::freshDir() + "/f.ttf", sfnt::font(names));
        CFontPreview font(0x0409);
        font.setFontFile(path);
        QTEST(font.FaceName(), "face");
        QTEST(font.Installed(), "installed");
    }

    void broadcast_data() {
        QTest::addColumn<bool>("broadcast");
        QTest::newRow("off") << false;
        QTest::newRow("on") << true;
    }
    // A shown top-level widget and one never shown both count. With broadcast on, every addition
    // or removal reaches both.
    void broadcast() {
        QFETCH(bool, broadcast);
        QWidget top, hidden;
        top.show();
        FontChangeCounter onTop, onHidden;
        top.installEventFilter(&onTop);
        hidden.installEventFilter(&onHidden);
        {
            CFontPreview font(0x0409);
            font.setBroadcast(broadcast);
            QCOMPARE(font.Broadcast(), broadcast);
            font.setFontFile(comicFile());
            // One event, for adding Comic Neue.
            QCOMPARE(onTop.count, broadcast ? 1 : 0);
            QCOMPARE(onHidden.count, onTop.count);
            font.setFontFile(vlFile());
            QCOMPARE(onTop.count, broadcast ? 3 : 0); // removal of one, addition of the other
        }
        // Destruction removes VL Gothic, which gives the fourth event.
        QCOMPARE(onTop.count, broadcast ? 4 : 0);
        QCOMPARE(onHidden.count, onTop.count);
    }

    // A known face is neither added nor removed, so there is nothing to announce.
    void noBroadcastForKnownFace() {
        QWidget top;
        FontChangeCounter counter;
        top.installEventFilter(&counter);
        // Liberation Sans is already known, so nothing is added and nothing is removed.
        const QString path = sfnt::write(mf::test::freshDir() + "/f.ttf",
                                         sfnt::font({sfnt::win(1, "Liberation Sans")}));
        {
            CFontPreview font(0x0409);
            font.setBroadcast(true);
            font.setFontFile(path);
            QVERIFY(font.Installed());
        }
        QCOMPARE(counter.count, 0);
    }
};

MF_TEST_MAIN(FontSystem)
#include "tst_system.moc"
