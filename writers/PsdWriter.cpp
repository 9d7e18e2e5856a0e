#include "PsdWriter.h"

#include "AppError.h"
#include "FileErrors.h"
#include "MemoryBudget.h"
#include "PsdFormat.h"
#include "ReplacingFile.h"
#include "RowFilters.h"
#include "Yield.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace mf::psd {

namespace {

const QString DividerName = QStringLiteral("</Layer group>");

// One layer record in file order. Pointers refer into the caller's tree, which
// outlives the write.
struct Record {
    const WriteNode* node = nullptr;         // null for a bounding divider
    std::vector<const WriteMask*> ancestors; // enabled masks of the enclosing groups
    SectionDivider section = SectionDivider::None;
    std::vector<qint64> lengthFields; // file offsets of the channel length fields
};

// Bottom-first file order: a group's bounding divider, its members (bottom-most
// first), then the folder record that carries the group's name and mask.
void flatten(const std::vector<WriteNode>& members, std::vector<const WriteMask*>& ancestors,
             std::vector<Record>& out) {
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        const WriteNode& node = *it;
        if (node.kind == WriteNode::Kind::Group) {
            out.push_back({nullptr, {}, SectionDivider::Bounding, {}});
            const bool masked = node.mask && !node.mask->disabled;
            if (masked)
                ancestors.push_back(&*node.mask);
            flatten(node.children, ancestors, out);
            if (masked)
                ancestors.pop_back();
            out.push_back(
                {&node,
                 {},
                 node.closedFolder ? SectionDivider::ClosedFolder : SectionDivider::OpenFolder,
                 {}});
        } else {
            out.push_back({&node, ancestors, SectionDivider::None, {}});
        }
    }
}

// PackBits of one row, appended to out; returns the packed size. Runs of three or
// more equal bytes are repeats; a pair is a repeat only where no literal is open, so
// the worst case stays n + ceil(n / 128) bytes.
qsizetype packRow(const uchar* row, int n, QByteArray& out) {
    const qsizetype start = out.size();
    const auto runAt = [&](int i) {
        int run = 1;
        while (i + run < n && run < 128 && row[i + run] == row[i])
            ++run;
        return run;
    };
    int i = 0;
    while (i < n) {
        const int run = runAt(i);
        if (run >= 2) {
            out.append(char(1 - run));
            out.append(char(row[i]));
            i += run;
            continue;
        }
        int lit = 1;
        while (i + lit < n && lit < 128 &&
               !(i + lit + 2 < n && row[i + lit] == row[i + lit + 1] &&
                 row[i + lit] == row[i + lit + 2]))
            ++lit;
        out.append(char(lit - 1));
        out.append(reinterpret_cast<const char*>(row + i), lit);
        i += lit;
    }
    return out.size() - start;
}

// The byte of straight ARGB32 memory that holds component c of 0xAARRGGBB (0 = blue).
constexpr int byteOf(int c) {
    return Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? c : 3 - c;
}

class Writer {
public:
    Writer(const QString& path, QSize canvas, const WriteOptions& options)
        : path_(path), canvas_(canvas), version_(options.version),
          psb_(options.version == PsbVersion), rle_(options.rle), file_(path) {
        buffer_.reserve(kBufferBytes);
    }

    void write(const std::vector<WriteNode>& members);

private:
    [[noreturn]] void fail(err::Code code, const QString& why) const {
        throw code.saying(QStringLiteral("Cannot write the PSD file \"%1\": %2")
                              .arg(QDir::toNativeSeparators(path_), why));
    }
    [[noreturn]] void failIo() const {
        const int error = file_.error();
        // A folder in the way is refused as access is; what has no number of its own is
        // the host's failure.
        const err::Entry& entry = fileErrorEntry(error == EISDIR ? EACCES : error);
        fail(&entry == &err::FileAccess ? err::Automation : entry,
             error == EISDIR ? QStringLiteral("a folder of that name exists")
                             : file_.errorString());
    }

    void open();
    void checkSizes(const std::vector<Record>& records) const;

