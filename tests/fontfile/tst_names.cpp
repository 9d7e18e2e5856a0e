// Which name record a name property reports, and how record bytes become text.
#include "CFontPreview.h"
#include "SfntBuilder.h"
#include "TestEnv.h"

using sfnt::mac;
using sfnt::win;

// Checks which name record CFontPreview reports for a locale, how each record encoding becomes
// text, and how locale names map to ids.
class FontNames : public QObject {
    Q_OBJECT

    QString m_dir;

    // Each call writes a new numbered file, f1.ttf, f2.ttf and so on, into the shared folder; the
    // static counter lasts across tests, so names never repeat within a run.
    QString fontWith(const QList<sfnt::Name>& names) {
        static int n = 0;
        return sfnt::write(m_dir + QStringLiteral("/f%1.ttf").arg(++n), sfnt::font(names));
    }

private slots:
    // Runs once before the first test, so every font of the run goes into one folder.
    void initTestCase() { m_dir = mf::test::freshDir(QStringLiteral("fontnames")); }

    void priority_data() {
        QTest::addColumn<QList<sfnt::Name>>("names");
        QTest::addColumn<quint32>("locale");
        QTest::addColumn<QString>("family");
        // One Mac record followed by Windows records for 0x0407 and 0x0409; the locale decides
        // which one wins.
        const QList<sfnt::Name> three{mac(1, "A"), win(1, "B", 0x0407), win(1, "C", 0x0409)};
        QTest::newRow("system language first") << three << 0x0407u << "B";
        QTest::newRow("system language last") << three << 0x0409u << "C";
        // With no Windows record for the locale, the last platform 3 record is used rather than
        // the Mac one.
        QTest::newRow("no match: last platform 3") << three << 0x0411u << "C";
        QTest::newRow("only platform 1: first")
            << QList{mac(1, "First"), mac(1, "Second")} << 0x0409u << "First";
        // An empty platform 3 record does not count, so the Mac record is used.
        QTest::newRow("empty platform 3 then platform 1")
            << QList{win(1, "", 0x0407), mac(1, "Mac")} << 0x0409u << "Mac";
        // A Mac record is ignored once a non-empty platform 3 record exists, even when the Mac
        // record comes later.
        QTest::newRow("platform 1 after platform 3 ignored")
            << QList{win(1, "Win", 0x0407), mac(1, "Mac")} << 0x0409u << "Win";
        // Only name id 1 counts for the family; ids 2 and 4 are passed over.
        QTest::newRow("other ids ignored")
            << QList{win(2, "Sub"), win(4, "Full"), mac(1, "Fam")} << 0x0409u << "Fam";
        // With no id 1 record at all, the family is empty.
        QTest::newRow("no record") << QList{win(2, "Sub")} << 0x0409u << "";
    }
    void priority() {
        QFETCH(QList<sfnt::Name>, names);
        QFETCH(quint32, locale);
        QFETCH(QString, family);
        CFontPreview font(locale);
        font.setFontFile(fontWith(names));
        // Validity is checked first, so a font the builder made wrongly fails here rather than
        // showing up as a wrong name.
        QVERIFY(font.ValidTrueTypeFile());
        QCOMPARE(font.FamilyName(), family);
    }

    void everyNameId() {
        QList<sfnt::Name> names;
        // Ids 0 to 7 get distinct texts n0 to n7, so any accessor that reads the wrong id shows up
        // in the list.
        for (quint16 id = 0; id < 8; ++id)
            names << win(id, QStringLiteral("n%1").arg(id));
        CFontPreview font(0x0409);
        font.setFontFile(fontWith(names));
        const QStringList got{font.Copyright(),        font.FamilyName(), font.SubFamilyName(),
                              font.UniqueIdentifier(), font.FullName(),   font.VersionString(),
                              font.PostscriptName(),   font.Trademark()};
        QCOMPARE(got, (QStringList{"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"}));
    }

