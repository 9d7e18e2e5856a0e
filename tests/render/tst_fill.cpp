/*
 * Checks the fill sources: gradientColourAt at single locations on a 0 to 4096 scale,
 * gradientSource over a 100 x 100 box for each style, and patternSource tiling a 2 x 2 pattern by
 * scale and phase. Both sources take the sample unit from stored(), and generated() reads one
 * canvas pixel back through FillSource::row. Each test slot takes its rows from the matching _data
 * slot.
 */
#include "Fill.h"
#include "TestEnv.h"

using namespace mf;
using namespace mf::render;
using model::GradientFill;
using model::Member;

// Lets GradientFill be a Qt Test column that QFETCH can read back.
Q_DECLARE_METATYPE(mf::model::GradientFill)

namespace {

// Samples as stored.
const SampleUnit& stored() {
    // Built once and shared by every call; entry i holds i / 255, so entry 51 is 0.2.
    static const SampleUnit unit = [] {
        SampleUnit u{};
        for (size_t i = 0; i < u.size(); ++i)
            u[i] = float(i) / 255.0f;
        return u;
    }();
    return unit;
}

GradientFill redToBlue(GradientFill::Style style = GradientFill::Style::Linear, double angle = 90) {
    GradientFill g;
    g.style = style;
    g.angle = angle;
    // Each stop is location, midpoint and colour: red at 0, blue at 4096.
    g.colours = {{0, 50, qRgb(255, 0, 0)}, {4096, 50, qRgb(0, 0, 255)}};
    return g;
}

// Canvas pixel (x, y) of a fill generated over `box`.
QRgb generated(FillSource& fill, int x, int y) {
    float p[4];
    // Asks for a run of one pixel starting at column x of row y; p receives red, green, blue and
    // alpha.
    fill.row(y, x, 1, p);
    // Colour is divided by alpha, and a zero alpha leaves it undivided; e.g. p = {0.25, 0, 0, 0.5}
    // gives red lround(0.5 * 255) = 128.
    const auto v = [&](float c) { return int(std::lround(c / (p[3] > 0 ? p[3] : 1) * 255)); };
    return qRgba(v(p[0]), v(p[1]), v(p[2]), int(std::lround(p[3] * 255)));
}

} // namespace

class FillTest : public QObject {
    Q_OBJECT

private slots:
    // Colour and opacity are mixed apart, each between its own stops, the later stop's
    // midpoint taking the halfway mix.
    void stops_data() {
        QTest::addColumn<GradientFill>("gradient");
        QTest::addColumn<double>("location");
        QTest::addColumn<QRgb>("expected");
        GradientFill g = redToBlue();
        QTest::newRow("start") << g << 0.0 << qRgb(255, 0, 0);
        QTest::newRow("halfway") << g << 2048.0 << qRgb(128, 0, 128);
        // The halfway mix moves to 1024, so 2560 lies (2560 - 1024) / (4096 - 1024) = 0.5 into the
        // rest of the span, three quarters of the way to blue: 64, 0, 191.
        g.colours[1].midpoint = 25;
        QTest::newRow("midpoint moved to a quarter") << g << 1024.0 << qRgb(128, 0, 128);
        QTest::newRow("beyond the midpoint") << g << 2560.0 << qRgb(64, 0, 191);
        GradientFill inside = redToBlue();
        inside.colours = {{1024, 50, qRgb(0, 255, 0)}, {3072, 50, qRgb(0, 0, 255)}};
        QTest::newRow("before the first stop") << inside << 10.0 << qRgb(0, 255, 0);
        QTest::newRow("after the last stop") << inside << 4000.0 << qRgb(0, 0, 255);
        // At 1024 opacity is 0.75, giving alpha 191, while the colour is still exactly the first
        // green stop.
        inside.opacities = {{0, 50, 1.0}, {4096, 50, 0.0}};
        QTest::newRow("opacity between its own stops") << inside << 1024.0 << qRgba(0, 255, 0, 191);
    }
    void stops() {
        QFETCH(GradientFill, gradient);
        QFETCH(double, location);
        QFETCH(QRgb, expected);
        const QRgb got = gradientColourAt(gradient, location);
        QVERIFY2(qAbs(qRed(got) - qRed(expected)) <= 1 &&
                     qAbs(qGreen(got) - qGreen(expected)) <= 1 &&
                     qAbs(qBlue(got) - qBlue(expected)) <= 1 &&
                     qAbs(qAlpha(got) - qAlpha(expected)) <= 1,
                 qPrintable(QString::number(got, 16)));
    }

