#include "AppError.h"
#include "OutputFormats.h"
#include "PixelRows.h"
#include "RowFilters.h"
#include "TestEnv.h"

using namespace mf;

namespace {

// A w x h picture whose pixel (x, y) is opaque and holds (y << 8 | x) in its colour.
QImage numbered(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, 0xFF000000u | quint32(y << 8 | x));
    return image;
}

} // namespace

class RowsTest : public QObject {
    Q_OBJECT

private slots:
    // Every row in view is the right one, however the radius compares with the height, and
    // rows beyond the picture are transparent.
    void windowShowsNeighbours_data() {
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("radius");
        QTest::newRow("no neighbours") << 5 << 0;
        QTest::newRow("one each side") << 5 << 1;
        QTest::newRow("radius past the picture") << 3 << 4;
        QTest::newRow("one row") << 1 << 2;
    }
    void windowShowsNeighbours() {
        QFETCH(int, height);
        QFETCH(int, radius);
        RowWindow window(imagePixels(numbered(3, height)), radius);
        int rows = 0;
        while (window.advance()) {
            QCOMPARE(window.y(), rows++);
            for (int dy = -radius; dy <= radius; ++dy) {
                const int at = window.y() + dy;
                const quint32 expected =
                    at < 0 || at >= height ? 0 : 0xFF000000u | quint32(at << 8 | 2);
                QCOMPARE(window.row(dy)[2], expected);
            }
        }
        window.finish();
        QCOMPARE(rows, height);
        QVERIFY(!window.advance());
    }

    // The vectorised and the plain path agree with Qt's premultiplication over white, for
    // widths that leave every remainder.
    void matteOnWhiteAsQtRounds() {
        std::vector<quint32> row;
        for (quint32 i = 0; i < 4096; ++i)
            row.push_back(qRgba(int(i * 37 % 256), int(i * 11 % 256), int(i % 256), int(i / 16)));
        for (const qint64 width : {qint64(1), qint64(3), qint64(4), qint64(7), qint64(4096)}) {
            std::vector<quint32> matted(row.begin(), row.begin() + width);
            matteRowOnWhite(matted.data(), width);
            for (qint64 x = 0; x < width; ++x) {
                const QRgb p = qPremultiply(row[size_t(x)]);
                const int lift = 255 - qAlpha(p);
                QCOMPARE(matted[size_t(x)],
                         qRgb(qRed(p) + lift, qGreen(p) + lift, qBlue(p) + lift));
            }
        }
        // What a file stores matted comes back straight where alpha leaves enough levels.
        std::vector<quint32> px{qRgba(200, 100, 0, 255), qRgba(200, 100, 0, 128),
                                qRgba(9, 9, 9, 0)};
        std::vector<uchar> plane(px.size());
        std::vector<quint32> stored(px.size());
        for (int c = 0; c < 4; ++c) {
            mattePlaneOnWhite(px.data(), c, qint64(px.size()), plane.data());
            for (size_t x = 0; x < px.size(); ++x)
                stored[x] |= quint32(plane[x]) << (c == 3 ? 24 : 8 * (2 - c));
        }
        unmatteRowFromWhite(stored.data(), qint64(stored.size()));
        QCOMPARE(stored[0], px[0]);
        QVERIFY(qAbs(qRed(stored[1]) - 200) <= 2 && qAbs(qGreen(stored[1]) - 100) <= 2);
        QCOMPARE(stored[2], 0u);
    }

    void placedOnCanvasKeepsPlace() {
        PixelSource layer = imagePixels(numbered(2, 2));
        layer.left = 1;
        layer.top = 2;
        const PixelSource canvas = placedOnCanvas(layer, 4, 5);
        QCOMPARE(canvas.bounds(), QRect(0, 0, 4, 5));
        auto rows = canvas.open();
        for (int y = 0; y < 5; ++y) {
            const quint32* r = rows->next();
            for (int x = 0; x < 4; ++x) {
                const bool inside = x >= 1 && x < 3 && y >= 2 && y < 4;
                QCOMPARE(r[x], inside ? 0xFF000000u | quint32((y - 2) << 8 | (x - 1)) : 0u);
            }
        }
    }

    // One entry a format, found by name whatever the case, and rows a writer cannot take
    // refused before a file exists.
    void formatTable() {
        QSet<QString> names, extensions;
        for (const FormatEntry& f : outputFormats()) {
            names.insert(f.name);
            extensions.insert(f.extension);
            QCOMPARE(formatEntry(f.format), &f);
            QCOMPARE(formatNamed(QString(f.name).toUpper()), &f);
        }
        QCOMPARE(names.size(), 5);
        QCOMPARE(extensions.size(), 5);
        QVERIFY(!formatEntry(OutputFormat::None) && !formatNamed("jpeg"));

        PixelSource wide = imagePixels(numbered(2, 2));
        wide.format.depth = 16;
        const QString path = mf::test::freshDir() + "/a.png";
        try {
            writePicture(OutputFormat::Png, wide, path, {});
            QFAIL("16-bit rows written");
        } catch (const AppError& e) {
            QCOMPARE(e.number(), err::InvalidPicture.number);
        }
        QVERIFY(!QFile::exists(path));
    }
};

MF_TEST_MAIN(RowsTest)
#include "tst_rows.moc"
