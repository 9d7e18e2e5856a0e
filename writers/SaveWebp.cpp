#include "SaveWebp.h"

#include "AppError.h"
#include "FileErrors.h"
#include "MemoryBudget.h"
#include "ReplacingFile.h"
#include "Yield.h"

#include <QDir>
#include <cstring>
#include <exception>
#include <memory>
#include <webp/encode.h>
#include <webp/mux.h>

namespace mf {

namespace {

// What the encoder holds beside the picture's own four bytes a pixel at its peak (its copies,
// hash chains and backward references for lossless, the YUV planes and the alpha plane's own
// lossless encoding for lossy): 28 to 35 bytes measured with libwebp 1.2.
constexpr qint64 kEncoderBytesPerPixel = 36;

[[noreturn]] void fail(const QString& path, const QString& why) {
    throw err::InvalidCall.saying(QStringLiteral("Cannot write the WebP file \"%1\": %2")
                                      .arg(QDir::toNativeSeparators(path), why));
}

[[noreturn]] void outOfMemory(const PixelSource& pixels) {
    throw err::pictureTooLarge(pixels.width, pixels.height);
}

struct PictureFree {
    void operator()(WebPPicture* picture) const { WebPPictureFree(picture); }
};
struct MemoryWriterClear {
    void operator()(WebPMemoryWriter* writer) const { WebPMemoryWriterClear(writer); }
};
struct MuxDelete {
    void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};
struct DataClear {
    void operator()(WebPData* data) const { WebPDataClear(data); }
};

// The encoder's callbacks are C: what they raise waits here until the encoder has returned.
struct Encoding {
    QIODevice* out = nullptr;
    bool writeFailed = false;
    std::exception_ptr stopped{};
};

int writeToFile(const uint8_t* data, size_t size, const WebPPicture* picture) {
    auto* encoding = static_cast<Encoding*>(picture->user_data);
    if (encoding->out->write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size))
        return 1;
    encoding->writeFailed = true;
    return 0;
}

int keepEncodingResponsive(int, const WebPPicture* picture) {
    auto* encoding = static_cast<Encoding*>(picture->user_data);
    try {
        keepResponsive();
        return 1;
    } catch (...) {
        encoding->stopped = std::current_exception();
        return 0;
    }
}

} // namespace

namespace {

// The encoder's settings, after the request is checked against what WebP can hold.
WebPConfig configFor(const PixelSource& pixels, const QString& path, std::optional<int> quality) {
    if (pixels.isEmpty())
        throw err::InvalidPicture.error();
    if (pixels.width > kMaxWebpSide || pixels.height > kMaxWebpSide)
        fail(path, QStringLiteral("a WebP picture holds at most %1 x %1 pixels, and this one "
                                  "has %2 x %3")
                       .arg(kMaxWebpSide)
                       .arg(pixels.width)
                       .arg(pixels.height));
    if (quality && (*quality < 0 || *quality > 100))
        fail(path, QStringLiteral("the quality %1 is not between 0 and 100").arg(*quality));
    WebPConfig config;
    if (!WebPConfigInit(&config))
        fail(path, QStringLiteral("the WebP library does not match its headers"));
    if (quality) {
        config.quality = float(*quality);
    } else {
        config.lossless = 1;
        config.exact = 1;
    }
    return config;
}

// The rows copied into the encoder's picture, which `picture` then owns.
void fillPicture(const PixelSource& pixels, const QString& path, WebPPicture& picture) {
    if (!WebPPictureInit(&picture))
        fail(path, QStringLiteral("the WebP library does not match its headers"));
    picture.use_argb = 1;
    picture.width = pixels.width;
    picture.height = pixels.height;
    if (!WebPPictureAlloc(&picture))
        outOfMemory(pixels);
    const std::unique_ptr<RowReader> rows = pixels.open();
    for (int y = 0; y < pixels.height; ++y) {
        keepResponsive();
        // The picture's ARGB values are the rows' own straight ARGB32.
        std::memcpy(picture.argb + qint64(y) * picture.argb_stride, rows->next(),
                    size_t(pixels.width) * 4);
    }
    rows->finish();
}

[[noreturn]] void encodingFailed(const PixelSource& pixels, const QString& path,
                                 const Encoding& encoding, const WebPPicture& picture,
                                 const ReplacingFile& file) {
    if (encoding.stopped)
        std::rethrow_exception(encoding.stopped);
    if (encoding.writeFailed)
        raiseFileError(path, file.error());
    if (picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY ||
        picture.error_code == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY)
        outOfMemory(pixels);
    fail(path, QStringLiteral("the encoder failed (%1)").arg(int(picture.error_code)));
}

// The encoded picture with the profile's ICCP chunk in front of it, into the file.
void writeWithProfile(const WebPMemoryWriter& memory, const QByteArray& iccProfile,
                      const QString& path, ReplacingFile& file) {
    const WebPData encoded{memory.mem, memory.size};
    const std::unique_ptr<WebPMux, MuxDelete> mux(WebPMuxCreate(&encoded, 0));
    const WebPData icc{reinterpret_cast<const uint8_t*>(iccProfile.constData()),
                       size_t(iccProfile.size())};
    WebPData assembled;
    WebPDataInit(&assembled);
    const std::unique_ptr<WebPData, DataClear> ownedAssembled(&assembled);
    if (!mux || WebPMuxSetChunk(mux.get(), "ICCP", &icc, 0) != WEBP_MUX_OK ||
        WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK)
        throw err::OutOfMemory.error();
    const qint64 size = qint64(assembled.size);
    if (file.device().write(reinterpret_cast<const char*>(assembled.bytes), size) != size)
        raiseFileError(path, file.error());
}

} // namespace

void saveWebpRows(const PixelSource& pixels, const QString& path, std::optional<int> quality,
                  const QByteArray& iccProfile) {
    const WebPConfig config = configFor(pixels, path, quality);
    ReplacingFile file(path);
    if (!file.open())
        raiseFileError(path, file.error());
    const qint64 count = qint64(pixels.width) * pixels.height;
    const MemoryReservation reservation(count * (4 + kEncoderBytesPerPixel));
    if (!reservation)
        outOfMemory(pixels);
    WebPPicture picture{}; // zeroed, so that freeing it is safe whatever fillPicture reached
    const std::unique_ptr<WebPPicture, PictureFree> owned(&picture);
    fillPicture(pixels, path, picture);

    Encoding encoding{&file.device()};
    picture.user_data = &encoding;
    picture.progress_hook = keepEncodingResponsive;
    // Without a profile the encoder writes the file itself; with one, the muxer puts the
    // profile in front of the encoded picture.
    WebPMemoryWriter memory;
    WebPMemoryWriterInit(&memory);
    const std::unique_ptr<WebPMemoryWriter, MemoryWriterClear> ownedMemory(&memory);
    if (iccProfile.isEmpty()) {
        picture.writer = writeToFile;
    } else {
        picture.writer = WebPMemoryWrite;
        picture.custom_ptr = &memory;
    }
    if (!WebPEncode(&config, &picture))
        encodingFailed(pixels, path, encoding, picture, file);
    if (!iccProfile.isEmpty())
        writeWithProfile(memory, iccProfile, path, file);
    if (!file.commit())
        raiseFileError(path, file.error());
}

} // namespace mf
