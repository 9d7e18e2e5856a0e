// Damaged and hostile documents: every outcome is a clean result or an AppError naming the
// file, never a crash, a hang or an allocation the file cannot justify.

#include "Automation.h"
#include "BitmapFile.h"
#include "Descriptor.h"
#include "Fills.h"
#include "PsdEngine.h"
#include "PsdFile.h"
#include "PsdWriter.h"
#include "TestEnv.h"

#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <QtEndian>
#include <bit>
#include <unistd.h>

using mf::ObjectRef;
using mf::Value;

namespace {

// Aborts the whole run through qFatal when the file cannot be opened or not every byte is written,
// so no test goes on against a partial file. It returns the path so the call can sit inside an
// Open or exercise call.
QString writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Copies every layer as the export does, counting those that left a picture.
void walk(const ObjectRef& container, bool document, int& pictures) {
    // A document's collection is indexed with Value::int32 and a group's with Value::int16, both
    // from 1 to Count.
    const int n = container->call("layers").toObject()->call("Count").toInt();
    for (int i = 1; i <= n; ++i) {
        ObjectRef m =
            container->call("layers", {document ? Value::int32(i) : Value::int16(i)}).toObject();
        // Groups recurse with document false, so the C++ stack depth follows the nesting depth of
        // the file.
        if (m->call("TypeName").toText() == "LayerSet") {
            walk(m, false, pictures);
        } else {
            // The name is read only to make the engine decode it; the value is dropped.
            m->call("name");
            m->call("Copy");
            // A layer counts as a picture when the clipboard holds a non-null image after Copy.
            pictures += !QGuiApplication::clipboard()->image().isNull();
        }
    }
}

// Opens and walks the document. Returns the failure's description, or empty on success.
QString exercise(const ObjectRef& app, const QString& path, bool& openFailed,
                 int* pictures = nullptr) {
    // Reset first so the caller can tell a refusal at Open from a failure while walking.
    openFailed = false;
    ObjectRef doc;
    try {
        // An AppError from Open returns here with openFailed set, and there is no document to
        // close.
        doc = app->call("Open", {path}).toObject();
    } catch (const mf::AppError& e) {
        openFailed = true;
        return e.description();
    }
    try {
        int copies = 0;
        // When the caller passes no counter, a local one takes the counts.
        walk(doc, true, pictures ? *pictures : copies);
    } catch (const mf::AppError& e) {
        // The document is closed on both the failing and the passing path before the description
        // is returned.
        doc->call("Close");
        return e.description();
    }
    doc->call("Close");
    return {};
}

// Appends big-endian integers and raw bytes to d, and returns itself from each call so the pieces
// of a file can be chained. For example, u16(0x1234) appends 0x12 and then 0x34.
struct Builder {
    QByteArray d;
    // Only the low 8 bits survive the char conversion, which is what lets u16 pass v >> 8 and v
    // unmasked.
    Builder& u8(int v) { return d.append(char(v)), *this; }
    Builder& u16(int v) { return u8(v >> 8).u8(v); }
    // Splits the value into its high and low 16 bits, each written high byte first.
    Builder& u32(quint32 v) { return u16(int(v >> 16)).u16(int(v & 0xffff)); }
    Builder& u64(quint64 v) { return u32(quint32(v >> 32)).u32(quint32(v)); }
    Builder& raw(const char* s, int n) { return d.append(s, n), *this; }
    // The PSD header: the signature, the version (1 for PSD, 2 for PSB as used here), six reserved
    // zero bytes, then the channel count, height, width, depth and colour mode.
    Builder& header(int version, int channels, quint32 h, quint32 w, int depth, int mode) {
        raw("8BPS", 4).u16(version).raw("\0\0\0\0\0\0", 6).u16(channels).u32(h).u32(w);
        return u16(depth).u16(mode);
    }
};

// An RGB document of `depth` bounding dividers, `layers` layers covering the canvas whose
// one stored channel is a raw pixel, then `depth` folder records when `closed`.
QByteArray layered(QSize canvas, int layers, int depth, bool closed, qint16 channel = 0) {
    // recs collects the layer records and data the channel image data that follows all of them in
    // the layer info.
    Builder recs, data;
    // Divider 0 makes a pixel layer. Any other value makes an empty-rectangled record whose 'lsct'
    // block carries that section type.
    const auto record = [&](int divider) {
        const bool pixels = divider == 0;
        // The rectangle is top, left, bottom, right. Pixel layers span the whole canvas, and
        // dividers have an empty rectangle and no channels.
        recs.u32(0).u32(0).u32(pixels ? quint32(canvas.height()) : 0);
        recs.u32(pixels ? quint32(canvas.width()) : 0).u16(pixels);
        if (pixels)
            recs.u16(quint16(channel)).u32(3);
        // Blend signature and mode, opacity 255, clipping 0, flags 8 and filler, then the
        // extra-data length. That length is 12 for the three empty length fields (mask, blending
        // ranges, padded name), and 28 when the 16-byte 'lsct' block follows.
        recs.raw("8BIMnorm", 8).u8(255).u8(0).u8(8).u8(0).u32(divider ? 28 : 12).u32(0).u32(0);
        recs.u32(0); // empty name, padded
        if (divider)
            recs.raw("8BIMlsct", 8).u32(4).u32(quint32(divider));
        // Raw compression, then the one pixel value 200.
        if (pixels)
            data.u16(0).u8(200);
    };
    // Records run in file order: each nesting level's bounding divider first, then the layers,
    // then, when closed, one folder record per level.
    for (int i = 0; i < depth; ++i)
        record(3);
    for (int i = 0; i < layers; ++i)
        record(0);
    for (int i = 0; closed && i < depth; ++i)
        record(1);
    // The record count must fit the signed 16-bit field. For example, 30767 layers + 1000 × 2
    // gives 32767, and 1 layer at 16000 deep gives 32001.
    const int count = layers + depth * (closed ? 2 : 1);
    // used counts the 2-byte record count, the records and the channel data, and info rounds it up
    // to a multiple of 4. For example, 37 becomes 40.
    const qsizetype used = 2 + recs.d.size() + data.d.size(), info = (used + 3) & ~3;
    Builder b;
    // Empty colour mode data and image resources follow the header.
    b.header(1, 3, quint32(canvas.height()), quint32(canvas.width()), 8, 3).u32(0).u32(0);
    // The layer and mask section holds the layer info length field, info bytes, and the 4-byte
    // global mask length.
    b.u32(quint32(info + 8))
        .u32(quint32(info))
        .u16(count)
        .raw(recs.d.constData(), int(recs.d.size()));
    // Zero padding fills the layer info up to its rounded length.
    b.raw(data.d.constData(), int(data.d.size())).d.append(QByteArray(info - used, '\0'));
    // A global mask length of 0, then raw compression for the composite.
    b.u32(0).u16(0);
    // The composite holds three raw planes of width × height zero bytes each.
    return b.d + QByteArray(3 * canvas.width() * canvas.height(), '\0');
}

// One pattern of a 'Patt' block, 'id' of `width` x 1 samples, each plane raw or PackBits
// literals; `count` is the list's channel count, `side` the planes' own width.
struct PatternEntry {
    // mode is the pattern's image mode; width and height go both into the pattern header and the
    // list rectangle.
    int mode = 3, width = 2, height = 1;
    quint32 count = 3;
    int side = 2, compression = 0;
    std::vector<QByteArray> planes; // empty: a plane that is not written
    // Builds the length-prefixed pattern, 4-byte aligned, as readPatterns takes it.
    QByteArray block() const {
        Builder list;
        // The list header: rectangle top, left, bottom = height, right = width, then the claimed
        // channel count, which need not match planes.size().
        list.u32(0).u32(0).u32(quint32(height)).u32(quint32(width)).u32(count);
        for (const QByteArray& p : planes) {
            if (p.isEmpty()) {
                // A not-written flag of 0 and length 0, with no further bytes.
                list.u32(0).u32(0);
                continue;
            }
            Builder e;
            // A written entry holds depth 8, a rectangle of height × side, depth 8 again and the
            // compression byte before its samples.
            e.u32(8).u32(0).u32(0).u32(quint32(height)).u32(quint32(side)).u16(8).u8(compression);
            // For PackBits, one row byte count then one literal header. A 2-byte plane gives count
            // 3 and header 1, meaning two literals follow.
            if (compression == 1)
                e.u16(int(p.size()) + 1).u8(int(p.size()) - 1);
            e.raw(p.constData(), int(p.size()));
            // A written flag of 1 and the entry's length precede the entry.
            list.u32(1).u32(quint32(e.d.size())).raw(e.d.constData(), int(e.d.size()));
        }
        Builder b;
        // Version 1, the mode, height and width, a one-unit name whose code unit is zero, then the
        // Pascal-string id "id" that the tests look up.
        b.u32(1).u32(quint32(mode)).u16(height).u16(width).u32(1).u16(0).u8(2).raw("id", 2);
        // Indexed patterns carry a 768-byte colour table. Only entries 0 = (0,0,0) and 1 = (1,2,3)
        // are set, and 6 + 762 bytes make up the 256 × 3.
        if (mode == 2)
            b.u8(0).u8(0).u8(0).u8(1).u8(2).u8(3).d.append(QByteArray(762, '\0'));
        // The list's version 3 and its byte length go before the list itself.
        b.u32(3).u32(quint32(list.d.size())).raw(list.d.constData(), int(list.d.size()));
        Builder all;
        all.u32(quint32(b.d.size())).raw(b.d.constData(), int(b.d.size()));
        // Pads to a multiple of 4: -size & 3 adds 3 zero bytes to a 61-byte pattern and none to a
        // 64-byte one.
        all.d.append(QByteArray(int(-all.d.size() & 3), '\0'));
        return all.d;
    }
};

} // namespace

