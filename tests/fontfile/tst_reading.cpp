// The file structure as read: validity, style bits, repeated tables, and damaged input.
#include "CFontPreview.h"
#include "SfntBuilder.h"
#include "TestEnv.h"

#include <QRandomGenerator>
#include <QScopeGuard>

#include <sys/resource.h>
#include <unistd.h>

using sfnt::win;

class FontReading : public QObject {
    Q_OBJECT

    QString m_dir;
    // Counter behind the generated file names, so that no test reads a file left by another one.
    int m_count = 0;

    // Writes the bytes as f1.ttf, f2.ttf and so on under the test folder and returns the path that
    // sfnt::write gives. m_count is incremented before it is used, so numbering starts at 1.
    QString file(const QByteArray& bytes) {
        return sfnt::write(m_dir + QStringLiteral("/f%1.ttf").arg(++m_count), bytes);
    }
    // True if any of the four style flags is set. Tests use it where a file must give no style at
    // all.
    static bool anyStyle(const CFontPreview& f) {
        return f.Bold() || f.Italic() || f.Underlined() || f.StrikeOut();
    }

private slots:
    // Runs once, before the first test function. Every file this class writes goes into this
    // folder.
    void initTestCase() { m_dir = mf::test::freshDir(QStringLiteral("fontreading")); }

    // Each row pairs an fsSelection word with the four flags it must give. 0x21 sets bits 0 and 5
    // and reads as italic and bold. Bit 1 (0x02) is underline and bit 4 (0x10) is strikeout. Bits
    // 2, 3, 6 and 7, and anything in the high byte, set no flag.
    void styleBits_data() {
        QTest::addColumn<quint16>("fsSelection");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<bool>("italic");
        QTest::addColumn<bool>("underlined");
        QTest::addColumn<bool>("strikeOut");
        QTest::newRow("bold italic") << quint16(0x21) << true << true << false << false;
        QTest::newRow("underscore") << quint16(0x02) << false << false << true << false;
        QTest::newRow("strikeout") << quint16(0x10) << false << false << false << true;
        QTest::newRow("regular, typo metrics") << quint16(0xC0) << false << false << false << false;
        QTest::newRow("negative, outlined") << quint16(0x0C) << false << false << false << false;
        QTest::newRow("high byte only") << quint16(0x2100) << false << false << false << false;
    }
    void styleBits() {
        QFETCH(quint16, fsSelection);
        // 0x0409 is the en-US locale, as the system tests' rows name it.
        CFontPreview font(0x0409);
        font.setFontFile(file(sfnt::font({win(1, "Style Test")}, fsSelection)));
        QTEST(font.Bold(), "bold");
        QTEST(font.Italic(), "italic");
        QTEST(font.Underlined(), "underlined");
        QTEST(font.StrikeOut(), "strikeOut");
    }

    // Two shipped test fonts, one bold italic and one regular, check the same bits as real font
    // tools write them.
    void realStyleBits() {
        CFontPreview comic(0x0409), vl(0x0409);
        comic.setFontFile(mf::test::testdata("fonts/ComicNeue-BoldItalic.otf"));
        vl.setFontFile(mf::test::testdata("fonts/VL-Gothic-Regular.ttf"));
        QVERIFY(comic.Bold() && comic.Italic() && !comic.Underlined() && !comic.StrikeOut());
        QVERIFY(!anyStyle(vl));
    }

    // Inputs that must not count as fonts: a head whose magic is not the expected one, no head at
    // all, a head tag in upper case, plain text, and zero bytes.
    void notAFont_data() {
        QTest::addColumn<QByteArray>("bytes");
        const auto names = sfnt::name({win(1, "Never Read")});
        QTest::newRow("wrong magic")
            << sfnt::build({sfnt::head(0x5F0F3CF4), names, sfnt::os2(0x21)});
        QTest::newRow("no head") << sfnt::build({names, sfnt::os2(0x21)});
        QTest::newRow("tag case differs")
            << sfnt::build({{"HEAD", sfnt::head().data}, names, sfnt::os2(0x21)});
        QTest::newRow("text file") << QByteArray("just some text, not a font\n");
        QTest::newRow("empty file") << QByteArray();
    }
    // A rejected file still becomes FontFile. No name, style flag, face or installed state may
    // come from it.
    void notAFont() {
        QFETCH(QByteArray, bytes);
        CFontPreview font(0x0409);
        const QString path = file(bytes);
        font.setFontFile(path);
        QCOMPARE(font.FontFile(), path);
        QVERIFY(!font.ValidTrueTypeFile());
        QCOMPARE(font.FamilyName(), QString());
        QVERIFY(!anyStyle(font));
        QVERIFY(!font.Installed());
        QCOMPARE(font.FaceName(), QString());
    }