    // The many small fields go out in large writes.
    void put(const void* data, qint64 size) {
        if (qint64(buffer_.size()) + size > kBufferBytes)
            flush();
        if (size >= kBufferBytes) {
            if (file_.device().write(static_cast<const char*>(data), size) != size)
                failIo();
            return;
        }
        buffer_.append(static_cast<const char*>(data), size);
    }
    void flush() {
        if (!buffer_.isEmpty() &&
            file_.device().write(buffer_.constData(), buffer_.size()) != buffer_.size())
            failIo();
        buffer_.clear();
    }
    void put(const QByteArray& bytes) { put(bytes.constData(), bytes.size()); }
    void u8(quint8 v) { put(&v, 1); }
    // A big-endian field of 2, 4 or 8 bytes.
    void be(quint64 v, int bytes) {
        uchar b[8];
        putBeN(b, v, bytes);
        put(b, bytes);
    }
    void u16(quint16 v) { be(v, 2); }
    void u32(quint32 v) { be(v, 4); }
    void wide(quint64 v) { be(v, lengthBytes(version_)); } // 8 bytes in PSB
    void code(Key k) { put(k.data(), 4); }
    void zeros(qint64 n) {
        static const char none[8] = {};
        while (n > 0) {
            put(none, std::min<qint64>(n, 8));
            n -= 8;
        }
    }
    qint64 pos() { return file_.device().pos() + buffer_.size(); }
    void seek(qint64 at) {
        flush();
        if (!file_.device().seek(at))
            failIo();
    }
    // Writes v into an earlier placeholder of the given width, then returns to the end.
    void patch(qint64 at, quint64 v, int width) {
        const qint64 back = pos();
        seek(at);
        be(v, width);
        seek(back);
    }

    void writeHeader(bool hasLayers);
    void writeLayerInfo(std::vector<Record>& records);
    void writeRecord(Record& rec);
    void writeMaskData(const WriteMask* mask);
    void writeNames(const QString& name);
    void writeChannels(Record& rec);
    // Writes one channel (compression code + data) whose rows come from rowAt.
    template <typename RowFn> quint64 writeChannel(int width, int height, RowFn rowAt);
    void composite(const Record& rec, const QImage& rgba, const std::array<int, 4>& order);
    void writeComposite(bool hasLayers);
    // Writes rowCounts_ as the row table placed at tableAt, then returns to the end.
    void writeRowTable(qint64 tableAt);

    QString path_;
    QSize canvas_;
    int version_;
    bool psb_;
    bool rle_;
    static constexpr qint64 kBufferBytes = 1 << 20;
    ReplacingFile file_;
    QByteArray buffer_;
    QImage merged_;         // premultiplied RGBA, canvas-sized
    bool streamed_ = false; // one layer read row by row: no merged image
    const std::vector<WriteNode>* members_ = nullptr;
    QByteArray packed_;
    std::vector<quint32> rowCounts_;
};

void Writer::open() {
    if (!file_.open())
        failIo();
}

void Writer::checkSizes(const std::vector<Record>& records) const {
    const int limit = int(maxSide(version_));
    const auto tooLarge = [&](QSize s) { return s.width() > limit || s.height() > limit; };
    if (canvas_.width() < 1 || canvas_.height() < 1 || tooLarge(canvas_))
        throw err::InvalidCall.saying(
            QStringLiteral("A %1 document must be 1 to %2 pixels a side, not %3 x %4")
                .arg(psb_ ? QStringLiteral("PSB") : QStringLiteral("PSD"))
                .arg(limit)
                .arg(canvas_.width())
                .arg(canvas_.height()));
    for (const Record& rec : records) {
        if (!rec.node)
            continue;
        if (tooLarge(rec.node->size()))
            throw err::InvalidCall.saying(
                QStringLiteral("The layer \"%1\" is larger than %2 pixels a side")
                    .arg(rec.node->name)
                    .arg(limit));
        if (const auto& m = rec.node->mask) {
            if (m->rect.isValid() && m->alpha.size() != m->rect.size())
                throw err::InvalidCall.saying(
                    QStringLiteral("The mask of \"%1\" does not match its rectangle")
                        .arg(rec.node->name));
            if (tooLarge(m->rect.size()))
                throw err::InvalidCall.saying(
                    QStringLiteral("The mask of \"%1\" is larger than %2 pixels a side")
                        .arg(rec.node->name)
                        .arg(limit));
        }
    }
}