class PsdRobustTest : public QObject {
    Q_OBJECT
    ObjectRef app;

private slots:
    void initTestCase() {
        // The engine is registered before the host object is created; every test then calls
        // through app.
        mf::psd::registerEngine();
        app = mf::AutomationRegistry::create(mf::kHostProgId);
    }

    void mutations_data() {
        QTest::addColumn<QString>("source");
        // The fixtures cover PSD and PSB, 32-bit depth, RLE bitmap data and indexed colour.
        for (const char* c : {"layer-mask/src.psd", "groups/src.psd", "psb/src.psb",
                              "32bits/src.psd", "bitmap-rle/src.psd", "indexed/src.psd"})
            QTest::newRow(c) << mf::test::testdata(QString("psd/") + c);
    }

    // Cuts and flipped bytes, mostly in the structure where they do the most damage.
    void mutations() {
        QFETCH(QString, source);
        QFile f(source);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray original = f.readAll();
        // The end of the layer section, taken from the intact file: any cut before it leaves the
        // structure incomplete and must be refused at Open.
        const quint64 structureEnd = mf::psd::PsdFile::open(source)->layerSectionEnd();
        // The last four characters keep the fixture's extension, so the damaged copy is opened as
        // the same format.
        const QString target = mf::test::freshDir() + "/damaged" + source.right(4);
        // A fixed seed makes every cut and flip repeat from run to run, so a failing case can be
        // reproduced.
        QRandomGenerator rng(42);
        QElapsedTimer timer;
        timer.start();
        bool openFailed = false;

        for (int i = 0; i < 20; ++i) {
            // Half the cuts inside the structure, the rest anywhere.
            const qint64 limit = i % 2 ? original.size() : qint64(structureEnd);
            // The first cut is 0, an empty file. The others are drawn from [0, limit).
            const qint64 cut = i == 0 ? 0 : qint64(rng.bounded(quint64(limit)));
            writeFile(target, original.left(cut));
            const QString error = exercise(app, target, openFailed);
            // Cuts beyond the structure may open and fail later or not at all; for them only the
            // absence of a crash or hang is checked.
            if (quint64(cut) < structureEnd) {
                QVERIFY2(openFailed, qPrintable(QString("cut at %1 opened").arg(cut)));
                QVERIFY2(error.contains("damaged"), qPrintable(error));
            }
        }
        for (int i = 0; i < 20; ++i) {
            QByteArray bytes = original;
            // Two rows in three flip bits within the structure only, and every third anywhere in
            // the file.
            const qint64 span = i % 3 ? qint64(structureEnd) : original.size();
            // One to four single-bit flips per variant.
            for (int k = 0; k < 1 + i % 4; ++k)
                bytes[qsizetype(rng.bounded(quint64(span)))] ^= char(1 << rng.bounded(8));
            writeFile(target, bytes);
            const QString error = exercise(app, target, openFailed);
            // A flip may leave a readable document, so only an error that does come is checked for
            // naming the damage.
            if (!error.isEmpty())
                QVERIFY2(error.contains("damaged"), qPrintable(error));
        }
        // One time limit over all 40 variants catches a hang or a runaway loop in any of them.
        QVERIFY2(timer.elapsed() < 30000, "mutated documents took too long");
    }

