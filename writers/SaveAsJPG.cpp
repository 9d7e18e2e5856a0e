#include "SaveAsJPG.h"

#include "AppError.h"
#include "FileErrors.h"
#include "ReplacingFile.h"
#include "RowFilters.h"

#include "Yield.h"

#include <QLocale>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <jpeglib.h>

namespace mf {

namespace {

// The encoder's text and status, followed for a file failure by the file and the cause.
[[noreturn]] void fail(int status, const QString& cause = {}) {
    QString text = QStringLiteral("Cannot save the image. GDI+ Error:") + QString::number(status);
    if (!cause.isEmpty())
        text += QStringLiteral(" (") + cause + QLatin1Char(')');
    throw err::InvalidCall.saying(text);
}

} // namespace

bool flattenOntoWhite(QImage& image) {
    if (!image.hasAlphaChannel()) {
        if (image.format() != QImage::Format_RGB32)
            image.convertTo(QImage::Format_RGB32);
        return !image.isNull() && image.format() == QImage::Format_RGB32;
    }
    const int width = image.width();
    const int height = image.height();
    if (image.format() == QImage::Format_ARGB32) { // what the JPG export loads back
        if (!image.bits())                         // the one copy, when shared; none could be made
            return false;
        for (int y = 0; y < height; ++y)
            matteRowOnWhite(reinterpret_cast<quint32*>(image.scanLine(y)), width);
        return true;
    }
    // Over white, a premultiplied channel c becomes c + (255 - a): for all three
    // channels and the alpha at once, one addition of (255 - a) x 0x01010101.
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
    if (image.isNull() || image.format() != QImage::Format_ARGB32_Premultiplied)
        return false;
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] += (255 - (row[x] >> 24)) * 0x01010101u;
    }
    return true;
}

namespace {

// Compressed bytes go straight to the file in blocks; a failed write is remembered and
// the rest discarded, as libjpeg's destination cannot fail.
struct FileSink : jpeg_destination_mgr {
    explicit FileSink(QIODevice& out) : out(out) {
        next_output_byte = buffer.data();
        free_in_buffer = buffer.size();
        init_destination = [](j_compress_ptr) {};
        empty_output_buffer = [](j_compress_ptr c) -> boolean {
            auto* sink = static_cast<FileSink*>(c->dest);
            sink->flush(sink->buffer.size());
            return TRUE;
        };
        term_destination = [](j_compress_ptr c) {
            auto* sink = static_cast<FileSink*>(c->dest);
            sink->flush(sink->buffer.size() - sink->free_in_buffer);
        };
    }
    void flush(size_t bytes) {
        if (!failed &&
            out.write(reinterpret_cast<const char*>(buffer.data()), qint64(bytes)) != qint64(bytes))
            failed = true;
        next_output_byte = buffer.data();
        free_in_buffer = buffer.size();
    }
    QIODevice& out;
    bool failed = false;
    std::array<JOCTET, 1 << 16> buffer;
};

struct ErrorJump : jpeg_error_mgr {
    std::jmp_buf jump;
};

// The encoder's own failures end here through longjmp, so nothing between setjmp and the
// library's calls may need destroying. Returns false when the library failed.
bool encodeRows(jpeg_compress_struct& c, const QByteArray& iccProfile,
                const std::function<const uchar*(int)>& rowAt) {
    auto* errors = static_cast<ErrorJump*>(c.err);
    if (setjmp(errors->jump))
        return false;
    jpeg_start_compress(&c, TRUE);
    if (!iccProfile.isEmpty())
        jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET*>(iccProfile.constData()),
                               unsigned(iccProfile.size()));
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uchar*>(rowAt(int(c.next_scanline)));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    return true;
}

} // namespace

void SavePictureAsJPG(QImage picture, const QString& path, quint8 quality) {
    if (picture.isNull())
        fail(gdiplus::InvalidParameter);
    saveJpegRows(imagePixels(picture), path, quality);
}

void saveJpegRows(const PixelSource& pixels, const QString& path, quint8 quality,
                  const QByteArray& iccProfile) {
    if (pixels.isEmpty())
        fail(gdiplus::InvalidParameter);
    if (pixels.width > JPEG_MAX_DIMENSION || pixels.height > JPEG_MAX_DIMENSION)
        fail(gdiplus::InvalidParameter,
             QStringLiteral("a JPEG picture holds at most %1 pixels a side (65,535 by the format, "
                            "less in the encoder), and this one has %2 x %3")
                 .arg(QLocale(QLocale::English).toString(qint64(JPEG_MAX_DIMENSION)))
                 .arg(pixels.width)
                 .arg(pixels.height));
    ReplacingFile file(path);
    if (!file.open())
        fail(gdiplus::Win32Error, fileFailure(path, file.error()));

    jpeg_compress_struct c{};
    ErrorJump errors;
    c.err = jpeg_std_error(&errors);
    errors.error_exit = [](j_common_ptr common) {
        std::longjmp(static_cast<ErrorJump*>(common->err)->jump, 1);
    };
    jpeg_create_compress(&c);
    const std::unique_ptr<jpeg_compress_struct, void (*)(jpeg_compress_struct*)> compressor(
        &c, [](jpeg_compress_struct* p) { jpeg_destroy_compress(p); });
    FileSink sink(file.device());
    c.dest = &sink;
    c.image_width = JDIMENSION(pixels.width);
    c.image_height = JDIMENSION(pixels.height);
    c.input_components = 4;
    c.in_color_space = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB;
    // The settings TurboJPEG's one-call compression uses, so the bytes are the same.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    c.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
    jpeg_set_colorspace(&c, JCS_YCbCr);
    c.comp_info[0].h_samp_factor = 2; // 4:2:0
    c.comp_info[0].v_samp_factor = 2;
    for (int i = 1; i < 3; ++i)
        c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;

    const std::unique_ptr<RowReader> rows = pixels.open();
    std::vector<quint32> row(size_t(pixels.width));
    const auto rowAt = [&](int) -> const uchar* {
        keepResponsive();
        std::memcpy(row.data(), rows->next(), row.size() * 4);
        matteRowOnWhite(row.data(), qint64(row.size()));
        return reinterpret_cast<const uchar*>(row.data());
    };
    if (!encodeRows(c, iccProfile, rowAt))
        fail(gdiplus::GenericError);
    rows->finish();
    if (sink.failed || !file.commit())
        fail(gdiplus::Win32Error, fileFailure(path, file.error()));
}

} // namespace mf
