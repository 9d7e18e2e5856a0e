// Vector mask coverage: shape layers of real documents against their own stored alpha, the
// shape operations and fill rules on small paths, and records that are no path.

#include "AppError.h"
#include "PsdFile.h"
#include "TestEnv.h"
#include "VectorMask.h"

#include <QElapsedTimer>
#include <QFile>
#include <QtEndian>
#include <numeric>

using mf::render::VectorCoverage;

namespace {

// Every record is 26 bytes: a big-endian 16-bit selector, then up to six big-endian 32-bit words
// from byte 2, with the rest zero. std::exchange returns the current offset and advances it by 4.
QByteArray record(quint16 selector, std::initializer_list<qint32> words = {}) {
    QByteArray r(26, '\0');
    qToBigEndian(selector, r.data());
    int at = 2;
    for (qint32 w : words)
        qToBigEndian(w, r.data() + std::exchange(at, at + 4));
    return r;
}
// A length record: count, operation and fill rule, each 16 bits.
QByteArray subpath(int knots, int op, int rule = 2, quint16 selector = 0) {
    // The count goes in the high half of the first word and the operation in its low half, so op
    // -1 is written as 0xffff. The rule takes the high half of the second word.
    return record(selector, {knots << 16 | (op & 0xffff), rule << 16});
}
QByteArray knot(double y, double x) {
    // Coordinates are fixed point with 24 fractional bits, y before x; e.g. 0.5 becomes 8388608.
    // The point is repeated for both control points, so every corner is sharp.
    const auto f = [](double v) { return qint32(std::lround(v * (1 << 24))); };
    return record(1, {f(y), f(x), f(y), f(x), f(y), f(x)});
}
QByteArray rect(double t, double l, double b, double r, int op, int rule = 2) {
    // Coordinates are fractions of the canvas: on 100 x 100, 0.1 to 0.6 is the square [10, 60),
    // 2500 pixels.
    return subpath(4, op, rule) + knot(t, l) + knot(t, r) + knot(b, r) + knot(b, l);
}

// A polygon of 4000 corners in a circle of 0.4 about the middle: crowded enough to be tiled.
QByteArray circle() {
    QByteArray r = subpath(4000, 1);
    // Knot i sits at angle i * pi / 2000, making one full turn. For a radius of 40 pixels the area
    // is 2000 * 1600 * sin(2 * pi / 4000) = 3200000 * sin(pi / 2000), the value expected below.
    for (int i = 0; i < 4000; ++i)
        r += knot(0.5 + 0.4 * std::sin(i * M_PI / 2000), 0.5 + 0.4 * std::cos(i * M_PI / 2000));
    return r;
}

// Coverage summed over a canvas of 100 x 100, in pixels.
double area(VectorCoverage& c) {
    uchar row[100];
    double sum = 0;
    for (int y = 0; y < 100; ++y) {
        c.row(y, 0, 100, row);
        // Each coverage byte is divided by 255, so a fully covered pixel counts as 1.
        sum = std::accumulate(row, row + 100, sum, [](double s, uchar v) { return s + v / 255.0; });
    }
    return sum;
}

void collectShapes(const std::vector<mf::model::Member>& members,
                   std::vector<const mf::model::Member*>& out) {
    for (const auto& m : members) {
        if (m.vectorMask.present && m.kind == mf::model::MemberKind::Shape && m.hasPixelData)
            out.push_back(&m);
        collectShapes(m.children, out);
    }
}

} // namespace

class VectorMaskTest : public QObject {
    Q_OBJECT

private slots:
    // A shape layer's stored pixels are its path filled: their alpha is the coverage.
    void matchesShapeLayers_data() {
        QTest::addColumn<QString>("document");
        for (const char* d :
             {"gradient", "group-drop-shadows", "key-origin-shape-bbox", "round", "text-bug",
              "vector-complex", "vector-layer", "winding-even-odd", "winding-non-zero"})
            QTest::newRow(d) << QString::fromLatin1(d);
    }
    void matchesShapeLayers() {
        QFETCH(QString, document);
        const QString path = mf::test::testdata("psd/" + document + "/src.psd");
        const auto file = mf::psd::PsdFile::open(path);
        const mf::model::Document& doc = file->document();
        std::vector<const mf::model::Member*> shapes;
        collectShapes(doc.members, shapes);
        QVERIFY(!shapes.empty());
        QFile raw(path);
        QVERIFY(raw.open(QIODevice::ReadOnly));
        for (const mf::model::Member* m : shapes) {
            // The mask's path records are read straight from the file at the offset and length
            // stored for the member.
            QVERIFY(raw.seek(qint64(m->vectorMask.pathOffset)));
            const QByteArray records = raw.read(qint64(m->vectorMask.pathLength));
            VectorCoverage cover(records, doc.width, doc.height, m->vectorMask.invert);
            const QImage layer = file->decode(*m);
            const qint64 left = std::max<qint64>(0, m->bounds.left);
            const qint64 top = std::max<qint64>(0, m->bounds.top);
            std::vector<uchar> row(size_t(doc.width));
            qint64 close = 0, total = 0;
            for (qint64 y = 0; y < doc.height; ++y) {
                cover.row(y, 0, doc.width, row.data());
                for (qint64 x = 0; x < doc.width; ++x, ++total) {
                    const QPoint at(int(x - left), int(y - top));
                    // Canvas pixels are moved into layer coordinates; those outside the decoded
                    // layer count as alpha 0.
                    const int alpha = layer.valid(at) ? qAlpha(layer.pixel(at)) : 0;
                    close += std::abs(alpha - row[size_t(x)]) <= 4;
                }
            }
            qInfo("%s: %.3f%% within 4 levels", qPrintable(m->name), 100.0 * close / total);
            QVERIFY2(close >= total * 99 / 100, qPrintable(m->name));
        }
    }

