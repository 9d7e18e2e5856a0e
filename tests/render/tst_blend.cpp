/*
 * Checks the renderer, from single blend formulas up to whole documents. FlatPixels stands in for
 * a document's pixel store: each member's rows are one colour, looked up by member name and placed
 * at the member's bounds, and vector masks come from rectanglePath's records. renderedPixel builds
 * a 2x1 document from top-most-first members, runs renderMerged and reads pixel (0, 0). Other
 * slots build their own Document and FlatPixels, call renderMerged, renderLayer or shadowOf
 * directly, and read rows or RenderNotes counts. No state is kept between slots.
 */
#include "Blend.h"
#include "LayerRender.h"
#include "Renderer.h"
#include "Shadow.h"
#include "TestEnv.h"

#include <QtEndian>
#include <utility>

using namespace mf;
using namespace mf::render;
using model::BlendMode;
using model::Member;

// Declaring the metatype lets BlendMode serve as a QTest column and be read back with QFETCH.
Q_DECLARE_METATYPE(mf::model::BlendMode)

namespace {

// Members whose rows are one colour over their bounds.
class FlatPixels : public model::MemberPixels {
public:
    // The image's size is the bounds truncated to int. A name missing from colour gets QHash's
    // default of 0, which is transparent black.
    PixelSource pixels(const Member& m) const override {
        QImage image(int(m.bounds.width()), int(m.bounds.height()), QImage::Format_ARGB32);
        image.fill(QColor::fromRgba(colour.value(m.name)));
        PixelSource s = imagePixels(image);
        s.left = int(m.bounds.left);
        s.top = int(m.bounds.top);
        return s;
    }
    QByteArrayView vectorMaskRecords(const Member& m) const override {
        // Every member with a present vector mask gets the same records; members without one get
        // an empty view.
        return m.vectorMask.present ? QByteArrayView(paths) : QByteArrayView();
    }
    QHash<QString, QRgb> colour;
    QByteArray paths;
};

// A closed rectangle as path records, corners as fractions of the canvas.
QByteArray rectanglePath(double top, double left, double bottom, double right) {
    QByteArray r;
    const auto record = [&r](quint16 selector, std::initializer_list<qint32> words) {
        QByteArray rec(26, '\0');
        qToBigEndian(selector, rec.data());
        int at = 2;
        for (qint32 w : words)
            qToBigEndian(w, rec.data() + std::exchange(at, at + 4));
        r += rec;
    };
    record(0, {4 << 16 | 1, 2 << 16}); // four knots, union, non-zero
    for (const auto& [y, x] :
         {std::pair{top, left}, {top, right}, {bottom, right}, {bottom, left}}) {
        const qint32 fy = qint32(y * (1 << 24)), fx = qint32(x * (1 << 24));
        record(1, {fy, fx, fy, fx, fy, fx});
    }
    return r;
}

// Defaults to a 2x1 rectangle at the origin, the size of renderedPixel's canvas, with Normal mode
// and full opacity.
Member layer(const QString& name, BlendMode mode = BlendMode::Normal, quint8 opacity = 255) {
    Member m;
    m.name = name;
    m.blendMode = mode;
    m.opacity = opacity;
    m.bounds = {0, 0, 2, 1};
    return m;
}

// The scene points at doc on this stack frame, so the rows are opened and read before the function
// returns. The notes are discarded.
QRgb renderedPixel(const std::vector<Member>& members, const QHash<QString, QRgb>& colours,
                   int depth = 8) {
    model::Document doc;
    doc.depth = depth;
    doc.width = 2;
    doc.height = 1;
    doc.members = members;
    auto pixels = std::make_shared<FlatPixels>();
    pixels->colour = colours;
    RenderNotes notes;
    const PixelSource out = renderMerged({&doc, pixels, nullptr, {}}, nullptr, notes);
    auto rows = out.open();
    return rows->next()[0];
}

// Allows a difference of 1 in each channel, including alpha, to cover rounding.
bool near(QRgb a, QRgb b) {
    return qAbs(qRed(a) - qRed(b)) <= 1 && qAbs(qGreen(a) - qGreen(b)) <= 1 &&
           qAbs(qBlue(a) - qBlue(b)) <= 1 && qAbs(qAlpha(a) - qAlpha(b)) <= 1;
}

} // namespace

