/*
 * Checks each file writer against an outside encoder or decoder. JPEG output is compared byte for
 * byte with TurboJPEG, and its 4:2:0 subsampling, profile marker and flattening onto white are
 * checked. PNG and WebP are decoded with libspng and libwebp, and bitmaps are read back both by
 * the program's own reader and by Qt. Failure tests check the number and text each mf::AppError
 * carries and that no partial or temporary file remains, using FileSizeLimit to make writes fail
 * as on a full disk. Further tests cover ReplacingFile's commit by rename, TempBitmap's write and
 * load, the memory budget for decoded copies, and flattenOntoWhite against Qt's premultiplication.
 */
#include "AppError.h"
#include "Automation.h"
#include "BitmapFile.h"
#include "MemoryBudget.h"
#include "PsdEngine.h"
#include "ReplacingFile.h"
#include "SaveAsJPG.h"
#include "SavePng.h"
#include "SaveWebp.h"
#include "TempBitmap.h"
#include "TestEnv.h"

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QRandomGenerator>
#include <csignal>
#include <spng.h>
#include <sys/resource.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/mux.h>

class WritersTest : public QObject {
    Q_OBJECT

    static QImage sample(QSize size, int alpha) {
        // Deterministic gradient with one alpha for every pixel, so results can be compared
        // exactly between writers.
        QImage image(size, QImage::Format_ARGB32);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                image.setPixel(x, y, qRgba(x * 7 % 256, y * 5 % 256, (x + y) % 256, alpha));
        return image;
    }
    // Runs f and returns the AppError's number and description, or 0 and an empty text when
    // nothing was thrown; any other exception passes through.
    static std::pair<int, QString> failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const mf::AppError& e) {
            return {e.number(), e.description()};
        }
        return {0, {}};
    }
    static QByteArray bytesOf(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void writeBytes(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Writes the bytes whole, failing the test on a short write.
        QCOMPARE(f.write(bytes), bytes.size());
    }
    static QStringList entries(const QString& dir) {
        return QDir(dir).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }
    static QImage noise(QSize size) {
        QImage image(size, QImage::Format_ARGB32);
        // The fixed seed gives the same pixels each run; random data barely compresses, so PNG and
        // WebP output of 300 x 300 stays large.
        QRandomGenerator random(7);
        for (int y = 0; y < size.height(); ++y)
            random.fillRange(reinterpret_cast<quint32*>(image.scanLine(y)), size.width());
        return image;
    }
    // A layer's rows as the command line takes them from the engine.
    static mf::PixelSource layerRows(const QString& document, int position) {
        // Registers the real engine so AutomationRegistry can create the host that opens test
        // documents.
        mf::psd::registerEngine();
        const mf::ObjectRef host = mf::AutomationRegistry::create(mf::kHostProgId);
        const mf::ObjectRef doc =
            host->call("Open", {mf::test::testdata("psd/" + document)}).toObject();
        const mf::ObjectRef layer = doc->call("layers", {mf::Value::int32(position)}).toObject();
        // The layer object must provide pixels; a dynamic_cast to a reference that fails throws
        // std::bad_cast.
        return dynamic_cast<mf::PixelProvider&>(*layer).pixels();
    }
    // The pixels as straight RGBA, the profile's name and bytes, the resolution.
    static QImage decodePng(const QByteArray& png, QByteArrayList& profile, spng_phys& phys) {
        const std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
        spng_set_png_buffer(ctx.get(), png.constData(), size_t(png.size()));
        spng_ihdr ihdr{};
        spng_iccp iccp{};
        // A missing header, ICC profile or pHYs chunk gives a null image, so the comparison that
        // follows fails.
        if (spng_get_ihdr(ctx.get(), &ihdr) || spng_get_iccp(ctx.get(), &iccp) ||
            spng_get_phys(ctx.get(), &phys))
            return {};
        profile = {iccp.profile_name, QByteArray(iccp.profile, qsizetype(iccp.profile_len))};
        QImage image(int(ihdr.width), int(ihdr.height), QImage::Format_RGBA8888);
        // Decodes as 8-bit RGBA into the QImage's own buffer, matching Format_RGBA8888.
        if (spng_decode_image(ctx.get(), image.bits(), size_t(image.sizeInBytes()), SPNG_FMT_RGBA8,
                              0))
            return {};
        return image;
    }
    static QImage decodeWebp(const QByteArray& webp) {
        const auto* data = reinterpret_cast<const uint8_t*>(webp.constData());
        int width = 0, height = 0;
        if (!WebPGetInfo(data, size_t(webp.size()), &width, &height))
            return {};
        QImage image(width, height, QImage::Format_RGBA8888);
        // Decodes into the QImage buffer using its own stride.
        if (!WebPDecodeRGBAInto(data, size_t(webp.size()), image.bits(),
                                size_t(image.sizeInBytes()), int(image.bytesPerLine())))
            return {};
        return image;
    }
    static QByteArray webpChunk(const QByteArray& webp, const char* fourcc) {
        const WebPData data{reinterpret_cast<const uint8_t*>(webp.constData()),
                            size_t(webp.size())};
        const std::unique_ptr<WebPMux, void (*)(WebPMux*)> mux(WebPMuxCreate(&data, 0),
                                                               WebPMuxDelete);
        WebPData chunk{};
        // Empty when the data is not a WebP container or lacks the chunk.
        if (!mux || WebPMuxGetChunk(mux.get(), fourcc, &chunk) != WEBP_MUX_OK)
            return {};
        return QByteArray(reinterpret_cast<const char*>(chunk.bytes), qsizetype(chunk.size));
    }
    static void save(const QString& format, const QImage& picture, const QString& path) {
        const mf::PixelSource pixels = mf::imagePixels(picture);
        // PNG at level 0; WebP with no quality, which the lossless tests use for lossless output.
        if (format == "png")
            mf::savePngRows(pixels, path, 0);
        else
            mf::saveWebpRows(pixels, path, std::nullopt);
    }
    // Files written while this lives fail once they pass `bytes`, as on a full disk.
    class FileSizeLimit {
    public:
        explicit FileSizeLimit(rlim_t bytes) {
            getrlimit(RLIMIT_FSIZE, &saved_);
            // SIGXFSZ is ignored so a write past the limit fails with an error instead of ending
            // the process.
            previous_ = std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit = saved_;
            // Only the soft limit changes; the hard limit stays as it was.
            limit.rlim_cur = bytes;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        ~FileSizeLimit() {
            // Restores the limit and then the handler, so both hold only within the scope.
            setrlimit(RLIMIT_FSIZE, &saved_);
            std::signal(SIGXFSZ, previous_);
        }
        FileSizeLimit(const FileSizeLimit&) = delete;
        FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    private:
        rlimit saved_{};
        void (*previous_)(int) = nullptr;
    };

private slots:
    // Row by row, the encoder gives the very bytes of TurboJPEG's one-call compression.
    void jpegMatchesTurboJpeg_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("quality");
        QTest::newRow("odd") << QSize(33, 17) << 100;
        QTest::newRow("one pixel") << QSize(1, 1) << 100;
        QTest::newRow("wide, quality 75") << QSize(640, 3) << 75;
        QTest::newRow("tall, quality 96") << QSize(3, 200) << 96;
    }
    // Flattens a copy onto white and compresses it in one TurboJPEG call at 4:2:0 and the same
    // quality; the writer's file must equal those bytes.
    void jpegMatchesTurboJpeg() {
        QFETCH(QSize, size);
        QFETCH(int, quality);
        const QString path = mf::test::freshDir() + "/a.jpg";
        // Alpha 180 makes flattening change every pixel.
        const QImage picture = sample(size, 180);
        mf::SavePictureAsJPG(picture, path, quint8(quality));
        QImageReader reader(path);
        QCOMPARE(reader.format(), QByteArray("jpeg"));
        QCOMPARE(reader.read().size(), size);

        QImage flat = picture.copy();
        QVERIFY(mf::flattenOntoWhite(flat));
        tjhandle h = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long length = 0;
        QCOMPARE(tjCompress2(h, flat.constBits(), flat.width(), int(flat.bytesPerLine()),
                             flat.height(), TJPF_BGRX, &jpeg, &length, TJSAMP_420, quality, 0),
                 0);
        const QByteArray expected(reinterpret_cast<const char*>(jpeg), qsizetype(length));
        tjFree(jpeg);
        tjDestroy(h);
        QCOMPARE(bytesOf(path), expected);
    }

    void jpegIsSubsampled420AtTheGivenQuality() {
        const QString dir = mf::test::freshDir();
        // The same picture at quality 100 and 5.
        mf::SavePictureAsJPG(sample({64, 64}, 255), dir + "/q100.jpg", 100);
        mf::SavePictureAsJPG(sample({64, 64}, 255), dir + "/q5.jpg", 5);
        const QByteArray jpeg = bytesOf(dir + "/q100.jpg");
        tjhandle h = tjInitDecompress();
        int w = 0, ht = 0, subsamp = -1, colourspace = -1;
        QCOMPARE(tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                                     jpeg.size(), &w, &ht, &subsamp, &colourspace),
                 0);
        tjDestroy(h);
        QCOMPARE(subsamp, int(TJSAMP_420));
        // Quality 5 must give less than half the bytes of quality 100, showing the quality is
        // applied.
        QVERIFY(bytesOf(dir + "/q5.jpg").size() < jpeg.size() / 2);
    }

    void jpegFlattensTransparencyOntoWhite() {
        const QString path = mf::test::freshDir() + "/t.jpg";
        QImage image(16, 16, QImage::Format_ARGB32);
        // Fully transparent becomes white; half-transparent black over white gives about 127 per
        // channel, within 3.
        image.fill(qRgba(0, 0, 0, 0));
        mf::SavePictureAsJPG(image, path, 100);
        const QColor c = QImage(path).pixelColor(8, 8);
        QVERIFY2(c.red() > 250 && c.green() > 250 && c.blue() > 250, qPrintable(c.name()));
        image.fill(qRgba(0, 0, 0, 128)); // half black over white
        mf::SavePictureAsJPG(image, path, 100);
        QVERIFY(qAbs(QImage(path).pixelColor(8, 8).red() - 127) <= 3);
    }

    void jpegFailures_data() {
        QTest::addColumn<bool>("nullPicture");
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("description");
        QTest::newRow("missing folder")
            << false << "/missing/a.jpg"
            << "Cannot save the image. GDI+ Error:7 (DIR/missing/a.jpg: No such file or directory)";
        QTest::newRow("target is a folder")
            << false << "/sub"
            << "Cannot save the image. GDI+ Error:7 (DIR/sub: Is a directory)";
        QTest::newRow("no picture") << true << "/a.jpg"
                                    << "Cannot save the image. GDI+ Error:2";
    }
    // Every failure carries the same number and leaves nothing in the folder but sub.
    void jpegFailures() {
        QFETCH(bool, nullPicture);
        QFETCH(QString, relative);
        QFETCH(QString, description);
        const QString dir = mf::test::freshDir();
        QDir(dir).mkdir("sub");
        const QImage picture = nullPicture ? QImage() : sample({4, 4}, 255);
        const auto [number, text] =
            failure([&] { mf::SavePictureAsJPG(picture, dir + relative, 100); });
        QCOMPARE(number, 5);
        QCOMPARE(QString(text).replace(dir, "DIR"), description);
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"sub"});
    }

    // A larger existing file is replaced whole rather than overwritten in place, which would keep
    // its tail.
    void jpegReplacesAnExistingFileWhole() {
        const QString path = mf::test::freshDir() + "/a.jpg";
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(100000, 'x'));
        old.close();
        mf::SavePictureAsJPG(sample({8, 8}, 255), path, 100);
        QCOMPARE(QImage(path).size(), QSize(8, 8));
        QVERIFY(bytesOf(path).size() < 100000);
    }

    // PNG and lossless WebP give back every pixel of real layers exactly as the bitmap holds
    // it, colour under full transparency included, with the profile and resolution given.
    void losslessWritersKeepEveryPixel_data() {
        QTest::addColumn<QString>("document");
        QTest::addColumn<int>("position");
        QTest::newRow("masked") << "layer-mask/src.psd" << 1;
        QTest::newRow("16 bits") << "16bits/src.psd" << 1;
        QTest::newRow("CMYK") << "cmyk/src.psd" << 1;
        QTest::newRow("32 bits") << "32bits/src.psd" << 1;
    }
    void losslessWritersKeepEveryPixel() {
        QFETCH(QString, document);
        QFETCH(int, position);
        const QString dir = mf::test::freshDir();
        const mf::PixelSource pixels = layerRows(document, position);
        // One source written four ways: a bitmap as reference, PNG and lossless WebP with an Adobe
        // RGB profile, and lossy WebP at quality 80.
        const QByteArray profile = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
        mf::saveBitmapRows(pixels, dir + "/a.bmp");
        mf::savePngRows(pixels, dir + "/a.png", mf::kDefaultPngLevel, profile);
        mf::saveWebpRows(pixels, dir + "/a.webp", std::nullopt, profile);
        mf::saveWebpRows(pixels, dir + "/lossy.webp", 80);
        QFile bmp(dir + "/a.bmp");
        QVERIFY(bmp.open(QIODevice::ReadOnly));
        // The bitmap as the program's own reader returns it gives the expected pixels, in the byte
        // order the decoders produce.
        const QImage expected = mf::readOwnBitmap(bmp).convertToFormat(QImage::Format_RGBA8888);
        QVERIFY(!expected.isNull());

        QByteArrayList png;
        spng_phys phys{};
        QCOMPARE(decodePng(bytesOf(dir + "/a.png"), png, phys), expected);
        QCOMPARE(png, (QByteArrayList{"ICC profile", profile}));
        // pHYs unit 1 is the metre, so ppu_x must equal the source's dots per metre.
        QCOMPARE(phys.ppu_x, quint32(pixels.dotsPerMeterX));
        QCOMPARE(phys.unit_specifier, 1);
        const QByteArray webp = bytesOf(dir + "/a.webp");
        QCOMPARE(decodeWebp(webp), expected);
        QCOMPARE(webpChunk(webp, "ICCP"), profile);
        const QByteArray lossy = bytesOf(dir + "/lossy.webp");
        // Lossy WebP uses a VP8 chunk and no VP8L lossless chunk; only its size is compared.
        QVERIFY(lossy.contains("VP8 ") && !lossy.contains("VP8L"));
        QCOMPARE(decodeWebp(lossy).size(), expected.size());
    }

    void jpegCarriesTheProfile() {
        const QString path = mf::test::freshDir() + "/a.jpg";
        const QByteArray profile = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
        mf::saveJpegRows(mf::imagePixels(sample({9, 9}, 255)), path, 90, profile);
        const QByteArray jpeg = bytesOf(path);
        // One APP2 marker: its length, the identifier, part 1 of 1, the whole profile.
        const quint16 length = qToBigEndian(quint16(profile.size() + 16));
        QVERIFY(jpeg.contains("\xFF\xE2" +
                              QByteArray::fromRawData(reinterpret_cast<const char*>(&length), 2) +
                              QByteArray("ICC_PROFILE\0\1\1", 14) + profile));
        // Qt reads the same profile back from the file.
        QCOMPARE(QImage(path).colorSpace().iccProfile(), profile);
    }

    void pngAndWebpFailures_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("description");
        QTest::newRow("PNG, missing folder")
            << "png"
            << "/missing/a.png" << QSize(4, 4) << 76 << "Path not found: DIR/missing/a.png";
        QTest::newRow("WebP, missing folder")
            << "webp"
            << "/missing/a.webp" << QSize(4, 4) << 76 << "Path not found: DIR/missing/a.webp";
        // 16384 is one past the WebP limit of 16383 per side, so one row is enough to be refused.
        QTest::newRow("WebP, too wide")
            << "webp"
            << "/a.webp" << QSize(16384, 1) << 5
            << "Cannot write the WebP file \"DIR/a.webp\": a WebP picture holds at most 16383 x "
               "16383 pixels, and this one has 16384 x 1";
    }
    void pngAndWebpFailures() {
        QFETCH(QString, format);
        QFETCH(QString, relative);
        QFETCH(QSize, size);
        QFETCH(int, number);
        QFETCH(QString, description);
        const QString dir = mf::test::freshDir();
        const auto [n, text] = failure([&] { save(format, sample(size, 9), dir + relative); });
        QCOMPARE(n, number);
        QCOMPARE(QString(text).replace(dir, "DIR"), description);
        // No file or temporary remains after any of the failures.
        QVERIFY(entries(dir).isEmpty());
    }

    void bitmapKeepsAlpha_data() {
        QTest::addColumn<int>("alpha");
        QTest::newRow("opaque") << 255;
        QTest::newRow("translucent") << 77;
        QTest::newRow("clear") << 0;
    }
    void bitmapKeepsAlpha() {
        QFETCH(int, alpha);
        const QString path = mf::test::freshDir() + "/a.bmp";
        const QImage picture = sample({13, 5}, alpha);
        mf::saveBitmapFile(picture, path);
        const QByteArray bytes = bytesOf(path);
        // 14-byte file header, 124-byte V5 header, then 13 x 5 pixels of 4 bytes: 398 bytes, with
        // no row padding since each row is 52 bytes.
        QCOMPARE(bytes.size(), 14 + 124 + 13 * 5 * 4);
        QCOMPARE(bytes.left(2), QByteArray("BM"));
        QCOMPARE(quint8(bytes[14]), quint8(124)); // BITMAPV5HEADER
        const QImage back(path);
        QVERIFY(back.hasAlphaChannel());
        const QImage expected = picture.convertToFormat(QImage::Format_ARGB32);
        // Compared after conversion to ARGB32, as the sample itself is.
        QCOMPARE(back.convertToFormat(QImage::Format_ARGB32), expected);
    }

    void bitmapFailures() {
        const QString dir = mf::test::freshDir();
        // A null image and a missing folder each give their own number and text, and neither
        // leaves a file.
        QCOMPARE(failure([&] { mf::saveBitmapFile(QImage(), dir + "/a.bmp"); }),
                 std::make_pair(481, QString("Invalid picture")));
        QCOMPARE(failure([&] {
                     mf::saveBitmapFile(sample({2, 2}, 255), dir + "/no/a.bmp");
                 }),
                 std::make_pair(76, "Path not found: " + dir + "/no/a.bmp"));
        QVERIFY(QDir(dir).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }

    // The file writers replace a file only by a complete one and leave no temporary.
    void failedWritesKeepTheOldFile() {
        const QString dir = mf::test::freshDir();
        const QByteArray old(1000, 'o');
        writeBytes(dir + "/a.bmp", old);
        writeBytes(dir + "/a.jpg", old);
        writeBytes(dir + "/a.png", old);
        writeBytes(dir + "/a.webp", old);
        {
            // 64 KiB is far below every write here: a 300 x 300 bitmap alone holds 360000 bytes of
            // pixels.
            const FileSizeLimit full(64 * 1024);
            // Each says which file and why.
            QCOMPARE(
                failure([&] {
                    mf::saveBitmapFile(sample({300, 300}, 99), dir + "/a.bmp");
                }),
                std::make_pair(75, "Path/File access error: " + dir + "/a.bmp: File too large"));
            QCOMPARE(failure([&] {
                         mf::SavePictureAsJPG(sample({600, 600}, 255), dir + "/a.jpg", 100);
                     }),
                     std::make_pair(5, "Cannot save the image. GDI+ Error:7 (" + dir +
                                           "/a.jpg: File too large)"));
            for (const QString format : {"png", "webp"})
                QCOMPARE(failure([&] {
                             // Noise keeps the PNG and WebP output above the limit.
                             save(format, noise({300, 300}), dir + "/a." + format);
                         }),
                         std::make_pair(75, "Path/File access error: " + dir + "/a." + format +
                                                ": File too large"));
            // A bitmap cut short is gone, and never read back as a picture.
            mf::TempBitmap temp;
            QCOMPARE(
                failure([&] {
                    // TempBitmap reports the same error for its .bmp; the load that follows fails
                    // rather than reading a cut file.
                    temp.write(sample({300, 300}, 99), dir + "/a", "a");
                }),
                std::make_pair(75, "Path/File access error: " + dir + "/a.bmp: File too large"));
            QCOMPARE(failure([&] { temp.load(); }).first, 53);
        }
        // After the limit is lifted, every old file is unchanged and no temporary remains beside
        // them.
        QCOMPARE(bytesOf(dir + "/a.bmp"), old);
        QCOMPARE(bytesOf(dir + "/a.jpg"), old);
        QCOMPARE(bytesOf(dir + "/a.png"), old);
        QCOMPARE(bytesOf(dir + "/a.webp"), old);
        QCOMPARE(entries(dir), (QStringList{"a.bmp", "a.jpg", "a.png", "a.webp"}));

        // Abandoned before its commit, or when the rename cannot be done.
        {
            // Leaving the scope without commit discards the new bytes.
            mf::ReplacingFile file(dir + "/a.bmp");
            QVERIFY(file.open());
            QCOMPARE(file.device().write("new"), 3);
        }
        {
            mf::ReplacingFile file(dir + "/b");
            QVERIFY(file.open());
            // A folder created at the target name makes the commit's rename fail; the folder stays
            // and the temporary is gone.
            QVERIFY(QDir(dir).mkdir("b"));
            QVERIFY(!file.commit());
        }
        QCOMPARE(bytesOf(dir + "/a.bmp"), old);
        QCOMPARE(entries(dir), (QStringList{"a.bmp", "a.jpg", "a.png", "a.webp", "b"}));
    }

    // The folder of files being written moved away and a link put in its place: the files
    // land in the moved folder, and a rename that fails there takes its temporary away.
    void writesStayInTheirFolderWhenItMoves() {
        const QString root = mf::test::freshDir(), out = root + "/out", moved = root + "/moved";
        QVERIFY(QDir().mkpath(out) && QDir().mkpath(root + "/other"));
        // Both files are opened before the folder is moved.
        mf::ReplacingFile landing(out + "/a.bmp"), failing(out + "/b.bmp");
        QVERIFY(landing.open() && failing.open());
        QVERIFY(QDir().rename(out, moved) && QFile::link(root + "/other", out));
        QVERIFY(QDir(moved).mkdir("b.bmp")); // no rename replaces a folder
        QVERIFY(landing.commit());
        QVERIFY(!failing.commit());
        QCOMPARE(entries(moved), (QStringList{"a.bmp", "b.bmp"}));
        QCOMPARE(entries(root + "/other"), QStringList());
    }

    // A link is replaced as a name: what it pointed to stays as it was.
    void replacingKeepsPermissionsAndReplacesLinks() {
        const QString dir = mf::test::freshDir();
        writeBytes(dir + "/real.bmp", "old");
        const auto mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
        QVERIFY(QFile::setPermissions(dir + "/real.bmp", mode));
        QVERIFY(QFile::link(dir + "/real.bmp", dir + "/link.bmp"));
        const QImage picture = sample({7, 3}, 200);
        mf::saveBitmapFile(picture, dir + "/link.bmp");
        // Saving through a link replaces the link itself by a regular file, while real.bmp keeps
        // "old".
        QVERIFY(!QFileInfo(dir + "/link.bmp").isSymLink());
        QCOMPARE(QImage(dir + "/link.bmp").convertToFormat(QImage::Format_ARGB32), picture);
        QCOMPARE(bytesOf(dir + "/real.bmp"), QByteArray("old"));
        mf::saveBitmapFile(picture, dir + "/real.bmp");
        // Mask 0x7077 keeps the owner, group and other bits and drops Qt's user bits, which depend
        // on who runs the test.
        QCOMPARE(QFile::permissions(dir + "/real.bmp") & 0x7077, mode); // owner, group, others
        QCOMPARE(entries(dir), (QStringList{"link.bmp", "real.bmp"}));
    }

    // Our own reader and Qt's agree on every bitmap we write, including sizes that end
    // mid-block and rows of odd widths; a foreign or cut bitmap is left to Qt.
    void bitmapRoundTrip_data() {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1x1") << QSize(1, 1);
        QTest::newRow("odd widths") << QSize(13, 7);
        QTest::newRow("3 wide") << QSize(3, 300);
        QTest::newRow("several blocks") << QSize(1001, 600);
    }
    void bitmapRoundTrip() {
        QFETCH(QSize, size);
        QImage picture = sample(size, 0);
        // Every pixel is set again with its own alpha, so alpha varies across the picture.
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                picture.setPixel(x, y, qRgba(x % 256, y % 256, (x * y) % 256, (x + 3 * y) % 256));
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        mf::writeBitmap(picture, buffer);
        buffer.close();

        buffer.open(QIODevice::ReadOnly);
        const QImage ours = mf::readOwnBitmap(buffer);
        QCOMPARE(ours.format(), QImage::Format_ARGB32);
        QCOMPARE(ours, picture);
        QImage qt;
        QVERIFY(qt.loadFromData(buffer.data(), "BMP"));
        QCOMPARE(qt.convertToFormat(QImage::Format_ARGB32), picture);
        // The resolution the own reader reports matches Qt's.
        QCOMPARE(ours.dotsPerMeterX(), qt.dotsPerMeterX());

        QBuffer cut;
        // One byte short must give a null image rather than a partial picture.
        cut.setData(buffer.data().chopped(1));
        cut.open(QIODevice::ReadOnly);
        QVERIFY(mf::readOwnBitmap(cut).isNull());
        QBuffer foreign;
        foreign.open(QIODevice::ReadWrite);
        // A 24-bit bitmap written by Qt is not one of the program's own, so its reader returns
        // null.
        QVERIFY(picture.convertToFormat(QImage::Format_RGB888).save(&foreign, "BMP"));
        foreign.seek(0);
        QVERIFY(mf::readOwnBitmap(foreign).isNull());
    }

    void tempBitmapLoadsWhatItWrote() {
        const QString dir = mf::test::freshDir();
        const QImage picture = sample({31, 9}, 10);
        mf::TempBitmap temp;
        temp.write(picture, dir + "/x", "Layer");
        // The temporary is named after the given name with .bmp; discard removes it and leaves the
        // folder empty.
        QCOMPARE(QFileInfo(temp.path()).fileName(), QString("Layer.bmp"));
        QCOMPARE(temp.load(), picture);
        temp.discard();
        QVERIFY(entries(dir).isEmpty());
    }

    // Every full-size picture the JPG path holds is counted: the one read back from the
    // temporary bitmap draws on the budget beside the layer's own.
    void memoryBudgetCountsEveryCopy() {
        const QString dir = mf::test::freshDir();
        // 200 x 100 at 4 bytes is 80000 bytes; a budget one byte below two such pictures makes the
        // load, which needs a second copy, fail.
        QImage layer = mf::budgetedImage(200, 100, QImage::Format_ARGB32);
        layer.fill(qRgba(1, 2, 3, 4));
        mf::TempBitmap temp;
        temp.write(layer, dir + "/a", "a");
        {
            const mf::MemoryReservation::Override budget(2 * 80000 - 1);
            QCOMPARE(failure([&] { temp.load(); }).first, 7);
            // While over budget, a new budgeted image comes back null.
            QVERIFY(mf::budgetedImage(200, 100, QImage::Format_ARGB32).isNull());
        }
        // Exactly two copies' worth is enough.
        const mf::MemoryReservation::Override budget(2 * 80000);
        QCOMPARE(temp.load(), layer);
    }

    // Flattening in place matches Qt's premultiplication for every colour and alpha,
    // in the vector body and the scalar tail of a row, and never alters a shared picture.
    void flatteningMatchesQt() {
        // 259 columns leave columns after whole vector blocks; row y has alpha y, so all 256
        // alphas meet varied colours.
        QImage picture(259, 256, QImage::Format_ARGB32);
        for (int a = 0; a < 256; ++a)
            for (int x = 0; x < 259; ++x)
                picture.setPixel(x, a, qRgba(255 - x % 256, x * 7 % 256, x % 256, a));
        QImage expected = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < expected.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(expected.scanLine(y));
            for (int x = 0; x < expected.width(); ++x) {
                // Flattening onto white adds 255 - alpha to each premultiplied channel: black at
                // alpha 128 gives 0 + 127 = 127.
                const int lift = 255 - qAlpha(row[x]);
                row[x] = qRgb(qRed(row[x]) + lift, qGreen(row[x]) + lift, qBlue(row[x]) + lift);
            }
        }
        const QImage original = picture.copy();
        for (const auto format : {QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied,
                                  QImage::Format_RGBA8888}) {
            // Each source format is flattened in place and must end opaque.
            QImage image = picture.convertToFormat(format);
            QVERIFY(mf::flattenOntoWhite(image));
            // Premultiplied sources were rounded before, so they may differ by one.
            const int slack = format == QImage::Format_ARGB32 ? 0 : 1;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QRgb got = image.pixel(x, y), want = expected.pixel(x, y);
                    if (qAbs(qRed(got) - qRed(want)) > slack ||
                        qAbs(qGreen(got) - qGreen(want)) > slack ||
                        qAbs(qBlue(got) - qBlue(want)) > slack || qAlpha(got) != 255)
                        QFAIL(qPrintable(QString("format %1 at %2,%3: %4 for %5")
                                             .arg(int(format))
                                             .arg(x)
                                             .arg(y)
                                             .arg(got, 8, 16)
                                             .arg(want, 8, 16)));
                }
        }
        // shared shares data with picture; flattening must detach it, and saving as JPG must leave
        // picture as it was.
        QImage shared = picture;
        QVERIFY(mf::flattenOntoWhite(shared));
        mf::SavePictureAsJPG(picture, mf::test::freshDir() + "/s.jpg", 100);
        QCOMPARE(picture, original);
    }
};

MF_TEST_MAIN(WritersTest)
#include "tst_writers.moc"
