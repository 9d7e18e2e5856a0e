#pragma once

#include <QImage>
#include <QString>

#include "PixelRows.h"

namespace mf {

// GDI+-style status numbers carried in the JPEG writer's error description.
namespace gdiplus {
inline constexpr int GenericError = 1;
inline constexpr int InvalidParameter = 2; // a null picture
inline constexpr int OutOfMemory = 3;
inline constexpr int Win32Error = 7; // the file cannot be created or written
} // namespace gdiplus

// Turns `image` into opaque 32-bit pixels (B G R X in memory on little-endian
// machines), transparency flattened onto white, in place: an unshared picture is
// never copied, a shared one once. False when memory runs out.
bool flattenOntoWhite(QImage& image);

// Writes `picture` to `path` as a baseline JPEG with 4:2:0 chroma subsampling at
// `quality` (0 to 100). Transparent pixels are flattened onto white. An existing file
// is only ever replaced by a complete new one. On failure raises err::InvalidCall with
// "Cannot save the image. GDI+ Error:" followed by the status and, for a file that
// cannot be written, the file and the system's reason. Straight ARGB32 pictures are
// flattened and encoded row by row straight into the file, so no second full-size buffer
// is ever held; the window stays responsive meanwhile.
void SavePictureAsJPG(QImage picture, const QString& path, quint8 quality);
// The same from rows read top to bottom, so no full-size picture need exist; a non-empty
// `iccProfile` goes into APP2 markers.
void saveJpegRows(const PixelSource& pixels, const QString& path, quint8 quality,
                  const QByteArray& iccProfile = {});

} // namespace mf
