/*
 * Turns a PixelSource into an 8-bit RGBA PNG, encoding it row by row through libspng's progressive
 * encoder. The bytes go straight into a ReplacingFile, which replaces the target only on commit.
 * The steps run in a fixed order: check the input, open the file, create the context, then set the
 * stream, level and header, plus pHYs and iCCP if present. Only after that does the progressive
 * encode start and the rows follow. Sink is shared between the C write callback and the check
 * lambda, so a failed write is reported as a file error and not as a libspng status.
 */
#include "SavePng.h"

#include "AppError.h"
#include "FileErrors.h"
#include "ReplacingFile.h"
#include "Yield.h"

#include <QDir>
#include <algorithm>
#include <memory>
#include <spng.h>
#include <vector>

namespace mf {

namespace {

struct ContextFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// Bytes go to the file as the encoder makes them; a failed write stops it, and the device
// keeps the reason.
struct Sink {
    QIODevice& out;
    bool failed = false;
};

// A short write returns SPNG_IO_ERROR, which makes the libspng call that is running fail; check
// then sees sink->failed.
int writeToSink(spng_ctx*, void* user, void* data, size_t length) {
    auto* sink = static_cast<Sink*>(user);
    if (sink->out.write(static_cast<const char*>(data), qint64(length)) == qint64(length))
        return 0;
    sink->failed = true;
    return SPNG_IO_ERROR;
}

// Straight ARGB32 values to the R G B A bytes of the file, whatever the machine's byte order.
void toRgba(const quint32* from, uchar* to, int width) {
    // For example, 0x80FF0000 (half-transparent red) becomes the bytes FF 00 00 80.
    for (int x = 0; x < width; ++x, to += 4) {
        const quint32 p = from[x];
        to[0] = uchar(p >> 16);
        to[1] = uchar(p >> 8);
        to[2] = uchar(p);
        to[3] = uchar(p >> 24);
    }
}

} // namespace

void savePngRows(const PixelSource& pixels, const QString& path, int level,
                 const QByteArray& iccProfile) {
    if (pixels.isEmpty())
        throw err::InvalidPicture.error();
    if (level < 0 || level > 9)
        throw err::InvalidCall.error(
            QStringLiteral("the PNG compression level %1 is not between 0 and 9").arg(level));
    ReplacingFile file(path);
    if (!file.open())
        raiseFileError(path, file.error());

    const std::unique_ptr<spng_ctx, ContextFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx)
        throw err::OutOfMemory.error();
    Sink sink{file.device()};
    const auto check = [&](int status) {
        if (status == 0)
            return;
        // A write failure is checked first, because libspng alone would only give a generic I/O
        // status.
        if (sink.failed)
            raiseFileError(path, file.error());
        if (status == SPNG_EMEM)
            throw err::OutOfMemory.error();
        throw err::InvalidCall.saying(
            QStringLiteral("Cannot write the PNG file \"%1\": %2")
                .arg(QDir::toNativeSeparators(path), QString::fromUtf8(spng_strerror(status))));
    };
    check(spng_set_png_stream(ctx.get(), writeToSink, &sink));
    check(spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, level));
    spng_ihdr ihdr{};
    ihdr.width = quint32(pixels.width);
    ihdr.height = quint32(pixels.height);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    check(spng_set_ihdr(ctx.get(), &ihdr));
    // pHYs is written only when both resolutions are positive; unit 1 means dots per metre.
    if (pixels.dotsPerMeterX > 0 && pixels.dotsPerMeterY > 0) {
        spng_phys phys{quint32(pixels.dotsPerMeterX), quint32(pixels.dotsPerMeterY), 1};
        check(spng_set_phys(ctx.get(), &phys));
    }
    if (!iccProfile.isEmpty()) {
        spng_iccp iccp{};
        // The 12 bytes include the terminating null.
        std::copy_n("ICC profile", 12, iccp.profile_name);
        iccp.profile_len = size_t(iccProfile.size());
        iccp.profile = const_cast<char*>(iccProfile.constData()); // only read
        check(spng_set_iccp(ctx.get(), &iccp));
    }
    // No image buffer is passed here; the rows follow through spng_encode_row, and FINALIZE ends
    // the file after the last one.
    check(spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                            SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));

    const std::unique_ptr<RowReader> rows = pixels.open();
    std::vector<uchar> row(size_t(pixels.width) * 4);
    for (int y = 0; y < pixels.height; ++y) {
        keepResponsive();
        toRgba(rows->next(), row.data(), pixels.width);
        const int status = spng_encode_row(ctx.get(), row.data(), row.size());
        // After the last row the encoder reports the end of the image, having written IEND.
        check(status == SPNG_EOI && y == pixels.height - 1 ? 0 : status);
    }
    rows->finish();
    if (!file.commit())
        raiseFileError(path, file.error());
}

} // namespace mf
