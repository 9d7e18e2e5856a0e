#pragma once

#include "PixelRows.h"
#include "SavePng.h"

#include <QByteArray>
#include <QLatin1StringView>
#include <QString>
#include <optional>
#include <span>

namespace mf {

// Output format code, as the format buttons and the "Option" setting hold it.
enum class OutputFormat { None = 0, Psd = 1, Jpg = 2, Bmp = 3, Png = 4, Webp = 5 };

// What a writer may be told beyond the rows and the path.
struct WriteSettings {
    int pngLevel = kDefaultPngLevel;
    std::optional<int> quality; // JPG (100 without) and lossy WebP (lossless without)
    QByteArray iccProfile;      // embedded in JPG, PNG and WebP when not empty
    QString layerName;          // the one layer of a PSD
};

// One output format: its name on the command line, its file extension, the window's step
// that saves it (formats the window does not offer are saved at the BMP step) and the writer
// that writes a file of it from rows.
struct FormatEntry {
    OutputFormat format;
    QLatin1StringView name;
    QLatin1StringView extension; // with its dot
    int saveStep;
    void (*write)(const PixelSource& pixels, const QString& path, const WriteSettings& settings);
};

std::span<const FormatEntry> outputFormats();
// Null for OutputFormat::None.
const FormatEntry* formatEntry(OutputFormat format);
// By name, without regard to case; null for a name no format has.
const FormatEntry* formatNamed(const QString& name);

// Writes `pixels` to `path` in `format` (nothing for OutputFormat::None). Every writer takes
// straight ARGB32 rows: others raise err::InvalidPicture before any file is touched.
void writePicture(OutputFormat format, const PixelSource& pixels, const QString& path,
                  const WriteSettings& settings);

} // namespace mf