void Writer::write(const std::vector<WriteNode>& members) {
    members_ = &members;
    const bool anyRows = std::any_of(members.begin(), members.end(),
                                     [](const WriteNode& n) { return !n.rows.isEmpty(); });
    if (anyRows &&
        (members.size() != 1 || members[0].kind != WriteNode::Kind::Layer || members[0].mask ||
         members[0].topLeft != QPoint() || members[0].size() != canvas_))
        throw err::InvalidCall.saying(
            QStringLiteral("A layer read row by row must be the one member of a "
                           "document of its size"));
    std::vector<Record> records;
    std::vector<const WriteMask*> ancestors;
    flatten(members, ancestors, records);
    if (records.size() > size_t(MaxLayerRecords))
        throw err::InvalidCall.saying(QStringLiteral("A PSD document holds at most 32767 "
                                                     "layer records, not %1")
                                          .arg(records.size()));
    checkSizes(records);
    open();

    const bool hasLayers = !records.empty();
    writeHeader(hasLayers);

    const qint64 sectionAt = pos();
    wide(0);
    if (hasLayers)
        writeLayerInfo(records);
    u32(0); // global layer mask info
    patch(sectionAt, quint64(pos() - sectionAt - lengthBytes(version_)), lengthBytes(version_));

    writeComposite(hasLayers);
    merged_ = QImage();
    flush();
    if (!file_.commit())
        failIo();
}

void Writer::writeHeader(bool hasLayers) {
    code(key::Document);
    u16(quint16(version_));
    zeros(6);
    u16(hasLayers ? 4 : 3); // with layers the composite carries its transparency
    u32(quint32(canvas_.height()));
    u32(quint32(canvas_.width()));
    u16(8);
    u16(quint16(ColorMode::RGB));
    u32(0); // colour mode data
    u32(0); // image resources
}

void Writer::writeLayerInfo(std::vector<Record>& records) {
    const qint64 infoAt = pos();
    wide(0);
    u16(quint16(-qint16(records.size()))); // negative: merged alpha present
    for (Record& rec : records)
        writeRecord(rec);
    // The bottom record is a group's bounding divider, without a node, when a group is
    // the bottom-most member.
    streamed_ = records.front().node && !records.front().node->rows.isEmpty();
    if (!streamed_)
        merged_ =
            budgetedImage(canvas_.width(), canvas_.height(), QImage::Format_RGBA8888_Premultiplied);
    if (!streamed_ && merged_.isNull())
        throw err::OutOfMemory.saying(
            QStringLiteral("Not enough memory to compose the PSD file \"%1\"")
                .arg(QDir::toNativeSeparators(path_)));
    if (!streamed_)
        merged_.fill(Qt::transparent);
    for (Record& rec : records)
        writeChannels(rec);
    const int lengthWidth = lengthBytes(version_);
    qint64 infoLength = pos() - infoAt - lengthWidth;
    zeros(qint64(paddingTo(quint64(infoLength), 4)));
    infoLength = pos() - infoAt - lengthWidth;
    patch(infoAt, quint64(infoLength), lengthWidth);
}