    void decoding_data() {
        QTest::addColumn<quint16>("platform");
        QTest::addColumn<quint16>("encoding");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("utf16 ascii")
            << quint16(3) << quint16(1) << QByteArray::fromHex("0041007200690061006C") << "Arial";
        QTest::newRow("utf16 above latin1")
            << quint16(3) << quint16(1) << QByteArray::fromHex("00410100") << "A\u0100";
        QTest::newRow("utf16 japanese first")
            << quint16(3) << quint16(1) << QByteArray::fromHex("30B430B730C330AF")
            << QStringLiteral("ゴシック");
        // A trailing odd byte is dropped rather than causing a failure.
        QTest::newRow("utf16 odd byte dropped")
            << quint16(3) << quint16(1) << QByteArray::fromHex("0041004200") << "AB";
        // With encoding 10, a surrogate pair decodes to one character beyond the BMP.
        QTest::newRow("utf16 surrogate pair")
            << quint16(3) << quint16(10) << QByteArray::fromHex("D83DDE00") << "\U0001F600";
        QTest::newRow("unicode platform")
            << quint16(0) << quint16(3) << QByteArray::fromHex("00E9") << "\u00E9";
        // Platform 1 encoding 0 goes through Mac Roman, so 8A and 8E become ä and é rather than
        // their Latin-1 meanings.
        QTest::newRow("mac roman")
            << quint16(1) << quint16(0) << QByteArray::fromHex("418A8E") << "A\u00E4\u00E9";
        // Other Mac encodings and platform 2 fall back to Latin-1.
        QTest::newRow("mac other encoding: latin1")
            << quint16(1) << quint16(1) << QByteArray::fromHex("41E4") << "A\u00E4";
        QTest::newRow("iso platform: latin1")
            << quint16(2) << quint16(0) << QByteArray::fromHex("E9") << "\u00E9";
        QTest::newRow("empty") << quint16(3) << quint16(1) << QByteArray() << "";
    }
    void decoding() {
        QFETCH(quint16, platform);
        QFETCH(quint16, encoding);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        // Decoded directly, then read from a file holding the same bytes as name id 1, so
        // decodeName and the file reader must agree.
        QCOMPARE(CFontPreview::decodeName(platform, encoding, bytes), text);
        // The same bytes read from a file.
        CFontPreview font(0x0409);
        font.setFontFile(fontWith({{platform, encoding, 0x0409, 1, bytes}}));
        QCOMPARE(font.FamilyName(), text);
    }

    void realFiles_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<quint32>("locale");
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("subfamily");
        const QString vl = QStringLiteral("fonts/VL-Gothic-Regular.ttf");
        const QString comic = QStringLiteral("fonts/ComicNeue-BoldItalic.otf");
        QTest::newRow("vl en-US") << vl << 0x0409u << "VL Gothic"
                                  << "regular";
        QTest::newRow("vl ja-JP") << vl << 0x0411u << QStringLiteral("VL ゴシック") << "regular";
        // The expected family under a German locale is the Japanese one, the last platform 3
        // family in this file.
        QTest::newRow("vl de-DE: last platform 3")
            << vl << 0x0407u << QStringLiteral("VL ゴシック") << "regular";
        // Under a Japanese locale this font still gives its English family.
        QTest::newRow("comic ja-JP") << comic << 0x0411u << "Comic Neue"
                                     << "Bold Italic";
    }
    void realFiles() {
        QFETCH(QString, file);
        QFETCH(quint32, locale);
        QFETCH(QString, family);
        QFETCH(QString, subfamily);
        CFontPreview font(locale);
        font.setFontFile(mf::test::testdata(file));
        QVERIFY(font.ValidTrueTypeFile());
        QCOMPARE(font.FamilyName(), family);
        QCOMPARE(font.SubFamilyName(), subfamily);
    }

    void localeIds_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<quint32>("id");
        // C, POSIX and an empty name all map to 0x0409, the same id as en_US.
        QTest::newRow("C") << "C" << 0x0409u;
        QTest::newRow("POSIX") << "POSIX" << 0x0409u;
        QTest::newRow("empty") << "" << 0x0409u;
        QTest::newRow("en_US") << "en_US" << 0x0409u;
        // Region matters: en_GB gives 0x0809, not en_US's 0x0409.
        QTest::newRow("en_GB") << "en_GB" << 0x0809u;
        QTest::newRow("de_DE") << "de_DE" << 0x0407u;
        QTest::newRow("ja_JP") << "ja_JP" << 0x0411u;
    }
    void localeIds() {
        QFETCH(QString, name);
        QFETCH(quint32, id);
        QCOMPARE(CFontPreview::localeIdFor(name), id);
    }
};

MF_TEST_MAIN(FontNames)
#include "tst_names.moc"