    // Sizes beyond the format or beyond memory are refused before anything is allocated.
    void sizeLimits() {
        const QString dir = mf::test::freshDir();
        bool openFailed = false;
        Builder wide;
        // Width 30001, one past the 30000 the message must name. Empty colour data, resources and
        // layer section and raw compression follow.
        wide.header(1, 3, 100, 30001, 8, 3).u32(0).u32(0).u32(0).u16(0);
        QString error = exercise(app, writeFile(dir + "/wide.psd", wide.d), openFailed);
        QVERIFY(openFailed);
        QVERIFY2(error.contains("30000") && error.contains("wide.psd"), qPrintable(error));

        // A PSB canvas of the largest size with one layer covering it: 360 GB of pixels.
        Builder huge;
        // A PSB of 300000 × 300000 with its colour data and resource lengths empty.
        huge.header(2, 3, 300000, 300000, 8, 3).u32(0).u32(0);
        Builder rec;
        // One channel with id 0 and a 64-bit data length of 3: 2 bytes of compression and 1 of
        // pixels.
        rec.u32(0).u32(0).u32(300000).u32(300000).u16(1).u16(0).u64(3);
        rec.raw("8BIMnorm", 8).u8(255).u8(0).u8(8).u8(0).u32(12).u32(0).u32(0).u32(0);
        // The count field, the record and those 3 channel bytes.
        const quint64 info = 2 + quint64(rec.d.size()) + 3;
        huge.u64(info + 8).u64(info).u16(1).raw(rec.d.constData(), int(rec.d.size()));
        // Raw compression and the single pixel byte of the layer's channel.
        huge.u16(0).u8(0);
        writeFile(dir + "/huge.psb", huge.d);
        // Open must accept the file; pixels are decoded only at Copy, where the refusal is
        // expected.
        ObjectRef doc = app->call("Open", {dir + "/huge.psb"}).toObject();
        try {
            doc->call("layers", {Value::int32(1)}).toObject()->call("Copy");
            QFAIL("a 300000 x 300000 layer was decoded");
        } catch (const mf::AppError& e) {
            // The refusal must carry the OutOfMemory number, not just any error.
            QCOMPARE(e.number(), mf::err::OutOfMemory);
            QVERIFY2(e.description().contains("huge.psb"), qPrintable(e.description()));
        }
        doc->call("Close");

        // A layer count far beyond what the layer info can hold.
        Builder many;
        // A section length of 10 and a layer info length of 6 leave room only for the count field
        // and 4 bytes, while the count claims 30000 records.
        many.header(1, 3, 10, 10, 8, 3).u32(0).u32(0).u32(10).u32(6).u16(30000).u32(0);
        error = exercise(app, writeFile(dir + "/many.psd", many.d), openFailed);
        QVERIFY(openFailed);
        QVERIFY2(error.contains("30000 layer records"), qPrintable(error));
    }

    // PackBits 0x80 is a no-op; a row that does not expand to its size is an error.
    void packBits() {
        const QString dir = mf::test::freshDir();
        auto doc = [&](const QByteArray& row) {
            Builder b;
            // One grey channel, 1 row of 4 columns, 8 bits, grayscale mode; colour data and
            // resources empty.
            b.header(1, 1, 1, 4, 8, 1).u32(0).u32(0);
            Builder rec;
            // The channel length is 2 bytes of compression, 2 of the row's byte count, and the
            // row.
            rec.u32(0).u32(0).u32(1).u32(4).u16(1).u16(0).u32(quint32(2 + 2 + row.size()));
            rec.raw("8BIMnorm", 8).u8(255).u8(0).u8(8).u8(0).u32(12).u32(0).u32(0).u32(0);
            // The count field, the record, then the RLE compression word, the row count and the
            // row itself.
            const int info = 2 + int(rec.d.size()) + 4 + int(row.size());
            b.u32(quint32(info + 4))
                .u32(quint32(info))
                .u16(1)
                .raw(rec.d.constData(), int(rec.d.size()));
            // RLE compression, the row's packed length, then the packed bytes.
            b.u16(1).u16(int(row.size())).raw(row.constData(), int(row.size()));
            b.u16(0).raw("\0\0\0\0", 4);
            return writeFile(dir + "/rle.psd", b.d);
        };
        ObjectRef d =
            app->call("Open", {doc(QByteArray("\x80\x01\x0a\x14\x80\xff\x1e", 7))}).toObject();
        d->call("layers", {Value::int32(1)}).toObject()->call("Copy");
        const QImage img = QGuiApplication::clipboard()->image();
        QCOMPARE(img.size(), QSize(4, 1));
        // A grayscale layer copies with red equal to the grey value.
        QCOMPARE(qRed(img.pixel(0, 0)), 10);
        QCOMPARE(qRed(img.pixel(1, 0)), 20);
        QCOMPARE(qRed(img.pixel(3, 0)), 30);
        d->call("Close");
        bool openFailed = false;
        // 0x02 copies the three literals 1, 2, 3, one sample short of the four columns. Open still
        // succeeds, since the row is decoded only when the layer is copied.
        const QString error = exercise(app, doc(QByteArray("\x02\x01\x02\x03", 4)), openFailed);
        QVERIFY(!openFailed);
        QVERIFY2(error.contains("does not expand"), qPrintable(error));
    }

