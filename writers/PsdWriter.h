#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include "PixelRows.h"
#include <optional>
#include <vector>

namespace mf::psd {

struct WriteMask {
    QRect rect;              // on the canvas
    QImage alpha;            // Format_Grayscale8, rect's size; 255 = shown
    quint8 defaultColor = 0; // outside rect
    bool disabled = false;
};

// One member of the tree to write: an ordinary layer or a group.
struct WriteNode {
    enum class Kind { Layer, Group };
    Kind kind = Kind::Layer;
    QString name; // written as the Pascal name and as the Unicode name
    QImage image; // Layer: its pixels (any format; written as 8-bit RGBA)
    // Layer: its pixels read row by row instead, never held whole; only as the one
    // member of a document of its own size, without a mask.
    PixelSource rows;
    QPoint topLeft; // Layer: where the image sits on the canvas
    std::optional<WriteMask> mask;
    bool closedFolder = false;       // Group: 'lsct' type 2 instead of 1
    std::vector<WriteNode> children; // Group: members, top-most first

    QSize size() const { return image.isNull() ? QSize(rows.width, rows.height) : image.size(); }
};

struct WriteOptions {
    int version = 1; // 1 = PSD, 2 = PSB
    bool rle = true; // PackBits; raw otherwise
};

// Writes an 8-bit RGB document with these members (top-most first, as a layers
// panel lists them) and a composite. The target is only ever replaced by a complete
// file: the data goes to a temporary file beside it, which is renamed over it.
// Raises AppError on failure, leaving no temporary file behind.
void writeDocument(const QString& path, QSize canvas, const std::vector<WriteNode>& members,
                   const WriteOptions& options = {});

} // namespace mf::psd