void Writer::writeRecord(Record& rec) {
    const WriteNode* node = rec.node;
    const bool layer = rec.section == SectionDivider::None;
    const QRect bounds =
        layer && !node->size().isEmpty() ? QRect(node->topLeft, node->size()) : QRect();
    const WriteMask* mask = node && node->mask ? &*node->mask : nullptr;

    u32(quint32(bounds.isNull() ? 0 : bounds.top()));
    u32(quint32(bounds.isNull() ? 0 : bounds.left()));
    u32(quint32(bounds.isNull() ? 0 : bounds.top() + bounds.height()));
    u32(quint32(bounds.isNull() ? 0 : bounds.left() + bounds.width()));
    const int channels = mask ? 5 : 4;
    u16(quint16(channels));
    static const qint16 ids[5] = {channelId::Transparency, 0, 1, 2, channelId::UserMask};
    for (int c = 0; c < channels; ++c) {
        u16(quint16(ids[c]));
        rec.lengthFields.push_back(pos());
        wide(0);
    }
    code(key::Signature);
    code(blend::Normal);
    u8(255); // opacity
    u8(0);   // clipping: base
    // Photoshop always sets this bit; records whose pixels play no part say so.
    u8(layer ? layerFlag::Photoshop5 : layerFlag::Photoshop5 | layerFlag::PixelsIrrelevant);
    u8(0);

    const qint64 extraAt = pos();
    u32(0);
    writeMaskData(mask);
    u32(40); // neutral blending ranges: composite gray plus four channels
    for (int i = 0; i < 10; ++i)
        u32(0x0000FFFF);

    writeNames(node ? node->name : DividerName);

    if (!layer) {
        code(key::Signature);
        code(key::SectionDividerSetting);
        be(12, blockLengthBytes(version_, key::Signature, key::SectionDividerSetting));
        u32(quint32(rec.section));
        code(key::Signature);
        code(blend::PassThrough);
    }
    patch(extraAt, quint64(pos() - extraAt - 4), 4);
}

void Writer::writeMaskData(const WriteMask* mask) {
    if (!mask) {
        u32(0);
        return;
    }
    const QRect r = mask->rect.isValid() ? mask->rect : QRect();
    u32(MaskFixedBytes + 2); // padded to 20, as Photoshop writes it
    u32(quint32(r.isNull() ? 0 : r.top()));
    u32(quint32(r.isNull() ? 0 : r.left()));
    u32(quint32(r.isNull() ? 0 : r.top() + r.height()));
    u32(quint32(r.isNull() ? 0 : r.left() + r.width()));
    u8(mask->defaultColor);
    u8(mask->disabled ? maskFlag::Disabled : 0);
    zeros(2);
}

void Writer::writeNames(const QString& name) {
    // The legacy name holds at most 31 bytes, like Photoshop's; the full name is in 'luni'.
    QByteArray legacy;
    for (QChar ch : name) {
        if (legacy.size() == MaxLegacyNameBytes)
            break;
        legacy.append(ch.unicode() >= 0x20 && ch.unicode() < 0x7F ? char(ch.unicode()) : '?');
    }
    u8(quint8(legacy.size()));
    put(legacy);
    zeros(qint64(paddingTo(quint64(legacy.size()) + 1, 4)));

    const qsizetype units = name.size();
    const qint64 luniData = 4 + 2 * qint64(units);
    const qint64 luniLength = luniData + qint64(paddingTo(quint64(luniData), 4));
    code(key::Signature);
    code(key::UnicodeName);
    be(quint64(luniLength), blockLengthBytes(version_, key::Signature, key::UnicodeName));
    u32(quint32(units));
    for (QChar ch : name)
        u16(ch.unicode());
    zeros(luniLength - 4 - 2 * qint64(units));
}

template <typename RowFn> quint64 Writer::writeChannel(int width, int height, RowFn rowAt) {
    const qint64 start = pos();
    if (width <= 0 || height <= 0) {
        u16(quint16(Compression::Raw));
        return 2;
    }
    if (!rle_) {
        u16(quint16(Compression::Raw));
        for (int y = 0; y < height; ++y) {
            keepResponsive();
            put(rowAt(y), width);
        }
        return quint64(pos() - start);
    }
    u16(quint16(Compression::Rle));
    // Each packed row goes out as it is made; the row table before them is filled in
    // afterwards. Nothing plane-sized is held.
    const int countWidth = rleCountBytes(version_);
    const qint64 tableAt = pos();
    zeros(qint64(height) * countWidth);
    rowCounts_.assign(size_t(height), 0);
    for (int y = 0; y < height; ++y) {
        keepResponsive();
        packed_.clear();
        rowCounts_[size_t(y)] = quint32(packRow(rowAt(y), width, packed_));
        put(packed_);
    }
    writeRowTable(tableAt);
    return quint64(pos() - start);
}