    // Each style's geometry over a 100 x 100 box, red at the start and blue at the end.
    void styles_data() {
        using S = GradientFill::Style;
        QTest::addColumn<GradientFill>("gradient");
        QTest::addColumn<QPoint>("pixel");
        QTest::addColumn<int>("red");
        // Angle 90 runs bottom to top: pixel centre y = 74.5 is (100 - 74.5) / 100 = 0.255 along,
        // so red is 190.
        QTest::newRow("linear upwards, lower half") << redToBlue() << QPoint(49, 74) << 190;
        QTest::newRow("linear rightwards") << redToBlue(S::Linear, 0) << QPoint(74, 10) << 65;
        GradientFill g = redToBlue();
        g.reverse = true;
        QTest::newRow("reversed") << g << QPoint(49, 74) << 65;
        g = redToBlue();
        // Spans y 75 to 25, so 74.5 is only 0.01 along: red 252.
        g.scale = 50;
        QTest::newRow("scaled to half") << g << QPoint(49, 74) << 252;
        g = redToBlue();
        g.offsetY = 10;
        QTest::newRow("offset downwards") << g << QPoint(49, 74) << 164;
        // Measured from the centre over half the box: 24.5 / 50 = 0.49 gives red 130. For the
        // diamond, |dx| + |dy| = 9.5 + 10.5 = 20 gives 0.4, red 153.
        QTest::newRow("radial") << redToBlue(S::Radial) << QPoint(74, 49) << 130;
        QTest::newRow("reflected") << redToBlue(S::Reflected, 0) << QPoint(24, 49) << 125;
        QTest::newRow("diamond") << redToBlue(S::Diamond, 0) << QPoint(59, 39) << 153;
        // Swept around the centre starting from the right: straight above is a quarter turn, red
        // 191.
        QTest::newRow("angle, a quarter turn counterclockwise")
            << redToBlue(S::Angle, 0) << QPoint(49, 10) << 191;
        QTest::newRow("angle, half a turn") << redToBlue(S::Angle, 0) << QPoint(10, 49) << 128;
    }
    void styles() {
        QFETCH(GradientFill, gradient);
        QFETCH(QPoint, pixel);
        QFETCH(int, red);
        const auto fill = gradientSource(gradient, QRectF(0, 0, 100, 100), stored());
        const QRgb got = generated(*fill, pixel.x(), pixel.y());
        QVERIFY2(qAbs(qRed(got) - red) <= 1, qPrintable(QString::number(qRed(got))));
        // In a mix of pure red and pure blue the two channels sum to 255.
        QCOMPARE(qRed(got) + qBlue(got), 255);
    }

    // Tiled from the phase, exact at 100 %, mixed between neighbours at other scales.
    void patterns_data() {
        QTest::addColumn<double>("scale");
        QTest::addColumn<QPointF>("phase");
        QTest::addColumn<QVector<int>>("red"); // of canvas pixels 0 to 4 of row 1
        QTest::newRow("100 %") << 100.0 << QPointF(0, 0) << QVector<int>{10, 20, 10, 20, 10};
        QTest::newRow("shifted a pixel")
            << 100.0 << QPointF(1, 1) << QVector<int>{200, 100, 200, 100, 200};
        QTest::newRow("200 %") << 200.0 << QPointF(0, 0) << QVector<int>{97, 97, 136, 136, 97};
    }
    void patterns() {
        QFETCH(double, scale);
        QFETCH(QPointF, phase);
        QFETCH(QVector<int>, red);
        auto pattern = std::make_shared<model::Pattern>();
        pattern->width = pattern->height = 2;
        pattern->pixels = {qRgb(100, 0, 0), qRgb(200, 0, 0), qRgb(10, 0, 0), qRgb(20, 0, 0)};
        model::PatternFill p;
        p.scale = scale;
        // A phase of (1, 1) makes canvas row 1 read pattern row 0 from its second pixel: 200, 100,
        // 200.
        p.phaseX = phase.x(), p.phaseY = phase.y();
        p.pattern = pattern;
        const auto fill = patternSource(p, QRectF(0, 0, 50, 50), stored());
        QVector<int> got;
        for (int x = 0; x < 5; ++x)
            got.push_back(qRed(generated(*fill, x, 1)));
        QCOMPARE(got, red);
        // With no pattern attached, patternSource returns an empty pointer.
        p.pattern.reset();
        QVERIFY(!patternSource(p, QRectF(0, 0, 50, 50), stored()));
    }
};

MF_TEST_MAIN(FillTest)
#include "tst_fill.moc"
