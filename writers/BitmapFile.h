#pragma once

#include <QImage>
#include <QString>

#include "PixelRows.h"

class QIODevice;

namespace mf {

// Writes `picture` as a 32 bits-per-pixel Windows bitmap with an alpha mask
// (BITMAPV5HEADER), so that its transparency survives. Qt's own BMP writer drops
// alpha. `out` must be seekable (see writeBitmapRows). Raises err::InvalidPicture
// for a null picture; returns false when `out` fails a write (its error says why).
bool writeBitmap(const QImage& picture, QIODevice& out);

// Reads a bitmap exactly as writeBitmap() writes it, straight into the image's rows;
// gives a null image for any other file, which Qt's reader can then take, and for one cut
// short, which nothing may read (`ours` then says the header was ours). Raises
// err::OutOfMemory when the picture does not fit in the memory budget.
QImage readOwnBitmap(QIODevice& in, bool* ours = nullptr);

// The same bytes as writeBitmap(), from rows read top to bottom: `out` must be seekable,
// as the file holds its rows bottom-up. Returns false when `out` fails a write.
bool writeBitmapRows(const PixelSource& pixels, QIODevice& out);
void saveBitmapRows(const PixelSource& pixels, const QString& path);

// The same as writeBitmap() into a file; an existing file is only ever replaced by a complete new
// one.
void saveBitmapFile(const QImage& picture, const QString& path);

} // namespace mf