class BlendTest : public QObject {
    Q_OBJECT

private slots:
    // Values where the modes part ways, against the published formulas.
    void separableModes_data() {
        QTest::addColumn<BlendMode>("mode");
        QTest::addColumn<float>("cb");
        QTest::addColumn<float>("cs");
        QTest::addColumn<float>("expected");
        QTest::newRow("multiply") << BlendMode::Multiply << 0.5f << 0.4f << 0.2f;
        QTest::newRow("screen") << BlendMode::Screen << 0.5f << 0.4f << 0.7f;
        QTest::newRow("colour burn") << BlendMode::ColorBurn << 0.5f << 0.8f << 0.375f;
        QTest::newRow("colour burn, white backdrop")
            << BlendMode::ColorBurn << 1.0f << 0.0f << 1.0f;
        QTest::newRow("colour dodge") << BlendMode::ColorDodge << 0.5f << 0.2f << 0.625f;
        QTest::newRow("colour dodge, black backdrop")
            << BlendMode::ColorDodge << 0.0f << 1.0f << 0.0f;
        QTest::newRow("linear burn") << BlendMode::LinearBurn << 0.5f << 0.3f << 0.0f;
        QTest::newRow("overlay") << BlendMode::Overlay << 0.25f << 0.6f << 0.3f;
        QTest::newRow("hard light") << BlendMode::HardLight << 0.25f << 0.6f << 0.4f;
        QTest::newRow("soft light, dark source") << BlendMode::SoftLight << 0.5f << 0.25f << 0.375f;
        QTest::newRow("soft light, dark backdrop")
            << BlendMode::SoftLight << 0.2f << 0.75f << 0.324f;
        QTest::newRow("soft light, light backdrop")
            << BlendMode::SoftLight << 0.64f << 1.0f << 0.8f;
        QTest::newRow("vivid light, source 0") << BlendMode::VividLight << 1.0f << 0.0f << 0.0f;
        QTest::newRow("vivid light, source 1") << BlendMode::VividLight << 0.0f << 1.0f << 1.0f;
        QTest::newRow("vivid light") << BlendMode::VividLight << 0.5f << 0.75f << 1.0f;
        QTest::newRow("linear light") << BlendMode::LinearLight << 0.5f << 0.3f << 0.1f;
        QTest::newRow("pin light") << BlendMode::PinLight << 0.5f << 0.9f << 0.8f;
        // Both hard-mix rows sum to 255 and differ only in which side holds 128, giving 1 with the
        // lighter backdrop and 0 with the darker one.
        QTest::newRow("hard mix, sum 255, light backdrop")
            << BlendMode::HardMix << 128 / 255.0f << 127 / 255.0f << 1.0f;
        QTest::newRow("hard mix, sum 255, dark backdrop")
            << BlendMode::HardMix << 127 / 255.0f << 128 / 255.0f << 0.0f;
        QTest::newRow("difference") << BlendMode::Difference << 0.25f << 0.75f << 0.5f;
        QTest::newRow("exclusion") << BlendMode::Exclusion << 0.5f << 0.5f << 0.5f;
        QTest::newRow("subtract") << BlendMode::Subtract << 0.25f << 0.75f << 0.0f;
        QTest::newRow("divide") << BlendMode::Divide << 0.3f << 0.6f << 0.5f;
        QTest::newRow("divide by 0") << BlendMode::Divide << 0.3f << 0.0f << 1.0f;
    }
    void separableModes() {
        QFETCH(BlendMode, mode);
        QFETCH(float, cb);
        QFETCH(float, cs);
        QFETCH(float, expected);
        // The tolerance of 1e-5 leaves room only for float rounding.
        QVERIFY2(qAbs(blendChannel(mode, cb, cs) - expected) < 1e-5f,
                 qPrintable(QString::number(blendChannel(mode, cb, cs))));
    }