void Writer::writeRowTable(qint64 tableAt) {
    const int countWidth = rleCountBytes(version_);
    QByteArray table(qsizetype(rowCounts_.size()) * countWidth, Qt::Uninitialized);
    uchar* at = reinterpret_cast<uchar*>(table.data());
    for (quint32 n : rowCounts_) {
        putBeN(at, n, countWidth);
        at += countWidth;
    }
    const qint64 end = pos();
    seek(tableAt);
    put(table);
    seek(end);
}

void Writer::writeChannels(Record& rec) {
    const WriteNode* node = rec.node;
    const bool layer = rec.section == SectionDivider::None;
    if (layer && !node->rows.isEmpty()) {
        // One pass over the rows per channel: one packed plane is all that is held.
        const int channels[4] = {3, 2, 1, 0}; // -1, 0, 1, 2 within straight ARGB32
        for (int c = 0; c < 4; ++c) {
            const std::unique_ptr<RowReader> rows = node->rows.open();
            std::vector<uchar> plane(size_t(node->rows.width));
            const quint64 length = writeChannel(node->rows.width, node->rows.height, [&](int) {
                const uchar* src =
                    reinterpret_cast<const uchar*>(rows->next()) + byteOf(channels[c]);
                for (size_t x = 0; x < plane.size(); ++x)
                    plane[x] = src[4 * x];
                return plane.data();
            });
            rows->finish();
            patch(rec.lengthFields[size_t(c)], length, lengthBytes(version_));
        }
        return;
    }
    QImage pixels;
    // Byte offsets of R, G, B and A within a pixel. The pictures the export saves are
    // straight ARGB32 and are read as they are, never copied.
    std::array<int, 4> order{0, 1, 2, 3};
    if (layer && !node->image.isNull()) {
        if (node->image.format() == QImage::Format_ARGB32) {
            pixels = node->image;
            order =
                Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? std::array{2, 1, 0, 3} : std::array{1, 2, 3, 0};
        } else {
            pixels = node->image.convertToFormat(QImage::Format_RGBA8888);
        }
        if (pixels.isNull())
            throw err::OutOfMemory.saying(
                QStringLiteral("Not enough memory to write the layer \"%1\"").arg(node->name));
        composite(rec, pixels, order);
    }
    std::vector<uchar> plane(size_t(std::max(pixels.width(), 0)));
    const int channels[4] = {3, 0, 1, 2}; // channel order -1, 0, 1, 2
    for (int c = 0; c < 4; ++c) {
        const int offset = order[size_t(channels[c])];
        const quint64 length = writeChannel(pixels.width(), pixels.height(), [&](int y) {
            const uchar* src = pixels.constScanLine(y) + offset;
            for (size_t x = 0; x < plane.size(); ++x)
                plane[x] = src[4 * x];
            return plane.data();
        });
        patch(rec.lengthFields[size_t(c)], length, lengthBytes(version_));
    }
    if (node && node->mask) {
        const WriteMask& m = *node->mask;
        QImage alpha =
            m.rect.isValid() ? m.alpha.convertToFormat(QImage::Format_Grayscale8) : QImage();
        const quint64 length = writeChannel(alpha.width(), alpha.height(),
                                            [&](int y) { return alpha.constScanLine(y); });
        patch(rec.lengthFields[4], length, lengthBytes(version_));
    }
}