    // Only regular files are opened: a named pipe would block the run until a writer came.
    void notAFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("what");
        QTest::newRow("named pipe") << "fifo"
                                    << "a named pipe";
        QTest::newRow("socket") << "socket"
                                << "a socket";
        QTest::newRow("device") << "device"
                                << "a character device";
    }
    void notAFile() {
        QFETCH(QString, kind);
        QFETCH(QString, what);
        const QString path = mf::test::freshDir() + "/x.psd";
        // Creates the fifo, socket or device at the path that ends in .psd.
        QVERIFY(mf::test::makeSpecialFile(kind, path));
        QElapsedTimer timer;
        timer.start();
        bool openFailed = false;
        alarm(10); // a blocking open fails the test instead of hanging it
        const QString error = exercise(app, path, openFailed);
        // Cancels the pending alarm once exercise returns, so no later test receives SIGALRM.
        alarm(0);
        QVERIFY(openFailed);
        // The exact message, with the full path and the kind of file.
        QCOMPARE(error, QString("Cannot open \"%1\": it is %2.").arg(path, what));
        // The refusal must come at once, without waiting on the special file.
        QVERIFY(timer.elapsed() < 1000);
    }

    // Another program cuts the open document short or rewrites it: the copy that reads it
    // fails and says so, instead of ending the process or decoding whatever is there now.
    void changedWhileOpen_data() {
        QTest::addColumn<double>("keep"); // the part of the bytes left in place
        QTest::addColumn<bool>("invert");
        QTest::addColumn<int>("grow");
        // Each row keeps a fraction of the bytes, optionally inverts them, and appends grow bytes
        // of 'x'.
        QTest::newRow("cut to nothing") << 0.0 << false << 0;
        QTest::newRow("cut in the layers") << 0.5 << false << 0;
        QTest::newRow("rewritten, same size") << 1.0 << true << 0;
        QTest::newRow("grown") << 1.0 << false << 4096;
    }
    void changedWhileOpen() {
        QFETCH(double, keep);
        QFETCH(bool, invert);
        QFETCH(int, grow);
        const QString source = mf::test::testdata("psd/layer-mask/src.psd");
        QFile original(source);
        QVERIFY(original.open(QIODevice::ReadOnly));
        QByteArray bytes = original.readAll();
        // The test rewrites a fresh copy, leaving the fixture intact for the final open.
        QFile f(writeFile(mf::test::freshDir() + "/changing.psd", bytes));
        QVERIFY(f.open(QIODevice::ReadWrite));
        // An older time, so that the rewrite shows in it even within one clock tick.
        QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                              QFileDevice::FileModificationTime));
        // The document is opened before the change, so the change happens under an open document.
        ObjectRef doc = app->call("Open", {f.fileName()}).toObject();

        if (invert)
            for (char& c : bytes)
                c = char(~c);
        // For example, keep 0.5 of a 10000-byte file leaves 5000 bytes, and "grown" keeps all of
        // them plus 4096.
        bytes = bytes.left(qsizetype(double(bytes.size()) * keep)) + QByteArray(grow, 'x');
        // f has not been read, so the write starts at offset 0. The resize then drops any old
        // bytes past the new end.
        QVERIFY(f.write(bytes) == bytes.size() && f.resize(bytes.size()));
        try {
            int copies = 0;
            // Walking copies every layer, which reads the changed bytes.
            walk(doc, true, copies);
            QFAIL("the changed document was read");
        } catch (const mf::AppError& e) {
            QVERIFY2(e.description().contains("\"changing.psd\"") &&
                         e.description().contains("changed or was cut short"),
                     qPrintable(e.description()));
        }
        doc->call("Close");
        bool openFailed = false;
        // After the failure the same app still opens and walks the intact fixture without error.
        QCOMPARE(exercise(app, source, openFailed), QString()); // the run goes on
    }

    // The same for the rows the command line writes from, whatever decoding meets first in
    // the changed bytes: changed between two layers, or within one.
    void changedWhileRowsAreRead_data() {
        QTest::addColumn<bool>("cut");
        QTest::addColumn<int>("rowsBefore"); // of the second layer, read before the change
        QTest::newRow("rewritten between layers") << false << 0;
        QTest::newRow("rewritten within a layer") << false << 40;
        QTest::newRow("cut between layers") << true << 0;
        QTest::newRow("cut within a layer") << true << 40;
    }
    void changedWhileRowsAreRead() {
        QFETCH(bool, cut);
        QFETCH(int, rowsBefore);
        // Two 300 × 200 layers of opaque noise, each seeded by its index, so the bytes differ from
        // layer to layer.
        std::vector<mf::psd::WriteNode> layers(2);
        for (size_t i = 0; i < layers.size(); ++i) {
            layers[i].name = QString("L%1").arg(i);
            layers[i].image = QImage(300, 200, QImage::Format_ARGB32);
            QRandomGenerator noise{quint32(i)};
            for (int y = 0; y < 200; ++y)
                for (int x = 0; x < 300; ++x)
                    layers[i].image.setPixel(x, y, noise.generate() | 0xff000000u);
        }
        const QString path = mf::test::freshDir() + "/changing.psd";
        mf::psd::writeDocument(path, {300, 200}, layers);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // An hour back, as in changedWhileOpen.
        QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                              QFileDevice::FileModificationTime));
        // readAll leaves the position at the end; the rewrite below seeks back to 0.
        QByteArray bytes = f.readAll();
        const ObjectRef doc = app->call("Open", {path}).toObject();
        // Looks up a layer by position and casts it to PixelProvider. The reference cast throws
        // std::bad_cast for a layer that is not one.
        const auto rowsOf = [&](int position) {
            const ObjectRef m = doc->call("layers", {Value::int32(position)}).toObject();
            return dynamic_cast<mf::PixelProvider&>(*m).pixels();
        };
        const mf::PixelSource first = rowsOf(2), second = rowsOf(1);
        // The layer at position 2 is read to its last row and finished before any change, so the
        // expected failure can only come from the second reader.
        const std::unique_ptr<mf::RowReader> done = first.open();
        for (int y = 0; y < first.height; ++y)
            done->next();
        done->finish();
        const std::unique_ptr<mf::RowReader> rows = second.open();
        // 0 rows puts the change between the two layers, and 40 puts it inside the second.
        for (int y = 0; y < rowsBefore; ++y)
            rows->next();
        if (cut) {
            // Halves the file under the open reader.
            QVERIFY(f.resize(bytes.size() / 2));
        } else {
            // Inverts every byte and writes the same size back, so the length alone does not
            // reveal the change.
            for (char& c : bytes)
                c = char(~c);
            QVERIFY(f.seek(0) && f.write(bytes) == bytes.size() && f.flush());
        }
        try {
            // The remaining rows and finish must throw rather than return the rewritten data.
            for (int y = rowsBefore; y < second.height; ++y)
                rows->next();
            rows->finish();
            QFAIL("the changed document was read");
        } catch (const mf::AppError& e) {
            QVERIFY2(e.description().contains("changed or was cut short"),
                     qPrintable(e.description()));
        }
        doc->call("Close");
    }

    // Our own bitmaps (the PSD export's temporary one) open through our own reader: whole,
    // as the exact picture named after the file; cut short, never.
    void ownBitmaps_data() {
        QTest::addColumn<int>("cut");
        QTest::newRow("whole") << 0;
        QTest::newRow("cut short") << 100;
    }
    void ownBitmaps() {
        QFETCH(int, cut);
        // Every channel, alpha included, varies across the picture, so the exact comparison below
        // checks each one.
        QImage picture(300, 200, QImage::Format_ARGB32);
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                picture.setPixel(x, y, qRgba(x, y, x ^ y, (x + y) & 0xff));
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        // The bitmap is written to memory first so that its tail can be cut off before it reaches
        // the file.
        QVERIFY(mf::writeBitmap(picture, buffer));
        const QString path =
            writeFile(mf::test::freshDir() + "/Sky.bmp", buffer.data().chopped(cut));
        bool openFailed = false;
        int pictures = 0;
        const QString error = exercise(app, path, openFailed, &pictures);
        if (cut) {
            // Only the file's name appears in this message, not its directory.
            QCOMPARE(error, QString("Cannot open \"Sky.bmp\": the bitmap is incomplete (it was cut "
                                    "short)."));
            return;
        }
        QCOMPARE(error, QString());
        const ObjectRef doc = app->call("Open", {path}).toObject();
        const ObjectRef layer = doc->call("layers", {mf::Value::int32(1)}).toObject();
        // The single layer takes the file's base name.
        QCOMPARE(layer->call("name").toText(), QString("Sky"));
        layer->call("Copy");
        // Must equal the written picture exactly, alpha included.
        QCOMPARE(QGuiApplication::clipboard()->image(), picture);
        doc->call("Close");
    }

    void hostileStructures_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error"); // empty: it opens and every layer is copied
        QTest::addColumn<int>("pictures");
        const QSize px(1, 1);
        // 32767 is the largest positive value of the signed 16-bit record count.
        QTest::newRow("32767 layers") << layered(px, 32767, 0, false) << "" << 32767;
        // 30767 layers and 2 × 1000 folder records add up to the same 32767 records.
        QTest::newRow("30767 layers 1000 deep") << layered(px, 30767, 1000, true) << "" << 30767;
        // Bounding dividers with no folder records, 1001 records in all; they must still open.
        QTest::newRow("1000 unclosed") << layered(px, 1, 1000, false) << "" << 1;
        // One level past the limit of 1000 the message states.
        QTest::newRow("1001 deep")
            << layered(px, 1, 1001, true) << "nested 1001 deep; at most 1000 levels" << 0;
        QTest::newRow("16000 deep") << layered(px, 1, 16000, true) << "nested 16000 deep" << 0;
        QTest::newRow("20000 unclosed") << layered(px, 1, 20000, false) << "nested 20000 deep" << 0;
        // A few bytes of a channel that is never decoded make no canvas-sized picture.
        QTest::newRow("ignored channels") << layered({256, 256}, 32767, 0, false, 3) << "" << 0;
    }

    // The largest and deepest structures accepted open and walk at once; deeper nesting is
    // refused when the document is opened.
    void hostileStructures() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        const QString path = writeFile(mf::test::freshDir() + "/hostile.psd", bytes);
        bool openFailed = false;
        int pictures = 0;
        QElapsedTimer timer;
        timer.start();
        const QString result = exercise(app, path, openFailed, &pictures);
        qInfo("opened and walked in %lld ms", timer.elapsed());
        QVERIFY(timer.elapsed() < 10000); // a fraction of a second when built with optimisation
        // A row with an expected error must fail at Open, and a row without one must open.
        QCOMPARE(openFailed, !error.isEmpty());
        QVERIFY2(error.isEmpty() ? result.isEmpty() : result.contains(error), qPrintable(result));
        QTEST(pictures, "pictures");
    }

    // Patterns are decoded in their own bounds: what cannot be one is left out, never read
    // beyond its block nor allocated beyond its bytes.
    void patterns_data() {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<QRgb>("pixel"); // the second; 0: no pattern found
        PatternEntry rgb;
        // Three planes of two samples each; the second sample is (20, 40, 60).
        rgb.planes = {"\x0a\x14", "\x1e\x28", "\x32\x3c"};
        QTest::newRow("rgb, raw") << rgb.block() << qRgb(20, 40, 60);
        PatternEntry alpha = rgb;
        // An unwritten fourth entry, then a fifth whose second sample gives alpha 128. The claimed
        // count stays 3.
        alpha.planes.push_back({});
        alpha.planes.push_back("\xff\x80");
        QTest::newRow("rgb with transparency") << alpha.block() << qRgba(20, 40, 60, 128);
        PatternEntry grey;
        // One grey plane stored as PackBits; its second sample, 9, is expected in all three colour
        // channels.
        grey.mode = 1, grey.count = 1, grey.compression = 1;
        grey.planes = {"\x07\x09"};
        QTest::newRow("grayscale, PackBits") << grey.block() << qRgb(9, 9, 9);
        PatternEntry indexed = grey;
        indexed.mode = 2, indexed.compression = 0;
        // Indexes 0 and 1; the second maps through table entry 1 to (1, 2, 3).
        indexed.planes = {QByteArray("\x00\x01", 2)};
        QTest::newRow("indexed") << indexed.block() << qRgb(1, 2, 3);
        PatternEntry cmyk = rgb;
        cmyk.mode = 4;
        // Mode 4 with the same planes yields no pattern.
        QTest::newRow("cmyk") << cmyk.block() << QRgb(0);
        PatternEntry odd = rgb;
        odd.side = 3;
        // Planes 3 wide under a pattern 2 wide are refused.
        QTest::newRow("planes of another size") << odd.block() << QRgb(0);
        PatternEntry missing = rgb;
        missing.planes.pop_back();
        // Only two of the three colour planes are given.
        QTest::newRow("a colour plane missing") << missing.block() << QRgb(0);
        PatternEntry huge = rgb;
        // A declared 60000 × 60000 pattern whose planes still hold 2 bytes.
        huge.width = huge.height = huge.side = 60000;
        QTest::newRow("60000 x 60000 in a few bytes") << huge.block() << QRgb(0);
        PatternEntry counted = rgb;
        // The claimed channel count is far beyond what the list's bytes can hold.
        counted.count = 0x7fffffff;
        QTest::newRow("a channel count beyond the bytes") << counted.block() << QRgb(0);
        PatternEntry packed = rgb;
        // Compression 2 is not one the reader decodes.
        packed.compression = 2;
        QTest::newRow("unknown compression") << packed.block() << QRgb(0);
        QTest::newRow("cut short") << rgb.block().chopped(6) << QRgb(0);
        QByteArray beyond = rgb.block();
        // Setting the length prefix's top byte to 0x7f declares over 2 billion bytes in a block of
        // a few dozen.
        beyond[0] = '\x7f';
        QTest::newRow("a length beyond the block") << beyond << QRgb(0);
    }
    void patterns() {
        QFETCH(QByteArray, block);
        QFETCH(QRgb, pixel);
        mf::psd::PatternsFound found;
        // Only the ids in the given set are looked for. Found patterns land in found.byId under
        // their id.
        mf::psd::readPatterns(block, {QStringLiteral("id")}, found);
        // Exactly one entry is expected when a pixel is given, and none when it is 0.
        QCOMPARE(found.byId.count(QStringLiteral("id")), size_t(pixel != 0));
        if (pixel)
            QCOMPARE(found.byId.at(QStringLiteral("id"))->pixels.at(1), pixel);
    }

    // A pattern fill layer read back with its settings and, from the global blocks, its
    // pattern; one naming a pattern the document lacks has none.
    void patternFill() {
        // "id" matches the pattern in the global 'Patt' block; "other" names one the document
        // lacks.
        for (const char* id : {"id", "other"}) {
            Builder d;
            // Version 16, an empty name, class "null" given by a zero-length class id followed by
            // its key, and 3 items.
            d.u32(16).u32(0).u32(0).raw("null", 4).u32(3);
            // Item "Ptrn" is an object of class "Ptrn" holding one item.
            d.u32(0).raw("Ptrn", 4).raw("Objc", 4).u32(0).u32(0).raw("Ptrn", 4).u32(1);
            // "Idnt" is TEXT: a character count, then one UTF-16 code unit per character.
            d.u32(0).raw("Idnt", 4).raw("TEXT", 4).u32(quint32(qstrlen(id)));
            for (const char* c = id; *c; ++c)
                d.u16(*c);
            // "Scl " is a unit float in "#Prc", with 50.0 stored as the big-endian bits of the
            // double.
            d.u32(0).raw("Scl ", 4).raw("UntF#Prc", 8).u64(std::bit_cast<quint64>(50.0));
            // The key length 5 introduces the five-character key "phase". Its Pnt object holds
            // "Hrzn" = 3.0.
            d.u32(5).raw("phase", 5).raw("Objc", 4).u32(0).u32(0).raw("Pnt ", 4).u32(1);
            d.u32(0).raw("Hrzn", 4).raw("doub", 4).u64(std::bit_cast<quint64>(3.0));
            // Pads the descriptor to an even length.
            d.d.append(QByteArray(int(-d.d.size() & 1), '\0'));
            Builder rec;
            // Empty rectangle; one channel with id 0 and 2 data bytes, only its compression.
            rec.u32(0).u32(0).u32(0).u32(0).u16(1).u16(0).u32(2);
            rec.raw("8BIMnorm", 8).u8(255).u8(0).u8(0).u8(0);
            // 12 for the three empty length fields, plus 12 for the 'PtFl' block's signature, key
            // and length, plus the descriptor.
            rec.u32(quint32(12 + 12 + d.d.size())).u32(0).u32(0).u32(0);
            rec.raw("8BIMPtFl", 8).u32(quint32(d.d.size())).raw(d.d.constData(), int(d.d.size()));
            // The count field, the record and the channel's 2 compression bytes, rounded to 4.
            const qsizetype used = 2 + rec.d.size() + 2, info = (used + 3) & ~3;
            PatternEntry rgb;
            rgb.planes = {"\x0a\x14", "\x1e\x28", "\x32\x3c"};
            const QByteArray patt = rgb.block();
            Builder b;
            b.header(1, 3, 1, 2, 8, 3).u32(0).u32(0);
            // The section holds the layer info length field, info bytes, the global mask length,
            // the 12-byte 'Patt' header and the pattern.
            b.u32(quint32(4 + info + 4 + 12 + patt.size())).u32(quint32(info)).u16(1);
            // The 2-byte compression of the layer's single channel.
            b.raw(rec.d.constData(), int(rec.d.size())).u16(0);
            b.d.append(QByteArray(info - used, '\0'));
            b.u32(0)
                .raw("8BIMPatt", 8)
                .u32(quint32(patt.size()))
                .raw(patt.constData(), int(patt.size()));
            // Raw composite compression, then 6 bytes: 2 × 1 pixels in 3 channels.
            b.u16(0).d.append(QByteArray(6, '\0'));
            const QString path = writeFile(mf::test::freshDir() + "/pattern.psd", b.d);
            const auto file = mf::psd::PsdFile::open(path);
            // The file holds one member, the fill layer.
            const mf::model::Member& m = file->tree().at(0);
            QCOMPARE(m.kind, mf::model::MemberKind::Fill);
            QVERIFY(m.patternFill);
            QCOMPARE(m.patternFill->id, QString::fromLatin1(id));
            QCOMPARE(m.patternFill->scale, 50.0);
            QCOMPARE(m.patternFill->phaseX, 3.0);
            // The pattern is attached only when its id is found among the global patterns.
            QCOMPARE(bool(m.patternFill->pattern), qstrcmp(id, "id") == 0);
            if (m.patternFill->pattern)
                QCOMPARE(m.patternFill->pattern->pixels,
                         (std::vector<QRgb>{qRgb(10, 30, 50), qRgb(20, 40, 60)}));
        }
    }

    void descriptors_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<double>("angle"); // the item 'Angl' of the top object
        // The top object without a version field: an empty name, class "null" and the item count.
        const auto top = [](quint32 count) {
            return Builder().u32(0).u32(0).raw("null", 4).u32(count);
        };
        Builder ok = top(3);
        ok.u32(0).raw("Angl", 4).raw("UntF#Ang", 8).u64(std::bit_cast<quint64>(30.0));
        // The enum gives its type "GrdT" and its value "Rdl ", each as a zero length followed by a
        // key.
        ok.u32(0).raw("Type", 4).raw("enum", 4).u32(0).raw("GrdT", 4).u32(0).raw("Rdl ", 4);
        // A one-element list holding an object of class "Clrt" whose single "Lctn" item is a long
        // of 4096.
        ok.u32(0).raw("Clrs", 4).raw("VlLs", 4).u32(1).raw("Objc", 4).u32(0).u32(0);
        ok.raw("Clrt", 4).u32(1).u32(0).raw("Lctn", 4).raw("long", 4).u32(4096);
        QTest::newRow("object, list, enum, unit") << ok.d << true << 30.0;
        // Drops the last 2 bytes of the final long.
        QTest::newRow("truncated") << ok.d.left(ok.d.size() - 2) << false << 0.0;
        Builder huge = top(0x7fffffff);
        // The count claims 0x7fffffff items, but only a key follows.
        QTest::newRow("a count beyond the bytes") << huge.raw("Angl", 4).d << false << 0.0;
        Builder deep = top(1);
        for (int i = 0; i < 40; ++i)
            deep.u32(0).raw("Nest", 4).raw("Objc", 4).u32(0).u32(0).raw("null", 4).u32(1);
        QTest::newRow("nested 40 deep") << deep.d << false << 0.0;
        Builder unknown = top(1);
        QTest::newRow("unknown type")
            << unknown.u32(0).raw("Odd ", 4).raw("ObAr", 4).d << false << 0.0;
    }

    void descriptors() {
        QFETCH(QByteArray, bytes);
        const auto d = mf::psd::parseDescriptor(bytes);
        QTEST(d.has_value(), "readable");
        if (!d)
            return;
        // The number of "Angl" together with its unit, the enum's value and a number inside the
        // list's object.
        QTEST(d->numberAt("Angl"), "angle");
        QCOMPARE(d->unitAt("Angl"), QByteArray("#Ang"));
        QCOMPARE(d->enumAt("Type"), QByteArray("Rdl "));
        QCOMPARE(d->get("Clrs")->list.at(0).numberAt("Lctn"), 4096.0);
    }

    void channelCounts_data() {
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("compression");
        QTest::newRow("57, raw") << 57 << 0;
        QTest::newRow("57, RLE") << 57 << 1;
        QTest::newRow("65535, raw") << 65535 << 0;
    }

    // Any channel count is taken; the composite reads only the planes it shows.
    void channelCounts() {
        QFETCH(int, channels);
        QFETCH(int, compression);
        Builder b;
        // The header takes any channel count for a 1 × 2 RGB image; colour data, resources and
        // layers are empty.
        b.header(1, channels, 1, 2, 8, 3).u32(0).u32(0).u32(0).u16(compression);
        for (int c = 0; compression && c < channels; ++c)
            b.u16(3); // one literal run of two bytes per row
        for (int c = 0; c < channels; ++c)
            (compression ? b.u8(1) : b).u8(10 + c).u8(200 - c);
        const QString path = writeFile(mf::test::freshDir() + "/channels.psd", b.d);
        ObjectRef doc = app->call("Open", {path}).toObject();
        doc->call("layers", {Value::int32(1)}).toObject()->call("Copy");
        doc->call("Close");
        const QImage img = QGuiApplication::clipboard()->image();
        // Only the first three planes reach the picture, whatever the count.
        QCOMPARE(img.pixel(0, 0), qRgb(10, 11, 12));
        QCOMPARE(img.pixel(1, 0), qRgb(200, 199, 198));
    }

    void maskDefault_data() {
        QTest::addColumn<QRect>("mask");
        QTest::addColumn<int>("fill");
        for (int fill : {0, 255}) {
            // On the 8 × 8 canvas the layer covers (2,2) to (5,5). (20,20) misses it entirely, and
            // (4,0,4,4) covers only its right half.
            QTest::addRow("outside the layer, %d", fill) << QRect(20, 20, 4, 4) << fill;
            QTest::addRow("partly outside, %d", fill) << QRect(4, 0, 4, 4) << fill;
            QTest::addRow("empty, %d", fill) << QRect() << fill;
        }
    }

    // A user mask holds its default colour everywhere outside its rectangle, also where
    // none of it meets the layer.
    void maskDefault() {
        QFETCH(QRect, mask);
        QFETCH(int, fill);
        // Each mask value is 40 + 50x + y, at most 193 in a 4 × 4 mask.
        QImage shades(mask.size(), QImage::Format_Grayscale8);
        for (int y = 0; y < shades.height(); ++y)
            for (int x = 0; x < shades.width(); ++x)
                shades.scanLine(y)[x] = uchar(40 + 50 * x + y);
        mf::psd::WriteNode layer;
        layer.image = QImage(4, 4, QImage::Format_ARGB32);
        layer.image.fill(Qt::red);
        layer.topLeft = {2, 2};
        // Mask rectangle, shades and the default value used outside the rectangle.
        layer.mask = mf::psd::WriteMask{mask, shades, quint8(fill)};
        const QString path = mf::test::freshDir() + "/masked.psd";
        mf::psd::writeDocument(path, {8, 8}, {layer});
        ObjectRef doc = app->call("Open", {path}).toObject();
        doc->call("layers", {Value::int32(1)}).toObject()->call("Copy");
        doc->call("Close");
        const QImage img = QGuiApplication::clipboard()->image();
        // Canvas coordinates of the layer; the copied image starts at the layer's top-left.
        for (int y = 2; y < 6; ++y)
            for (int x = 2; x < 6; ++x)
                QCOMPARE(qAlpha(img.pixel(x - 2, y - 2)),
                         mask.contains(x, y)
                             ? shades.pixelColor(x - mask.left(), y - mask.top()).red()
                             : fill);
    }

    void imageResources_data() {
        QTest::addColumn<QByteArray>("resources");
        QTest::addColumn<QByteArray>("profile");
        const QByteArray junk("not an ICC profile", 18);
        Builder other;
        // Resource 1005 with an empty name padded to 2 bytes and 16 bytes of data.
        other.raw("8BIM", 4).u16(1005).u16(0).u32(16).d.append(QByteArray(16, 'r'));
        // A signature other than "8BIM", with a 3-character name padded to 4 bytes and 3 bytes of
        // data padded to 4.
        other.raw("MeSa", 4).u16(1234).u8(3).raw("abc", 3).u32(3).raw("xyz\0", 4);
        Builder last = other;
        // Resource 1039 with a one-character name and 18 bytes, exactly the junk.
        last.raw("8BIM", 4).u16(1039).u8(1).u8('n').u32(18).d.append(junk);
        QTest::newRow("after other blocks") << last.d << junk;
        Builder past = other;
        // A declared size of 19, one byte past the section's end.
        past.raw("8BIM", 4).u16(1039).u16(0).u32(19).d.append(junk);
        QTest::newRow("longer than the section") << past.d << QByteArray();
        Builder name;
        // A name length of 200 with only two name bytes present.
        name.raw("8BIM", 4).u16(1039).u8(200).raw("nn", 2).u32(0).u32(0);
        QTest::newRow("name past the section") << name.d << QByteArray();
        // 9 bytes, "8BIM", id 0x040f = 1039 and 3 bytes, fewer than a block header.
        QTest::newRow("shorter than a block") << QByteArray("8BIM\4\x0f\0\0\0", 9) << QByteArray();
    }

    // The embedded profile is taken from the resources however other blocks look; damaged
    // resources still open, and a profile that is none leaves CMYK to the formula.
    void imageResources() {
        QFETCH(QByteArray, resources);
        QFETCH(QByteArray, profile);
        Builder b;
        // A 1 × 1 CMYK image with four channels; empty colour data, then the resources.
        b.header(1, 4, 1, 1, 8, 4).u32(0).u32(quint32(resources.size()));
        // An empty layer section and raw composite compression.
        b.raw(resources.constData(), int(resources.size())).u32(0).u16(0);
        b.u8(255).u8(255).u8(255).u8(128); // no ink, half black
        const auto f = mf::psd::PsdFile::open(writeFile(mf::test::freshDir() + "/res.psd", b.d));
        QCOMPARE(f->iccProfile(), profile);
        // With no profile, as in these rows, or with the junk one, the pixel is the grey 128
        // expected here.
        QCOMPARE(f->decode(f->tree().front()).pixel(0, 0), qRgb(128, 128, 128));
    }
};

MF_TEST_MAIN(PsdRobustTest)
#include "tst_robust.moc"