    void wholePixelModes_data() {
        QTest::addColumn<BlendMode>("mode");
        QTest::addColumn<QVector<float>>("expected");
        // Backdrop (0.8, 0.2, 0.2), source (0.1, 0.1, 0.6).
        QTest::newRow("darker colour")
            << BlendMode::DarkerColor << QVector<float>{0.1f, 0.1f, 0.6f};
        QTest::newRow("lighter colour")
            << BlendMode::LighterColor << QVector<float>{0.8f, 0.2f, 0.2f};
        // Lum of the backdrop 0.38, of the source 0.155; Sat 0.6 and 0.5.
        QTest::newRow("luminosity")
            << BlendMode::Luminosity << QVector<float>{0.575f, -0.025f, -0.025f};
        QTest::newRow("colour") << BlendMode::Color << QVector<float>{0.325f, 0.325f, 0.825f};
        QTest::newRow("hue") << BlendMode::Hue << QVector<float>{0.314f, 0.314f, 0.914f};
        QTest::newRow("saturation") << BlendMode::Saturation << QVector<float>{0.73f, 0.23f, 0.23f};
    }
    void wholePixelModes() {
        QFETCH(BlendMode, mode);
        QFETCH(QVector<float>, expected);
        const float cb[3] = {0.8f, 0.2f, 0.2f}, cs[3] = {0.1f, 0.1f, 0.6f};
        float out[3];
        blendPixel(mode, cb, cs, out);
        // Results outside [0, 1] are brought back towards the luminosity, keeping it.
        float want[3] = {expected[0], expected[1], expected[2]};
        // The clip pulls each channel towards l until the lowest one reaches 0. For luminosity, l
        // is 0.155 and lo is -0.025, so 0.575 becomes about 0.517 and -0.025 becomes 0. Rows with
        // no channel below 0 are used as given.
        const float l = 0.30f * want[0] + 0.59f * want[1] + 0.11f * want[2];
        const float lo = std::min({want[0], want[1], want[2]});
        if (lo < 0)
            for (float& w : want)
                w = l + (w - l) * l / (l - lo);
        for (int c = 0; c < 3; ++c)
            QVERIFY2(qAbs(out[c] - want[c]) < 1e-4f, qPrintable(QString::number(out[c])));
    }