// Normal alpha-over onto the merged image. Masks (the layer's own and those of its
// enclosing groups, when enabled) scale the layer's alpha; nothing else of
// Photoshop's compositing is modelled.
void Writer::composite(const Record& rec, const QImage& rgba, const std::array<int, 4>& order) {
    const WriteNode& node = *rec.node;
    std::vector<const WriteMask*> masks = rec.ancestors;
    if (node.mask && !node.mask->disabled)
        masks.push_back(&*node.mask);
    std::vector<QImage> grays;
    for (const WriteMask* m : masks)
        grays.push_back(m->rect.isValid() ? m->alpha.convertToFormat(QImage::Format_Grayscale8)
                                          : QImage());

    const QRect area = QRect(node.topLeft, rgba.size()) & merged_.rect();
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const uchar* src = rgba.constScanLine(y - node.topLeft.y());
        uchar* dst = merged_.scanLine(y);
        for (int x = area.left(); x <= area.right(); ++x) {
            const uchar* s = src + 4 * (x - node.topLeft.x());
            unsigned a = s[order[3]];
            for (size_t i = 0; i < masks.size() && a; ++i) {
                const WriteMask& m = *masks[i];
                const unsigned v = m.rect.contains(x, y)
                                       ? grays[i].constScanLine(y - m.rect.top())[x - m.rect.left()]
                                       : m.defaultColor;
                a = (a * v + 127) / 255;
            }
            if (!a)
                continue;
            uchar* d = dst + 4 * x;
            const unsigned keep = 255 - a;
            for (int k = 0; k < 3; ++k)
                d[k] = uchar((s[order[size_t(k)]] * a + d[k] * keep + 127) / 255);
            d[3] = uchar(a + (d[3] * keep + 127) / 255);
        }
    }
}

// The image data section: planar R, G, B and alpha, the colour matted on white as
// Photoshop stores it (stored = C·a + 255·(1 − a), i.e. premultiplied + 255 − a).
void Writer::writeComposite(bool hasLayers) {
    const int w = canvas_.width(), h = canvas_.height();
    const int planes = hasLayers ? 4 : 3;
    std::vector<uchar> row(size_t(w), 255);
    std::unique_ptr<RowReader> layerRows;
    const auto planeRow = [&](int c, int y) -> const uchar* {
        if (!hasLayers)
            return row.data(); // an empty document is white
        if (streamed_) {
            // The one layer over transparency, as the merged image would hold it.
            if (y == 0)
                layerRows = members_->front().rows.open();
            mattePlaneOnWhite(layerRows->next(), c, w, row.data());
            if (y == h - 1)
                layerRows->finish();
            return row.data();
        }
        const uchar* src = merged_.constScanLine(y);
        for (int x = 0; x < w; ++x) {
            const uchar* p = src + 4 * x;
            row[size_t(x)] = c == 3 ? p[3] : uchar(p[c] + 255 - p[3]);
        }
        return row.data();
    };

    if (!rle_) {
        u16(quint16(Compression::Raw));
        for (int c = 0; c < planes; ++c)
            for (int y = 0; y < h; ++y)
                put(planeRow(c, y), w);
        return;
    }
    u16(quint16(Compression::Rle));
    const int countWidth = rleCountBytes(version_);
    const qint64 tableAt = pos();
    zeros(qint64(planes) * h * countWidth);
    rowCounts_.assign(size_t(planes) * size_t(h), 0);
    for (int c = 0; c < planes; ++c) {
        for (int y = 0; y < h; ++y) {
            keepResponsive();
            packed_.clear();
            rowCounts_[size_t(c) * size_t(h) + size_t(y)] =
                quint32(packRow(planeRow(c, y), w, packed_));
            put(packed_);
        }
    }
    writeRowTable(tableAt);
}

} // namespace

void writeDocument(const QString& path, QSize canvas, const std::vector<WriteNode>& members,
                   const WriteOptions& options) {
    if (options.version != PsdVersion && options.version != PsbVersion)
        throw err::InvalidCall.saying(
            QStringLiteral("Unknown PSD version %1 (1 = PSD, 2 = PSB)").arg(options.version));
    // The temporary file goes unless commit() succeeds, also when an exception leaves the
    // writer.
    Writer(path, canvas, options).write(members);
}

} // namespace mf::psd
