/*
 * Keeps a fixed table of output formats, each with a command-line name, an extension with its dot,
 * the window step that saves it, and a writer that takes PixelSource rows. Lookups by enum value
 * or by case-insensitive name search the table linearly and give null when nothing matches.
 * writePicture checks that the rows are straight ARGB32 and then dispatches to the entry's writer.
 */
#include "OutputFormats.h"

#include "AppError.h"
#include "BitmapFile.h"
#include "PsdWriter.h"
#include "SaveAsJPG.h"
#include "SavePng.h"
#include "SaveWebp.h"

#include <algorithm>

namespace mf {
namespace {

using namespace Qt::Literals::StringLiterals;

void writePsd(const PixelSource& pixels, const QString& path, const WriteSettings& settings) {
    psd::WriteNode layer;
    layer.name = settings.layerName;
    layer.rows = pixels;
    psd::WriteOptions options;
    // A .psb extension in any case selects version 2 (PSB); every other path is written as version
    // 1 (PSD).
    options.version = path.endsWith(".psb"_L1, Qt::CaseInsensitive) ? 2 : 1;
    psd::writeDocument(path, QSize(pixels.width, pixels.height), {layer}, options);
}

constexpr FormatEntry kFormats[] = {
    {OutputFormat::Psd, "psd"_L1, ".psd"_L1, 150, writePsd},
    {OutputFormat::Jpg, "jpg"_L1, ".jpg"_L1, 164,
     [](const PixelSource& pixels, const QString& path, const WriteSettings& s) {
         // Without a quality setting, JPEG is written at 100.
         saveJpegRows(pixels, path, quint8(s.quality.value_or(100)), s.iccProfile);
     }},
    {OutputFormat::Bmp, "bmp"_L1, ".bmp"_L1, 172,
     [](const PixelSource& pixels, const QString& path, const WriteSettings&) {
         saveBitmapRows(pixels, path);
     }},
    {OutputFormat::Png, "png"_L1, ".png"_L1, 172,
     [](const PixelSource& pixels, const QString& path, const WriteSettings& s) {
         savePngRows(pixels, path, s.pngLevel, s.iccProfile);
     }},
    {OutputFormat::Webp, "webp"_L1, ".webp"_L1, 172,
     [](const PixelSource& pixels, const QString& path, const WriteSettings& s) {
         saveWebpRows(pixels, path, s.quality, s.iccProfile);
     }},
};

} // namespace

std::span<const FormatEntry> outputFormats() {
    return kFormats;
}

const FormatEntry* formatEntry(OutputFormat format) {
    const auto* e = std::find_if(std::begin(kFormats), std::end(kFormats),
                                 [&](const FormatEntry& f) { return f.format == format; });
    return e == std::end(kFormats) ? nullptr : e;
}

const FormatEntry* formatNamed(const QString& name) {
    const auto* e =
        std::find_if(std::begin(kFormats), std::end(kFormats), [&](const FormatEntry& f) {
            return name.compare(f.name, Qt::CaseInsensitive) == 0;
        });
    return e == std::end(kFormats) ? nullptr : e;
}

void writePicture(OutputFormat format, const PixelSource& pixels, const QString& path,
                  const WriteSettings& settings) {
    const FormatEntry* entry = formatEntry(format);
    // OutputFormat::None has no table entry, so it writes nothing and raises nothing.
    if (!entry)
        return;
    // Checked before the writer runs, so a wrong row format never touches the file at `path`.
    if (!pixels.format.isArgb32())
        throw err::InvalidPicture.error(
            QStringLiteral("the %1 writer takes 8-bit straight RGB rows only")
                .arg(entry->name.toString().toUpper()));
    entry->write(pixels, path, settings);
}

} // namespace mf