    // Stacks as a whole: opacity, clipping both ways, groups that pass through or isolate.
    void stacks_data() {
        QTest::addColumn<QVector<Member>>("members"); // top-most first
        QTest::addColumn<QRgb>("expected");
        // With red opaque, blue opaque and half (128, 0, 0) at alpha 128: half over red gives red
        // 191, and a multiply clipped to it at half strength leaves 191*0.498 = 95 when blended
        // apart. Isolated, blue keeps 127 over the base, which then sits at alpha 128 over red to
        // give (127, 0, 64).
        const Member red = layer("red"), half = layer("half");
        Member clipped = layer("blue", BlendMode::Multiply);
        clipped.clipping = true;
        QTest::newRow("opacity over opaque")
            << QVector<Member>{layer("blue", BlendMode::Normal, 128), red} << qRgb(127, 0, 128);
        QTest::newRow("multiply clipped to a half-transparent base")
            << QVector<Member>{clipped, half, red} << qRgb(127, 0, 64);
        Member apart = half;
        apart.blendClippedAsGroup = false;
        QTest::newRow("clipped layer blends with the backdrop")
            << QVector<Member>{clipped, apart, red} << qRgb(95, 0, 0);
        Member hiddenBase = half;
        hiddenBase.visible = false;
        QTest::newRow("a hidden base hides its clipped layers")
            << QVector<Member>{clipped, hiddenBase, red} << qRgb(255, 0, 0);
        Member group;
        group.kind = model::MemberKind::Group;
        group.name = "group";
        group.opacity = 128;
        group.children = {layer("blue", BlendMode::Multiply)};
        group.blendMode = BlendMode::PassThrough;
        // A pass-through group multiplies blue straight onto red, giving black, and its opacity of
        // 128 leaves 255*127/255 = 127 red. Isolated, the same group shows plain blue at half over
        // red.
        QTest::newRow("pass-through group: multiply reaches the backdrop")
            << QVector<Member>{group, red} << qRgb(127, 0, 0);
        group.blendMode = BlendMode::Normal;
        QTest::newRow("isolated group: multiply over nothing")
            << QVector<Member>{group, red} << qRgb(127, 0, 128);
        group.mask.present = true; // nothing stored: its default colour holds everywhere
        QTest::newRow("a group hidden by its mask")
            << QVector<Member>{group, red} << qRgb(255, 0, 0);
        Member fill = layer("fill");
        fill.kind = model::MemberKind::Fill;
        fill.fillColour = qRgb(0, 255, 0);
        fill.opacity = 128;
        // Green at opacity 128 over opaque red gives (127, 128, 0).
        QTest::newRow("a colour fill") << QVector<Member>{fill, red} << qRgb(127, 128, 0);
        fill.mask.present = true;
        QTest::newRow("a colour fill hidden by its mask")
            << QVector<Member>{fill, red} << qRgb(255, 0, 0);
    }
    void stacks() {
        QFETCH(QVector<Member>, members);
        QFETCH(QRgb, expected);
        const QHash<QString, QRgb> colours{
            {"red", qRgb(255, 0, 0)}, {"blue", qRgb(0, 0, 255)}, {"half", qRgba(128, 0, 0, 128)}};
        // The QVector from the data row is copied into the std::vector that renderedPixel takes.
        const QRgb got = renderedPixel({members.begin(), members.end()}, colours);
        QVERIFY2(near(got, expected), qPrintable(QString::number(got, 16)));
    }

    // A pixel layer's vector mask cuts it, at its density, inverted or not; a shape's stored
    // pixels are its path drawn already.
    void vectorMasks_data() {
        QTest::addColumn<bool>("invert");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QVector<int>>("red"); // of each pixel, over blue
        QTest::newRow("left half")
            << false << int(model::MemberKind::Pixel) << QVector<int>{255, 255, 64, 64};
        QTest::newRow("inverted") << true << int(model::MemberKind::Pixel)
                                  << QVector<int>{64, 64, 255, 255};
        QTest::newRow("a shape") << false << int(model::MemberKind::Shape)
                                 << QVector<int>{255, 255, 255, 255};
    }
    void vectorMasks() {
        QFETCH(bool, invert);
        QFETCH(int, kind);
        QFETCH(QVector<int>, red);
        model::Document doc;
        doc.width = 4;
        doc.height = 1;
        Member top = layer("red"), bottom = layer("blue");
        top.bounds = bottom.bounds = {0, 0, 4, 1};
        top.kind = model::MemberKind(kind);
        top.hasPixelData = true;
        top.vectorMask.present = true;
        top.vectorMask.invert = invert;
        top.vectorMask.density = 191; // three quarters: a quarter shows where it hides
        doc.members = {top, bottom};
        auto pixels = std::make_shared<FlatPixels>();
        pixels->colour = {{"red", qRgb(255, 0, 0)}, {"blue", qRgb(0, 0, 255)}};
        pixels->paths = rectanglePath(0, 0, 1, 0.5);
        RenderNotes notes;
        const PixelSource out = renderMerged({&doc, pixels, nullptr, {}}, nullptr, notes);
        const auto rows = out.open();
        const quint32* row = rows->next();
        for (int x = 0; x < 4; ++x)
            QVERIFY2(qAbs(qRed(row[x]) - red[x]) <= 1, qPrintable(QString::number(qRed(row[x]))));
    }

