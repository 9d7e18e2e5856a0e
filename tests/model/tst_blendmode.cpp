// The blend mode table: keys, modes and the names the manifest shows.

#include "BlendMode.h"

#include <QSet>
#include <QTest>

using mf::model::BlendKey;
using mf::model::BlendMode;

class BlendModeTest : public QObject {
    Q_OBJECT

private slots:
    // Every mode has a key of its own that leads back to it, and a name of its own.
    void everyModeRoundTrips() {
        QSet<QString> names;
        QSet<QByteArray> keys;
        // Assumes the modes run from 0 up to just before Unknown, so every real mode is visited.
        for (int i = 0; i < int(BlendMode::Unknown); ++i) {
            const auto mode = BlendMode(i);
            const BlendKey k = mf::model::blendKeyOf(mode);
            QCOMPARE(mf::model::blendModeOfKey(k), mode);
            // Keys are four bytes. The set size equal to the mode count shows that no two modes
            // share a key, and the name set shows the same for names.
            keys.insert(QByteArray(k.data(), 4));
            const QString name = mf::model::blendModeName(mode);
            QVERIFY(!name.isEmpty() && !name.startsWith('\''));
            names.insert(name);
        }
        QCOMPARE(keys.size(), int(BlendMode::Unknown));
        QCOMPARE(names.size(), int(BlendMode::Unknown));
        // Unknown has no key of its own and maps to a default-constructed key.
        QCOMPARE(mf::model::blendKeyOf(BlendMode::Unknown), BlendKey{});
    }

    // Known keys, including ones padded with a trailing space, give readable names. Unknown keys
    // are shown in single quotes, matched case-sensitively, with unprintable bytes shown as '?'.
    void namesOfKeys_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("name");
        QTest::newRow("pass") << QByteArray("pass") << "pass through";
        QTest::newRow("mul") << QByteArray("mul ") << "multiply";
        QTest::newRow("div") << QByteArray("div ") << "color dodge";
        QTest::newRow("lddg") << QByteArray("lddg") << "linear dodge";
        QTest::newRow("lum") << QByteArray("lum ") << "luminosity";
        QTest::newRow("unknown") << QByteArray("abcd") << "'abcd'";
        QTest::newRow("case matters") << QByteArray("Norm") << "'Norm'";
        QTest::newRow("unprintable") << QByteArray("\x01z\x7f ") << "'?z? '";
    }
    void namesOfKeys() {
        QFETCH(QByteArray, stored);
        QFETCH(QString, name);
        BlendKey k;
        // Copies exactly four bytes; every row's stored value has four.
        std::copy_n(stored.constData(), 4, k.begin());
        // The two-argument name takes the raw key as well, so an unknown key can be shown as
        // stored.
        QCOMPARE(mf::model::blendModeName(mf::model::blendModeOfKey(k), k), name);
    }
};

QTEST_APPLESS_MAIN(BlendModeTest)
#include "tst_blendmode.moc"