    // The face check then runs on the names kept from the first file.
    void validThenInvalidKeepsNames() {
        CFontPreview font(0x0409);
        font.setFontFile(file(sfnt::font({win(1, "Liberation Sans"), win(2, "Bold")}, 0x20)));
        QVERIFY(font.ValidTrueTypeFile());
        QVERIFY(font.Installed());
        // The second file's head magic is not the expected one, so its "Other Family" name and
        // italic bit must not be taken.
        const QString second = file(sfnt::build(
            {sfnt::head(0xDEADBEEF), sfnt::name({win(1, "Other Family")}), sfnt::os2(0x01)}));
        font.setFontFile(second);
        QCOMPARE(font.FontFile(), second);
        QVERIFY(!font.ValidTrueTypeFile());
        // Family, subfamily and the bold bit of 0x20 all survive from the first file.
        QCOMPARE(font.FamilyName(), QStringLiteral("Liberation Sans"));
        QCOMPARE(font.SubFamilyName(), QStringLiteral("Bold"));
        QVERIFY(font.Bold() && !font.Italic());
        QVERIFY(font.Installed());
        QCOMPARE(font.FaceName(), QStringLiteral("Liberation Sans"));
    }

    // Paths that cannot be opened as a regular file: a directory, a missing file and an empty
    // string.
    void pathsThatAreNoFile_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("directory") << mf::test::freshDir();
        QTest::newRow("missing") << m_dir + "/missing.ttf";
        QTest::newRow("empty") << QString();
    }
    // Unlike an invalid file, such a path is not stored at all. FontFile and the names stay those
    // of the first file, and so does italic from 0x01.
    void pathsThatAreNoFile() {
        QFETCH(QString, path);
        CFontPreview font(0x0409);
        const QString first = file(sfnt::font({win(1, "Liberation Sans")}, 0x01));
        font.setFontFile(first);
        font.setFontFile(path);
        QCOMPARE(font.FontFile(), first);
        QCOMPARE(font.FamilyName(), QStringLiteral("Liberation Sans"));
        QVERIFY(font.Italic());
    }

    // Opening a named pipe would wait for a writer for good: the read ends at once instead.
    void namedPipe() {
        const QString pipe = m_dir + QStringLiteral("/pipe.ttf");
        QVERIFY(mf::test::makeSpecialFile(QStringLiteral("fifo"), pipe));
        CFontPreview font(0x0409);
        // If setFontFile blocks on the fifo, SIGALRM's default action ends the process after ten
        // seconds. alarm(0) cancels the timer once the call has returned.
        alarm(10); // a blocking open fails the test instead of hanging it
        font.setFontFile(pipe);
        alarm(0);
        QVERIFY(!font.ValidTrueTypeFile());
        QVERIFY(!font.Installed());
        QCOMPARE(font.FamilyName(), QString());
    }

    // There are two name tables and two OS/2 tables, with head between them. The later entries
    // win: the family is "Second", and italic from 0x01 replaces bold from 0x20.
    void laterTableReplaces() {
        CFontPreview font(0x0409);
        font.setFontFile(
            file(sfnt::build({sfnt::os2(0x20), sfnt::name({win(1, "First")}), sfnt::head(),
                              sfnt::name({win(1, "Second")}), sfnt::os2(0x01)})));
        QCOMPARE(font.FamilyName(), QStringLiteral("Second"));
        QVERIFY(font.Italic() && !font.Bold());
    }

    // Only the first "head" decides.
    void firstHeadDecides() {
        // The first head has magic 0 and makes the file invalid, although a proper head follows
        // it.
        CFontPreview font(0x0409);
        font.setFontFile(file(sfnt::build(
            {sfnt::head(0), sfnt::head(), sfnt::name({win(1, "X")}), sfnt::os2(0x20)})));
        QVERIFY(!font.ValidTrueTypeFile());
        QCOMPARE(font.FamilyName(), QString());
    }

    // A name table without records ends the read; names and the later OS/2 are not taken.
    void emptyNameTableEndsRead() {
        // The first file gives "Kept" and bold. The second file is valid, but its empty name table
        // stops the read before its OS/2 table, so both values stay.
        CFontPreview font(0x0409);
        font.setFontFile(file(sfnt::font({win(1, "Kept")}, 0x20)));
        font.setFontFile(file(sfnt::build({sfnt::head(), sfnt::name({}), sfnt::os2(0x01)})));
        QVERIFY(font.ValidTrueTypeFile());
        QCOMPARE(font.FamilyName(), QStringLiteral("Kept"));
        QVERIFY(font.Bold() && !font.Italic());
    }

    // The strings run past the end of the file: the missing bytes read as zero.
    void stringsPastTheEnd() {
        QByteArray bytes =
            sfnt::build({sfnt::head(), sfnt::os2(0x20), sfnt::name({win(1, "Abc")})});
        bytes.chop(4); // the end of "Abc" plus padding
        CFontPreview font(0x0409);
        font.setFontFile(file(bytes));
        QVERIFY(font.ValidTrueTypeFile());
        QVERIFY(font.Bold());
        // Only "A" survives. The two characters after it come back as zero units, and the length
        // stays three.
        QCOMPARE(font.FamilyName(), QString::fromUtf16(u"A\0\0", 3));
    }

    // Each row sets one or more fields of a built font to their maximum. Each row also gives the
    // validity and family expected.
    void farOffsets_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("family");
        QByteArray manyTables = sfnt::font({win(1, "Many")});
        // Bytes 4..5 of the sfnt header hold the table count. The header claims 65535 entries, far
        // more than the file holds, yet the real entries are still found.
        qToBigEndian<quint16>(0xFFFF, manyTables.data() + 4);
        QTest::newRow("65535 tables") << manyTables << true << "Many";

        QByteArray headFar = sfnt::font({win(1, "Far")});
        // The directory starts after the 12-byte header, and each 16-byte entry keeps its table
        // offset at +8. This is the first entry's offset, head according to the row's name.
        qToBigEndian<quint32>(0xFFFFFFF0, headFar.data() + 12 + 8);
        QTest::newRow("head far away") << headFar << false << "";

        QByteArray nameFar = sfnt::font({win(1, "Far")});
        // The same field in the second entry (12 + 16 + 8), the name table's offset. The file
        // stays valid, but no family is read.
        qToBigEndian<quint32>(0xFFFFFFFF, nameFar.data() + 12 + 16 + 8);
        QTest::newRow("name far away") << nameFar << true << "";

        // Record count, storage offset, and the record's length and offset all at maximum.
        QByteArray nameHuge = sfnt::font({win(1, "Huge")});
        // Reads the name table's offset back. Inside the table, +2 is the record count and +4 the
        // storage offset. The first 12-byte record starts at +6, with its length at +8 and its
        // string offset at +10.
        const qsizetype nameAt = qFromBigEndian<quint32>(nameHuge.constData() + 12 + 16 + 8);
        qToBigEndian<quint16>(0xFFFF, nameHuge.data() + nameAt + 2);
        qToBigEndian<quint16>(0xFFFF, nameHuge.data() + nameAt + 4);
        qToBigEndian<quint16>(0xFFFF, nameHuge.data() + nameAt + 6 + 8);
        qToBigEndian<quint16>(0xFFFF, nameHuge.data() + nameAt + 6 + 10);
        // Its one string claims more bytes than the whole file holds: the read ends there.
        QTest::newRow("huge name table") << nameHuge << true << "";

        // 65535 records of 65535 bytes each, all inside a 786 KB file, overlapping the
        // records themselves: only as many are decoded as the file's size allows.
        QByteArray table, record;
        // The table header is format 0, 65535 records, and strings from byte 6. Byte 6 is exactly
        // where the records begin.
        for (quint16 v : {0, 0xFFFF, 6})
            sfnt::put16(table, v);
        // Each record reads platform 3, encoding 1, language 0x0409, name ID 1, length 65535,
        // offset 0. The table is 6 + 12 × 65535 = 786426 bytes.
        for (quint16 v : {3, 1, 0x0409, 1, 0xFFFF, 0})
            sfnt::put16(record, v);
        // The expected family is the record bytes read as big-endian UTF-16, repeating every 6
        // units. 65535 bytes hold 32767 whole units (0x7FFF), and 5462 × 6 = 32772 covers them
        // before left() cuts.
        const QString units = QString::fromUtf16(u"\u0003\u0001\u0409\u0001\uFFFF\u0000", 6);
        QTest::newRow("65535 strings of 65535 bytes")
            << sfnt::build({sfnt::head(), {"name", table + record.repeated(0xFFFF)}}) << true
            << units.repeated(5462).left(0x7FFF);
    }
    // Each file is read within an address-space ceiling far below what its counts claim.
    void farOffsets() {
        QFETCH(QByteArray, bytes);
        const QString path = file(bytes);
        CFontPreview font(0x0409);
        {
            // The old limit is kept for restoring. The ceiling is the current size (first statm
            // field, in pages, times the page size) plus 256 MiB, so an allocation sized by the
            // claimed counts fails instead of succeeding.
            rlimit saved{};
            QVERIFY(getrlimit(RLIMIT_AS, &saved) == 0);
            QFile statm(QStringLiteral("/proc/self/statm"));
            QVERIFY(statm.open(QIODevice::ReadOnly));
            rlimit ceiling = saved;
            ceiling.rlim_cur =
                statm.readAll().split(' ').first().toULongLong() * quint64(sysconf(_SC_PAGESIZE)) +
                (quint64(256) << 20);
            QVERIFY(setrlimit(RLIMIT_AS, &ceiling) == 0);
            // Restores the limit when the block ends, before the checks below run.
            const auto restore = qScopeGuard([&] { setrlimit(RLIMIT_AS, &saved); });
            font.setFontFile(path);
        }
        QTEST(font.ValidTrueTypeFile(), "valid");
        QTEST(font.FamilyName(), "family");
    }

    // Every prefix of a font and many damaged copies: the reader must neither crash nor read
    // outside its buffers (run under a sanitizer to see the latter).
    void truncatedAndCorrupted() {
        // A head, a name table with one Mac and two Windows records, and an OS/2 table with the
        // bold bit.
        const QByteArray good =
            sfnt::font({sfnt::mac(1, "Mac"), win(1, "Win"), win(2, "Bold")}, 0x20);
        // Every prefix, from zero bytes up to one byte short of the whole font. n >= 76 means all
        // four magic bytes are present.
        for (qsizetype n = 0; n < good.size(); ++n) {
            CFontPreview font(0x0409);
            font.setFontFile(file(good.left(n)));
            // The magic lies at bytes 72..75 of this layout.
            QCOMPARE(font.ValidTrueTypeFile(), n >= 76);
        }
        // A fixed seed, so every run damages the same bytes and a failure can be repeated.
        QRandomGenerator rng(20131107);
        for (int round = 0; round < 400; ++round) {
            QByteArray bad = good;
            // One to eight bytes per copy, each set to a random value. Only crashes and sanitizer
            // reports count here, so FamilyName is read but not checked.
            for (int k = 0, flips = 1 + rng.bounded(8); k < flips; ++k)
                bad[rng.bounded(int(bad.size()))] = char(rng.bounded(256));
            CFontPreview font(0x0409);
            font.setFontFile(file(bad));
            (void)font.FamilyName();
        }
        // The first 4096 bytes of a real OpenType font, or nothing if it cannot be opened, which
        // the next check catches.
        const QByteArray real = [] {
            QFile f(mf::test::testdata("fonts/ComicNeue-BoldItalic.otf"));
            return f.open(QIODevice::ReadOnly) ? f.read(4096) : QByteArray();
        }();
        QVERIFY(!real.isEmpty());
        // Prefixes of a real font. 12 bytes is the bare sfnt header, and the longer ones cut
        // through its tables.
        for (qsizetype n : {12, 100, 300, 1000, 4096}) {
            CFontPreview font(0x0409);
            font.setFontFile(file(real.left(n)));
            (void)font.FullName();
        }
    }
};

MF_TEST_MAIN(FontReading)
#include "tst_reading.moc"