    // 32-bit documents blend in linear light: half white over black is half the light, which
    // sRGB's curve shows at 188, not 128; their colours come and go through that curve intact.
    void linearLight_data() {
        QTest::addColumn<int>("depth");
        QTest::addColumn<int>("opacity");
        QTest::addColumn<int>("red");
        // 8- and 16-bit documents blend in stored values, so half white over black gives 128; only
        // the 32-bit rows show 188.
        QTest::newRow("8 bits, half") << 8 << 128 << 128;
        QTest::newRow("32 bits, half") << 32 << 128 << 188;
        QTest::newRow("32 bits, opaque") << 32 << 255 << 255;
        QTest::newRow("16 bits, half") << 16 << 128 << 128;
    }
    void linearLight() {
        QFETCH(int, depth);
        QFETCH(int, opacity);
        QFETCH(int, red);
        const QRgb p =
            renderedPixel({layer("white", BlendMode::Normal, quint8(opacity)), layer("black")},
                          {{"white", qRgb(255, 255, 255)}, {"black", qRgb(0, 0, 0)}}, depth);
        QVERIFY2(qAbs(qRed(p) - red) <= 1, qPrintable(QString::number(qRed(p))));
    }

    // A colour overlay blends in its own mode over what the layer left, cut to the layer's
    // shape; fill does not touch it. Blended as a group, it becomes the layer's content.
    void colourOverlay_data() {
        QTest::addColumn<bool>("asGroup");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("fill");
        QTest::addColumn<QRgb>("expected");
        const int multiply = int(BlendMode::Multiply), normal = int(BlendMode::Normal);
        QTest::newRow("apart") << false << multiply << 255 << qRgb(0, 0, 255);
        QTest::newRow("as group") << true << multiply << 255 << qRgb(0, 0, 128);
        QTest::newRow("fill 0, apart") << false << normal << 0 << qRgb(0, 0, 255);
        QTest::newRow("fill 0, as group") << true << normal << 0 << qRgb(0, 0, 255);
    }
    void colourOverlay() {
        QFETCH(bool, asGroup);
        QFETCH(int, mode);
        QFETCH(int, fill);
        QFETCH(QRgb, expected);
        Member white = layer("white", BlendMode(mode));
        white.fillOpacity = quint8(fill);
        white.blendInteriorAsGroup = asGroup;
        model::Overlay blue;
        blue.colour = qRgb(0, 0, 255);
        white.overlays = {blue};
        const QRgb p = renderedPixel({white, layer("grey")}, {{"white", qRgb(255, 255, 255)},
                                                              {"grey", qRgb(128, 128, 128)}});
        QVERIFY2(near(p, expected), qPrintable(QString::number(p, 16)));
    }

    // A shadow keeps its layer's alpha whatever the blur (box passes lose nothing inside the
    // canvas), lies where the offset puts it, and is hidden under a layer that knocks it out.
    void shadowShape_data() {
        QTest::addColumn<int>("blur");
        QTest::addColumn<int>("dx");
        QTest::addColumn<int>("dy");
        QTest::addColumn<float>("knockout");
        QTest::newRow("sharp, in place") << 0 << 0 << 0 << 0.0f;
        QTest::newRow("blurred, offset") << 3 << 5 << -4 << 0.0f;
        QTest::newRow("wide blur") << 9 << -2 << 7 << 0.0f;
        QTest::newRow("knocked out") << 2 << 6 << 6 << 1.0f;
    }
    void shadowShape() {
        QFETCH(int, blur);
        QFETCH(int, dx);
        QFETCH(int, dy);
        QFETCH(float, knockout);
        QImage square(16, 16, QImage::Format_ARGB32);
        square.fill(Qt::black);
        PixelSource layer = imagePixels(square);
        layer.left = layer.top = 40;
        ShadowShape shape;
        // The comma operator chains the four assignments in one statement.
        shape.blur = blur, shape.dx = dx, shape.dy = dy, shape.knockout = knockout;
        const PixelSource shadow = shadowOf(layer, shape, qRgb(255, 0, 0), QRect(0, 0, 100, 100));
        const auto rows = shadow.open();
        double mass = 0, mx = 0, my = 0, hidden = 0;
        for (int y = 0; y < shadow.height; ++y) {
            const quint32* row = rows->next();
            for (int x = 0; x < shadow.width; ++x) {
                const double a = qAlpha(row[x]) / 255.0;
                const QPoint at(shadow.left + x, shadow.top + y);
                // Each pixel's alpha weighs its canvas position; dividing by the mass later gives
                // the centroid.
                mass += a, mx += a * at.x(), my += a * at.y();
                hidden += QRect(40, 40, 16, 16).contains(at) ? a : 0;
            }
        }
        rows->finish();
        if (knockout > 0) {
            QCOMPARE(hidden, 0.0);
            return;
        }
        // Mass may drift by less than 2 and each centroid coordinate by less than 0.05.
        QVERIFY2(qAbs(mass - 256) < 2, qPrintable(QString::number(mass)));
        QVERIFY(qAbs(mx / mass - (47.5 + dx)) < 0.05 && qAbs(my / mass - (47.5 + dy)) < 0.05);
    }