    // Rectangles [10, 60) and [40, 90) square on a canvas of 100 x 100.
    void operations_data() {
        QTest::addColumn<QByteArray>("records");
        QTest::addColumn<bool>("invert");
        QTest::addColumn<double>("expected");
        const QByteArray a = rect(0.1, 0.1, 0.6, 0.6, 1);
        const auto b = [](int op, int rule = 2) { return rect(0.4, 0.4, 0.9, 0.9, op, rule); };
        // Each square is 2500 pixels and they overlap in 400: union 4600, exclude 4200, subtract
        // 2100, intersect 400. Operation -1 merges b into a's path under a's fill rule: non-zero
        // keeps the overlap, and even-odd (rule 1) drops it.
        QTest::newRow("union") << a + b(1) << false << 4600.0;
        QTest::newRow("exclude") << a + b(0) << false << 4200.0;
        QTest::newRow("subtract") << a + b(2) << false << 2100.0;
        QTest::newRow("intersect") << a + b(3) << false << 400.0;
        QTest::newRow("merged, non-zero") << a + b(-1) << false << 4600.0;
        QTest::newRow("merged, even-odd")
            << rect(0.1, 0.1, 0.6, 0.6, 1, 1) + b(-1) << false << 4200.0;
        // A first subpath that subtracts or intersects starts from a full canvas. Subtracting the
        // square leaves 7500 pixels, and b adds back only its 400 of overlap, giving 7900.
        // Intersecting leaves the square alone, 2500.
        QTest::newRow("first subtracts") << rect(0.1, 0.1, 0.6, 0.6, 2) + b(1) << false << 7900.0;
        QTest::newRow("first intersects") << rect(0.1, 0.1, 0.6, 0.6, 3) << false << 2500.0;
        QTest::newRow("inverted union") << a + b(1) << true << 5400.0;
        QTest::newRow("no paths") << QByteArray() << false << 0.0;
        // A selector 8 record with 1 in its first 16 bits starts the canvas filled before any
        // path.
        QTest::newRow("starts filled") << record(8, {1 << 16}) << false << 10000.0;
        QTest::newRow("starts filled, inverted") << record(8, {1 << 16}) << true << 0.0;
        // Selector 3 marks an open subpath, still filled as the triangle (0, 0), (0, 1), (1, 1),
        // half the canvas. Two trailing zero bytes follow the last whole record.
        QTest::newRow("padded, open")
            << subpath(3, 1, 2, 3) + knot(0, 0) + knot(0, 1) + knot(1, 1) + QByteArray(2, '\0')
            << false << 5000.0;
        QTest::newRow("4000 knots") << circle() << false << 3200000 * std::sin(M_PI / 2000);
        // Corners far outside are clipped to the canvas, covering all 10000 pixels.
        QTest::newRow("far corners") << rect(-127, -127, 127, 127, 1) << false << 10000.0;
    }
    void operations() {
        QFETCH(QByteArray, records);
        QFETCH(bool, invert);
        QFETCH(double, expected);
        VectorCoverage c(records, 100, 100, invert);
        const double a = area(c);
        // Two pixels of slack absorb the rounding of partly covered pixels.
        QVERIFY2(std::abs(a - expected) < 2, qPrintable(QString::number(a)));
    }

    void hostileRecords_data() {
        QTest::addColumn<QByteArray>("records");
        const QByteArray r = rect(0.1, 0.1, 0.6, 0.6, 1);
        // Each row is malformed in one way: a count of 65535 with only two knots, a knot cut 10
        // bytes short, a knot before any length record, selector 9, and operation 7.
        QTest::newRow("65535 knots claimed") << subpath(0xffff, 1) + knot(0, 0) + knot(1, 1);
        QTest::newRow("cut inside a knot") << r.left(r.size() - 10);
        QTest::newRow("knot outside a subpath") << knot(0, 0) + r;
        QTest::newRow("unknown type") << record(9) + r;
        QTest::newRow("unknown operation") << rect(0.1, 0.1, 0.6, 0.6, 7);
    }
    void hostileRecords() {
        QFETCH(QByteArray, records);
        try {
            VectorCoverage c(records, 100, 100, false);
            QFAIL("no error raised");
        } catch (const mf::AppError& e) {
            // Each one must raise AppError with the Automation number and the vector mask prefix.
            QCOMPARE(e.number(), int(mf::err::Automation));
            QVERIFY(e.description().startsWith("Cannot draw the vector mask: "));
        }
    }

    // A large canvas: a small shape's rows beyond it cost nothing, a large one's bands little,
    // and 65535 edges from far away crossing every row are drawn in tiles, not in minutes.
    void largeCanvas() {
        QByteArray zigzag = subpath(65535, 1);
        for (int i = 0; i < 65535; ++i)
            zigzag += knot(i % 2 ? 127 : -127, i / 65535.0);
        for (const QByteArray& records : {rect(0.5, 0.5, 0.5001, 0.5001, 1), circle(), zigzag}) {
            VectorCoverage c(records, 30000, 20000, false);
            std::vector<uchar> row(30000);
            QElapsedTimer timer;
            timer.start();
            // Only the zigzag, at 65536 records of 26 bytes, passes 200000 bytes. It is drawn on
            // rows 0, 4999, 9998, 14997 and 19996, while the other shapes are drawn on each of the
            // 20000 rows.
            const int step = records.size() > 200000 ? 4999 : 1; // the zigzag: a few bands
            for (int y = 0; y < 20000; y += step)
                c.row(y, 0, 30000, row.data());
            QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
        }
    }
};

MF_TEST_MAIN(VectorMaskTest)
#include "tst_vectormask.moc"
