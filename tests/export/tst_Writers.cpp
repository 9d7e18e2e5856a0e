/*
 * Tests the JPEG and BMP writers directly. For JPEG it checks output size, chroma subsampling, the
 * effect of quality, flattening of transparency, error numbers and text, and whole replacement of
 * an existing file. For BMP it checks header layout, an exact alpha round trip and errors.
 * sample() builds deterministic ARGB32 gradients, failure() turns a thrown mf::AppError into a
 * (number, description) pair, and bytesOf() reads a file back for byte-level checks. Each test
 * writes into its own fresh folder, so leftover files can be detected.
 */
#include "AppError.h"
#include "BitmapFile.h"
#include "SaveAsJPG.h"
#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <turbojpeg.h>

class WritersTest : public QObject {
    Q_OBJECT

    static QImage sample(QSize size, int alpha) {
        // Channels wrap modulo 256, e.g. pixel (40, 3) gets red 280%256=24, green 15 and blue 43,
        // so any size gives a varied pattern with one fixed alpha.
        QImage image(size, QImage::Format_ARGB32);
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                image.setPixel(x, y, qRgba(x * 7 % 256, y * 5 % 256, (x + y) % 256, alpha));
        return image;
    }
    // Returns {0, empty} when f returns normally; only mf::AppError is caught, so any other
    // exception escapes to the test.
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
        // An unreadable file yields an empty array rather than a test failure.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private slots:
    void jpegDecodesToTheRightSize_data() {
        QTest::addColumn<QSize>("size");
        // Odd and one-pixel sizes do not divide into whole 2x2 blocks, and the wide three-row
        // strip checks the same along one axis.
        QTest::newRow("odd") << QSize(33, 17);
        QTest::newRow("one pixel") << QSize(1, 1);
        QTest::newRow("wide") << QSize(640, 3);
    }
    void jpegDecodesToTheRightSize() {
        QFETCH(QSize, size);
        const QString path = mf::test::freshDir() + "/a.jpg";
        mf::SavePictureAsJPG(sample(size, 255), path, 100);
        QImageReader reader(path);
        // The file must hold JPEG data and decode to exactly the input size.
        QCOMPARE(reader.format(), QByteArray("jpeg"));
        QCOMPARE(reader.read().size(), size);
    }

    void jpegIsSubsampled420AtTheGivenQuality() {
        const QString dir = mf::test::freshDir();
        mf::SavePictureAsJPG(sample({64, 64}, 255), dir + "/q100.jpg", 100);
        mf::SavePictureAsJPG(sample({64, 64}, 255), dir + "/q5.jpg", 5);
        const QByteArray jpeg = bytesOf(dir + "/q100.jpg");
        tjhandle h = tjInitDecompress();
        // tjDecompressHeader3 reads only the header and gives the size, subsampling and colour
        // space; a return of 0 means success.
        int w = 0, ht = 0, subsamp = -1, colourspace = -1;
        QCOMPARE(tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                                     jpeg.size(), &w, &ht, &subsamp, &colourspace),
                 0);
        tjDestroy(h);
        QCOMPARE(subsamp, int(TJSAMP_420));
        // For this content, quality 5 must at least halve the file size, which shows the quality
        // argument is used.
        QVERIFY(bytesOf(dir + "/q5.jpg").size() < jpeg.size() / 2);
    }

    void jpegFlattensTransparencyOntoWhite() {
        const QString path = mf::test::freshDir() + "/t.jpg";
        QImage image(16, 16, QImage::Format_ARGB32);
        // Fully clear black must come out white, above 250 in each channel, which happens only if
        // colour is composited onto white rather than the alpha being dropped.
        image.fill(qRgba(0, 0, 0, 0));
        mf::SavePictureAsJPG(image, path, 100);
        const QColor c = QImage(path).pixelColor(8, 8);
        QVERIFY2(c.red() > 250 && c.green() > 250 && c.blue() > 250, qPrintable(c.name()));
        image.fill(qRgba(0, 0, 0, 128)); // half black over white
        mf::SavePictureAsJPG(image, path, 100);
        // Half-covered black over white gives about 255*(1-128/255)=127, with 3 allowed for JPEG
        // loss.
        QVERIFY(qAbs(QImage(path).pixelColor(8, 8).red() - 127) <= 3);
    }

    void jpegFailures_data() {
        QTest::addColumn<bool>("nullPicture");
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("description");
        // A missing parent folder and a target that is a folder give the same description, and a
        // null image gives another; every row expects number 5.
        QTest::newRow("missing folder") << false << "/missing/a.jpg"
                                        << "Cannot save the image. GDI+ Error:7";
        QTest::newRow("target is a folder") << false << "/sub"
                                            << "Cannot save the image. GDI+ Error:7";
        QTest::newRow("no picture") << true << "/a.jpg"
                                    << "Cannot save the image. GDI+ Error:2";
    }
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
        QCOMPARE(text, description);
        // Apart from the sub folder made above, a failed save leaves nothing behind.
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"sub"});
    }

    void jpegReplacesAnExistingFileWhole() {
        const QString path = mf::test::freshDir() + "/a.jpg";
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // A 100000-byte file already sits at the path; a write that kept the old length would
        // leave the file at 100000 bytes or more.
        old.write(QByteArray(100000, 'x'));
        old.close();
        mf::SavePictureAsJPG(sample({8, 8}, 255), path, 100);
        QCOMPARE(QImage(path).size(), QSize(8, 8));
        QVERIFY(bytesOf(path).size() < 100000);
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
        // A 14-byte file header, a 124-byte info header, then 4 bytes per pixel with no row
        // padding: 14+124+13*5*4=398 bytes.
        QCOMPARE(bytes.size(), 14 + 124 + 13 * 5 * 4);
        QCOMPARE(bytes.left(2), QByteArray("BM"));
        QCOMPARE(quint8(bytes[14]), quint8(124)); // BITMAPV5HEADER
        const QImage back(path);
        QVERIFY(back.hasAlphaChannel());
        // Pixels must match exactly in ARGB32, so colour survives even where alpha is 0.
        const QImage expected = picture.convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(back.convertToFormat(QImage::Format_ARGB32), expected);
    }

    void bitmapFailures() {
        const QString dir = mf::test::freshDir();
        // A null image and a missing parent folder each throw their own number and text, and
        // neither leaves a file.
        QCOMPARE(failure([&] { mf::saveBitmapFile(QImage(), dir + "/a.bmp"); }),
                 std::make_pair(481, QString("Invalid picture")));
        QCOMPARE(failure([&] {
                     mf::saveBitmapFile(sample({2, 2}, 255), dir + "/no/a.bmp");
                 }),
                 std::make_pair(76, QString("Path not found")));
        QVERIFY(QDir(dir).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    }
};

MF_TEST_MAIN(WritersTest)
#include "tst_Writers.moc"