    // The blurs of one document share a memory budget: past it, members are drawn without
    // their shadows, and the notes say so.
    void shadowBudget() {
        model::Document doc;
        doc.width = 2;
        doc.height = 1;
        model::OuterEffect wide;
        wide.colour = qRgb(0, 0, 0);
        wide.size = 250; // 503 rows of 30500 columns: about 122 MiB each
        for (int i = 0; i < 3; ++i) {
            Member m = layer("grey");
            m.bounds = {0, 0, 30000, 1};
            m.hasPixelData = m.hasEffects = true;
            // Only the DropShadow bit is set, so no other effect of the member is enabled.
            m.enabledEffects = 1u << unsigned(model::Effect::DropShadow);
            m.dropShadows = {wide};
            doc.members.push_back(m);
        }
        auto pixels = std::make_shared<FlatPixels>();
        pixels->colour = {{"grey", qRgb(128, 128, 128)}};
        RenderNotes notes;
        renderMerged({&doc, pixels, nullptr, {}}, nullptr, notes);
        // Of three identical shadowed members, exactly one must be recorded as drawn without its
        // shadow.
        QCOMPARE(notes.notDrawn.value("members drawn without their drop shadow"), 1);
    }

    // CMYK blends its inks as stored, black apart, and converts once: half of no ink over
    // full cyan is half cyan, which a conversion that is not linear tells from half of each
    // converted colour.
    void inksBlendedBeforeConversion() {
        // samples appends " black" to the name when asked for the black plane, so each layer's
        // black samples get their own colour from the table.
        struct Inks : FlatPixels {
            PixelSource samples(const Member& m, model::Samples which,
                                const QRect&) const override {
                Member as = m;
                as.name += which == model::Samples::Black ? " black" : "";
                return pixels(as);
            }
        };
        model::Document doc;
        doc.width = 2;
        doc.height = 1;
        doc.colourMode = model::ColourMode::Cmyk;
        doc.members = {layer("none", BlendMode::Normal, 128), layer("cyan")};
        auto pixels = std::make_shared<Inks>();
        pixels->colour = {{"none", qRgb(255, 255, 255)},
                          {"none black", qRgb(200, 200, 200)},
                          {"cyan", qRgb(0, 255, 255)},
                          {"cyan black", qRgb(100, 100, 100)}};
        Scene scene{&doc, pixels, nullptr, {}};
        // The conversion squares plane 0 (p*p/255) and copies plane 3 into green, so it is not
        // linear, and alpha is taken from what out already holds.
        scene.inksToSrgb = [](const std::array<const uchar*, 4>& p, qint64 n, quint32* out) {
            for (qint64 x = 0; x < n; ++x)
                out[x] = qRgba(p[0][x] * p[0][x] / 255, p[3][x], 0, qAlpha(out[x]));
        };
        RenderNotes notes;
        const auto rows = renderMerged(scene, nullptr, notes).open();
        const QRgb p = rows->next()[0];
        // 64 is 128*128/255: the two layers' plane-0 values meet halfway at about 128 before being
        // squared, whereas converting each layer first and then averaging would land far from 64.
        // Green 150 lies halfway between the black samples 200 and 100.
        QVERIFY2(near(p, qRgb(64, 150, 0)), qPrintable(QString::number(p, 16)));
        QVERIFY(notes.approximated.isEmpty());
    }

