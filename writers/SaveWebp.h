#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "PixelRows.h"

namespace mf {

// The largest width and height a WebP picture can have.
inline constexpr int kMaxWebpSide = 16383;

// Writes the rows as a WebP file: lossless without `quality`, keeping even the colour of fully
// transparent pixels, lossy at `quality` (0 to 100) with it. The encoder needs the whole picture,
// which is counted against the memory budget. A non-empty `iccProfile` goes into an ICCP chunk.
// An existing file is only ever replaced by a complete new one. Raises err::InvalidPicture for
// an empty picture, err::InvalidCall for a side past kMaxWebpSide or a quality out of range,
// err::OutOfMemory when the budget cannot take the picture, and for a file that cannot be
// written the error raiseFileError gives.
void saveWebpRows(const PixelSource& pixels, const QString& path, std::optional<int> quality,
                  const QByteArray& iccProfile = {});

} // namespace mf
