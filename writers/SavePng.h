#pragma once

#include <QByteArray>
#include <QString>

#include "PixelRows.h"

namespace mf {

// The zlib level the command line writes PNG files at: as fast as level 1 and a few percent
// smaller; zlib's default, 6, takes about twice the time for files mostly a fifth smaller
// (bench/png-levels on the test documents).
inline constexpr int kDefaultPngLevel = 2;

// Writes the rows as an 8-bit RGBA PNG, losslessly, deflated at zlib `level` (0 to 9), one
// row at a time, so no full-size picture is held. The resolution goes into pHYs, a non-empty
// `iccProfile` into iCCP. An existing file is only ever replaced by a complete new one. Raises
// err::InvalidPicture for an empty picture, err::InvalidCall for a level out of range, and for
// a file that cannot be written the error raiseFileError gives.
void savePngRows(const PixelSource& pixels, const QString& path, int level,
                 const QByteArray& iccProfile = {});

} // namespace mf