    // A gradient fill in a document: cut by its vector mask and laid out over the mask's
    // bounds when aligned, over the canvas otherwise; what is not drawn or approximated is
    // counted.
    void gradientFills_data() {
        QTest::addColumn<bool>("masked");
        QTest::addColumn<bool>("aligned");
        QTest::addColumn<bool>("noise");
        QTest::addColumn<QVector<int>>("red"); // of the 4 pixels
        QTest::addColumn<QString>("note");
        const QString smooth = "gradients drawn without their smoothness";
        QTest::newRow("aligned") << true << true << false << QVector<int>{191, 64, 0, 0} << smooth;
        QTest::newRow("over the canvas")
            << true << false << false << QVector<int>{223, 159, 0, 0} << smooth;
        QTest::newRow("aligned without a mask: the canvas")
            << false << true << false << QVector<int>{223, 159, 96, 32} << smooth;
        QTest::newRow("noise") << true << true << true << QVector<int>{0, 0, 0, 0}
                               << "noise gradient fills not drawn";
    }
    void gradientFills() {
        QFETCH(bool, masked);
        QFETCH(bool, aligned);
        QFETCH(bool, noise);
        QFETCH(QVector<int>, red);
        QFETCH(QString, note);
        model::Document doc;
        doc.width = 4;
        doc.height = 1;
        Member fill = layer("fill");
        fill.kind = model::MemberKind::Fill;
        model::GradientFill& g = fill.gradientFill.emplace();
        g.angle = 0;
        g.colours = {{0, 50, qRgb(255, 0, 0)}, {4096, 50, qRgb(0, 0, 255)}};
        g.alignWithLayer = aligned;
        g.noise = noise;
        g.smoothness = 3000;
        fill.vectorMask.present = masked;
        doc.members = {fill};
        auto pixels = std::make_shared<FlatPixels>();
        pixels->paths = rectanglePath(0, 0, 1, 0.5);
        RenderNotes notes;
        const PixelSource out = renderMerged({&doc, pixels, nullptr, {}}, nullptr, notes);
        // The note may appear under notDrawn or approximated, but exactly once across the two.
        QCOMPARE(notes.notDrawn.value(note) + notes.approximated.value(note), 1);
        const auto rows = out.open();
        const quint32* row = rows->next();
        for (int x = 0; x < 4; ++x)
            QVERIFY2(qAbs(qRed(row[x]) - red[x]) <= 1, qPrintable(QString::number(qRed(row[x]))));
        rows->finish();
    }

    // A layer drawn by itself: opacity and fill scale it, and a clipped one shows only where
    // its base has pixels, as much as the base is opaque.
    void layerByItself() {
        model::Document doc;
        doc.width = 4;
        doc.height = 1;
        Member top = layer("blue"), base = layer("half");
        top.bounds = {0, 0, 4, 1};
        top.clipping = true;
        top.fillOpacity = 128;
        base.bounds = {1, 0, 3, 1};
        doc.members = {top, base};
        auto pixels = std::make_shared<FlatPixels>();
        pixels->colour = {{"blue", qRgb(0, 0, 255)}, {"half", qRgba(128, 0, 0, 128)}};
        RenderNotes notes;
        const Scene scene{&doc, pixels, nullptr, {}};
        // renderLayer takes the member together with its own pixels, and reads the base's pixels
        // through the scene.
        const PixelSource out =
            renderLayer(scene, doc.members[0], pixels->pixels(doc.members[0]), notes);
        QCOMPARE(out.bounds(), QRect(0, 0, 4, 1));
        const auto rows = out.open();
        const quint32* row = rows->next();
        const QVector<int> alpha{qAlpha(row[0]), qAlpha(row[1]), qAlpha(row[2]), qAlpha(row[3])};
        QCOMPARE(alpha, (QVector<int>{0, 64, 64, 0}));
        rows->finish();
    }
};

MF_TEST_MAIN(BlendTest)
#include "tst_blend.moc"
