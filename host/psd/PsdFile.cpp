/*
 * Maps a PSD or PSB file and turns its header, colour mode data, image resources and layer and
 * mask section into a document model of nested members, then serves each member's pixels as rows
 * on demand. PsdFile::open maps the descriptor, runs Parser over the mapped bytes, checks that the
 * file did not change while it was read, and releases the pages the parse touched. Parser walks
 * the mapping with bounded Cursors, fills the file's layer records and a parallel list of model
 * members, attaches pattern data, and finally nests the members into groups. pixels() hands out a
 * PixelSource whose open callback builds a MemberRowReader that can convert rows to sRGB, while
 * colour() builds the document's colour conversion once, under std::call_once.
 */
#include "PsdFile.h"

#include "AppError.h"
#include "ColourManagement.h"
#include "Descriptor.h"
#include "Fills.h"

#include <QFileInfo>
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <set>
#include <tuple>

namespace mf::psd {

// The overlap takes the larger top and left and the smaller bottom and right. When that is empty
// the default Rect is returned rather than an inverted one. For example, {0,0,10,10} with
// {20,20,30,30} gives top 20 and bottom 10, so the result is Rect{}.
Rect Rect::intersected(const Rect& o) const {
    Rect r{std::max(top, o.top), std::max(left, o.left), std::min(bottom, o.bottom),
           std::min(right, o.right)};
    if (r.isEmpty())
        return Rect{};
    return r;
}

PsdFile::~PsdFile() = default;

// Never returns normally: it throws an Automation error that names only the file's name, not its
// whole path. Every parsing failure goes through here, so the catch in PsdFile::open sees each
// one.
void PsdFile::fail(const QString& what) const {
    throw err::Automation.saying(QStringLiteral("Cannot read the document \"%1\": %2.")
                                     .arg(QFileInfo(path_).fileName(), what));
}

// Decoded ranges are dropped from the process's resident pages, so reading a large
// document layer by layer never keeps more than the layer at hand in memory.
void PsdFile::releasePages(quint64 offset, quint64 length) const {
    // The offset and length are byte positions in the mapping; releaseRange rounds its pointer
    // range to whole pages before it gets here, while open releases the whole file at once.
    file_.release(offset, length);
}

// Whatever was read from a file that changed meanwhile is not the document: a rewrite would
// decode as garbage, a cut as damage.
void PsdFile::checkUnchanged() const {
    // Called after parsing on success and on failure alike. If a rewrite or truncation caused a
    // parse error, this throws a new error that replaces the misleading one.
    if (file_.changed())
        fail(QStringLiteral("the file changed or was cut short while it was read"));
}

void PsdFile::releaseRange(const uchar* from, const uchar* to) const {
    // The page size is asked for once per process; the static keeps it for every later call.
    static const quint64 page = quint64(sysconf(_SC_PAGESIZE));
    // A missing mapping, or an empty or reversed range, releases nothing.
    if (!data_ || to <= from)
        return;
    // Only pages wholly inside the range: a neighbour's bytes may share its edge pages.
    const quint64 begin = (quint64(from - data_) + page - 1) / page * page;
    // begin rounds the start up to a page boundary and end rounds the end down. With 4096-byte
    // pages, the bytes from 100 to 9000 release only the page from 4096 to 8192.
    const quint64 end = quint64(to - data_) / page * page;
    // When no whole page lies inside the range nothing is released. For example, 100 to 4000 gives
    // begin 4096 and end 0.
    if (end > begin)
        releasePages(begin, end - begin);
}

namespace {

using model::Member;
using model::MemberKind;

// The record stores top, left, bottom, right; the model wants left, top, right, bottom.
model::Bounds boundsOf(const Rect& r) {
    return {r.left, r.top, r.right, r.bottom};
}

// Copies the four key bytes and derives the enumerated mode from those same bytes, so blendKey and
// blendMode always describe one key.
void setBlend(Member& m, Key key) {
    std::copy(key.begin(), key.end(), m.blendKey.begin());
    m.blendMode = model::blendModeOfKey(m.blendKey);
}

// A linear search, enough for the short key lists passed here.
bool isOneOf(Key k, std::initializer_list<Key> keys) {
    return std::find(keys.begin(), keys.end(), k) != keys.end();
}

// The additional information blocks that decide a layer's kind, as psd-tools decides it,
// except that a divider block of another type than a folder's does not hide what the other
// blocks say, and the legacy adjustment keys 'brit' and 'hue ' count alone too. Group only
// for folders.
struct KindClues {
    // Each flag latches to true once a block of its kind is seen in the record and is never
    // cleared, so the order of the blocks does not matter.
    bool text = false, smartObject = false, fill = false, adjustment = false, vector = false;

    void see(Key tag) {
        text = text || isOneOf(tag, {"TySh", "tySh"});
        smartObject = smartObject || isOneOf(tag, {"SoLd", "SoLE", "PlLd", "plLd"});
        fill = fill || isOneOf(tag, {"SoCo", "GdFl", "PtFl"});
        // psd-tools' adjustment keys, and the legacy ones Photoshop writes beside 'CgEd'
        // and 'hue2' (a file of another writer may carry them alone).
        adjustment = adjustment || isOneOf(tag, {"CgEd", "brit", "curv", "expA", "levl", "vibA",
                                                 "hue2", "hue ", "blnc", "blwh", "phfl", "mixr",
                                                 "clrL", "nvrt", "post", "thrs", "selc", "grdm"});
        vector = vector || isOneOf(tag, {"vogk", "vmsk", "vsms", "vstk", "vscg"});
    }
    // The precedence is a folder divider, then text, smart object, fill, adjustment, and last
    // plain pixels. A fill or plain layer becomes a Shape only when the pixels-irrelevant flag and
    // a vector block are both present. So 'SoCo' with 'vmsk' and the flag gives Shape, and the
    // same blocks without the flag give Fill.
    MemberKind kind(const Layer& layer, quint8 flags) const {
        if (isFolder(layer.divider))
            return MemberKind::Group;
        // A shape: vector data with a fill or nothing else, its pixels only their rendering
        // (the record's "pixel data irrelevant" flag).
        const bool shape = (flags & layerFlag::PixelsIrrelevant) && vector;
        if (text)
            return MemberKind::Text;
        if (smartObject)
            return MemberKind::SmartObject;
        if (fill)
            return shape ? MemberKind::Shape : MemberKind::Fill;
        if (adjustment)
            return MemberKind::Adjustment;
        return shape ? MemberKind::Shape : MemberKind::Pixel;
    }
};

} // namespace

// Only channels with a non-negative id count, so mask channels do not. A length of two bytes or
// less carries nothing beyond the channel's compression code.
bool Layer::hasPixelData() const {
    return std::any_of(channels.begin(), channels.end(),
                       [](const Channel& c) { return c.id >= 0 && c.length > 2; });
}

// Reads the structure. Every region has an explicit end; every read checks it in 64 bits.
class Parser {
public:
    // The parser writes straight into the PsdFile's header_, document_, layers_, palette_ and
    // offsets. It must run once, on a freshly mapped file, before anything reads them.
    explicit Parser(PsdFile& f) : f_(f) {}

    // A half-open region [pos, end) of the mapping, with a name used in error messages. Reads
    // advance pos and are checked so that it never passes end.
    struct Cursor {
        quint64 pos, end;
        const char* what;
    };

    // The order of the steps matters. Each section's length prefix is read from the file cursor,
    // and sub moves that cursor past the whole section, whatever the section's own parser
    // consumes. A section parser that stops early therefore does not shift where the next section
    // is read.
    void run() {
        Cursor file{0, f_.size_, "the file"};
        header(file);
        const quint32 modeLen = u32(file);
        Cursor modeData = sub(file, modeLen, "the colour mode data");
        // An indexed document is refused without a full palette. The first 768 bytes of the mode
        // data are copied, and any longer data is ignored.
        if (f_.header_.mode == ColorMode::Indexed) {
            if (modeLen < 768)
                f_.fail(QStringLiteral("the indexed colour palette is missing"));
            std::copy_n(f_.data_ + modeData.pos, 768, f_.palette_.begin());
        }
        const quint32 resLen = u32(file);
        Cursor resources = sub(file, resLen, "the image resources");
        imageResources(resources);
        // The width of this length field follows the version, as lengthBytes decides, and len
        // reads 4 or 8 bytes accordingly.
        const quint64 sectionLen = len(file);
        Cursor section = sub(file, sectionLen, "the layer and mask section");
        // The end of the layer and mask section is recorded even when the section is empty.
        f_.layerSectionEnd_ = section.end;
        if (sectionLen > 0)
            layerSection(section);
        // The composite's offset is recorded only when at least two bytes remain after the layer
        // section; otherwise it keeps its default.
        if (file.end - file.pos >= 2)
            f_.imageDataOffset_ = file.pos;
        // attachPatterns needs every member and every pattern block, so it runs after the whole
        // section has been read. buildTree moves members_ out, so it has to come last.
        attachPatterns();
        buildTree();
    }

private:
    PsdFile& f_;
    // Index i matches layers_[i], and buildTree relies on that pairing.
    std::vector<Member> members_; // one per record of layers_, in file order
    // Views into the mapping; they stay valid only while the mapping does.
    std::vector<QByteArrayView> patternBlocks_;
    int version() const { return f_.header_.version; }

    // The message names the region and the cursor's current byte, which is where the read would
    // have started.
    [[noreturn]] void truncated(const Cursor& c) {
        f_.fail(QStringLiteral("%1 ends too early (at byte %2)")
                    .arg(QString::fromLatin1(c.what))
                    .arg(c.pos));
    }
    // Compares n with the bytes that remain instead of computing pos + n, so even a huge n read
    // from the file cannot wrap around.
    void need(const Cursor& c, quint64 n) {
        if (n > c.end - c.pos)
            truncated(c);
    }
    // Every fixed-size read goes through here, and so through need, before it touches the mapping.
    const uchar* at(Cursor& c, quint64 n) {
        need(c, n);
        const uchar* p = f_.data_ + c.pos;
        c.pos += n;
        return p;
    }
    quint8 u8(Cursor& c) { return *at(c, 1); }
    quint16 u16(Cursor& c) { return be16(at(c, 2)); }
    quint32 u32(Cursor& c) { return be32(at(c, 4)); }
    // Two big-endian 32-bit halves, high half first.
    quint64 u64(Cursor& c) {
        const quint64 hi = u32(c);
        return hi << 32 | u32(c);
    }
    quint64 len(Cursor& c) { return lengthBytes(version()) == 8 ? u64(c) : u32(c); }
    Key code(Cursor& c) { return Key::at(at(c, 4)); }
    void skip(Cursor& c, quint64 n) { at(c, n); }
    // A region of n bytes starting at the cursor, which moves past it.
    Cursor sub(Cursor& c, quint64 n, const char* what) {
        if (n > c.end - c.pos)
            f_.fail(QStringLiteral("%1 (%2 bytes at byte %3) do not fit in %4")
                        .arg(QString::fromLatin1(what))
                        .arg(n)
                        .arg(c.pos)
                        .arg(QString::fromLatin1(c.what)));
        Cursor r{c.pos, c.pos + n, what};
        c.pos += n;
        return r;
    }
    // Each edge is read unsigned and reinterpreted as signed, so 0xFFFFFFF6 becomes -10. A layer
    // may therefore start left of or above the canvas.
    Rect rect(Cursor& c) {
        Rect r;
        r.top = qint32(u32(c));
        r.left = qint32(u32(c));
        r.bottom = qint32(u32(c));
        r.right = qint32(u32(c));
        return r;
    }

    void header(Cursor& c) {
        // The whole fixed header must fit and the signature must be at byte 0 before any field is
        // read.
        if (c.end < HeaderBytes || !key::Document.isAt(f_.data_))
            f_.fail(QStringLiteral("it is not a PSD or PSB document"));
        skip(c, 4);
        Header& h = f_.header_;
        h.version = u16(c);
        if (h.version != PsdVersion && h.version != PsbVersion)
            f_.fail(QStringLiteral("unknown version %1").arg(h.version));
        skip(c, 6);
        h.channels = u16(c);
        h.height = u32(c);
        h.width = u32(c);
        h.depth = u16(c);
        const quint16 mode = u16(c);
        // Any count the 16-bit field holds is taken: layers never depend on it, and the
        // composite reads only the planes it needs, each checked against the file.
        if (h.channels < 1)
            f_.fail(QStringLiteral("it has no channels"));
        // The largest side depends on the version; both sides must also be at least one pixel.
        const qint64 limit = maxSide(h.version);
        if (h.width < 1 || h.height < 1 || h.width > limit || h.height > limit)
            f_.fail(QStringLiteral("the size %1 x %2 is outside the limits of the format (%3 a "
                                   "side)")
                        .arg(h.width)
                        .arg(h.height)
                        .arg(limit));
        if (h.depth != 1 && h.depth != 8 && h.depth != 16 && h.depth != 32)
            f_.fail(QStringLiteral("the depth of %1 bits is not supported").arg(h.depth));
        // Any mode value not listed here is refused before it is cast and stored.
        switch (ColorMode(mode)) {
        case ColorMode::Bitmap:
        case ColorMode::Grayscale:
        case ColorMode::Indexed:
        case ColorMode::RGB:
        case ColorMode::CMYK:
        case ColorMode::Multichannel:
        case ColorMode::Duotone:
        case ColorMode::Lab:
            break;
        default:
            f_.fail(QStringLiteral("the colour mode %1 is not supported").arg(mode));
        }
        h.mode = ColorMode(mode);
        // This holds in both directions: a Bitmap document at 8 bits and an RGB document at 1 bit
        // both fail.
        if ((h.mode == ColorMode::Bitmap) != (h.depth == 1))
            f_.fail(QStringLiteral("a depth of 1 bit goes only with the Bitmap mode"));
        if (h.mode == ColorMode::Indexed && h.depth != 8)
            f_.fail(QStringLiteral("an indexed document must have a depth of 8 bits"));
        // The model takes the header's values only after all of them passed the checks above.
        model::Document& d = f_.document_;
        d.width = h.width;
        d.height = h.height;
        d.colourMode = model::ColourMode(h.mode);
        d.depth = h.depth;
        d.channels = h.channels;
    }

    // Only the ICC profile is taken. Resources were never needed to read the layers: a
    // block that does not fit ends the walk instead of refusing the document.
    void imageResources(Cursor& c) {
        // Real profiles stay below a few MiB; a crafted length must not copy the file.
        constexpr quint32 kMaxProfile = 64u << 20;
        // Each block is a 4-byte signature, a 2-byte id, a padded name, a 4-byte size, and then
        // data padded to an even length. Twelve bytes is the smallest such header.
        while (c.end - c.pos >= 12) {
            skip(c, 4); // '8BIM', or another writer's signature
            const quint16 id = u16(c);
            // The name's length byte plus one, rounded up to an even count. A length byte of 0
            // takes 2 bytes, and one of 4 or 5 takes 6.
            const quint64 nameBytes = (quint64(f_.data_[c.pos]) + 2) & ~quint64(1);
            // The four bytes added here are the size field that follows the name. A block that
            // overruns ends the walk silently.
            if (nameBytes + 4 > c.end - c.pos)
                return;
            skip(c, nameBytes);
            const quint32 size = u32(c);
            if (size > c.end - c.pos)
                return;
            // Only the first four bytes of id 1037 are used, read as a signed big-endian integer.
            if (id == 1037 && size >= 4) {
                const uchar* p = f_.data_ + c.pos;
                f_.document_.globalAngle = double(
                    qint32(quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3]));
            }
            // A later block with id 1039 replaces an earlier one. A profile above the limit is
            // skipped and leaves any earlier profile in place.
            if (id == 1039 && size > 0 && size <= kMaxProfile)
                f_.document_.iccProfile =
                    QByteArray(reinterpret_cast<const char*>(f_.data_ + c.pos), qsizetype(size));
            // Skips the data and its pad byte. The skip is clamped, so a last odd-sized block that
            // lacks its pad byte ends the walk without failing.
            skip(c, std::min<quint64>(size + (size & 1), c.end - c.pos));
        }
    }

    void layerSection(Cursor& section) {
        const quint64 infoLen = len(section);
        Cursor info = sub(section, infoLen, "the layer info");
        // Empty layer info leaves layers_ empty, so a layer info block among the global blocks may
        // supply the layers instead.
        if (infoLen > 0)
            layerInfo(info);
        // With fewer than four bytes left there is no mask length to read; globalBlocks then stops
        // at once, because it needs twelve bytes.
        if (section.end - section.pos >= 4) {
            const quint32 maskLen = u32(section);
            // Other writers get this length wrong; the global blocks after it are optional.
            if (maskLen > section.end - section.pos)
                return;
            skip(section, maskLen);
        }
        globalBlocks(section);
    }

    // Looks without moving any cursor. Checking end < 4 before pos > end - 4 keeps the subtraction
    // from wrapping.
    bool signatureAt(quint64 pos, quint64 end) const {
        if (end < 4 || pos > end - 4)
            return false;
        const Key signature = Key::at(f_.data_ + pos);
        return signature == key::Signature || signature == key::Signature64;
    }

    void globalBlocks(Cursor& c) {
        // Renaming the cursor changes only what later error messages call this region.
        c.what = "the global layer information";
        while (c.end - c.pos >= 12) {
            if (!signatureAt(c.pos, c.end))
                return;
            const Key signature = code(c);
            const Key tag = code(c);
            quint64 length;
            // blockLengthBytes decides from the version, signature and key whether this block's
            // length is 4 or 8 bytes wide.
            if (blockLengthBytes(version(), signature, tag) == 8) {
                length = u64(c);
            } else {
                const quint64 start = c.pos;
                length = u32(c);
                // Unknown keys of PSB files may still carry 8-byte lengths.
                const quint64 next = c.pos + length + paddingTo(length, 4);
                // For PSB, the 4-byte reading is dropped when it overruns the region or when the
                // block it implies next has no signature, and the length is read again as 8 bytes.
                // For example, bytes 00 00 00 00 00 00 01 00 read as 4 bytes give 0, the next
                // position has no signature, and the 8-byte reading gives 256.
                if (version() == PsbVersion && c.end - c.pos >= 8 &&
                    (length > c.end - c.pos || (next < c.end && !signatureAt(next, c.end)))) {
                    c.pos = start;
                    length = u64(c);
                }
            }
            Cursor block = sub(c, length, "a global information block");
            if (tag == key::LayerInfo16 || tag == key::LayerInfo32 || tag == key::LayerInfo) {
                // Only while no layers were read: the section's own layer info wins, and of
                // several such global blocks only the first is used.
                if (f_.layers_.empty()) {
                    block.what = "the layer info";
                    layerInfo(block);
                }
            } else if (tag == key::MergedTransparency16 || tag == key::MergedTransparency32 ||
                       tag == key::MergedTransparency) {
                // The presence of the block alone sets the flag; its content is not read.
                f_.mergedAlpha_ = true;
            } else if (isOneOf(tag, {key::Patterns, key::Patterns16, key::Patterns32})) {
                // Pattern blocks are only kept as views here. They are decoded later, and only if
                // some member names a pattern.
                patternBlocks_.push_back(bytesOf(block));
            }
            // The block's length is padded to a multiple of four, and the pad is clamped at the
            // end of the region.
            c.pos += std::min<quint64>(paddingTo(length, 4), c.end - c.pos);
        }
    }

    void layerInfo(Cursor& info) {
        // The count is signed. A negative count marks merged alpha, and its magnitude is the layer
        // count, so -3 gives three layers.
        const qint16 count = qint16(u16(info));
        if (count < 0)
            f_.mergedAlpha_ = true;
        const int n = std::abs(int(count));
        // Bound the count by the smallest records before reserving anything.
        if (quint64(n) * MinRecordBytes > info.end - info.pos)
            f_.fail(QStringLiteral("%1 layer records do not fit in the layer info").arg(n));
        std::vector<Layer> layers(static_cast<size_t>(n));
        std::vector<Member> members(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            record(info, layers[size_t(i)], members[size_t(i)], i);
        // Channel data follows all the records: record by record, each channel's bytes start right
        // after the previous channel's. This loop assigns those offsets.
        quint64 data = info.pos;
        for (int i = 0; i < n; ++i) {
            for (Channel& ch : layers[size_t(i)].channels) {
                // Each length is compared with the bytes that remain instead of adding it to data,
                // so a large length cannot wrap.
                if (ch.length > info.end - data)
                    f_.fail(QStringLiteral("the channel data of layer %1 do not fit in the layer "
                                           "info")
                                .arg(i + 1));
                ch.offset = data;
                data += ch.length;
            }
        }
        // layers_ and members_ are assigned only after every record and every channel has fit.
        f_.layers_ = std::move(layers);
        members_ = std::move(members);
    }

    void record(Cursor& c, Layer& layer, Member& m, int index) {
        c.what = "a layer record";
        layer.rect = rect(c);
        const quint16 nch = u16(c);
        // The channel entries are checked against the bytes left before resize, so the count
        // cannot allocate more entries than the record can hold.
        need(c, nch * quint64(channelEntryBytes(version())));
        layer.channels.resize(nch);
        for (Channel& ch : layer.channels) {
            ch.id = qint16(u16(c));
            ch.length = len(c);
        }
        // Every record must carry the signature before its blend key; a record without it fails
        // the document.
        if (code(c) != key::Signature)
            f_.fail(QStringLiteral("the record of layer %1 has no blend mode signature")
                        .arg(index + 1));
        layer.blendMode = code(c);
        m.opacity = u8(c);
        // Clipping is on only for the exact value 1.
        m.clipping = u8(c) == 1;
        const quint8 flags = u8(c);
        skip(c, 1); // filler
        // The extra data is its own region: mask, ranges, name and blocks are read inside it, and
        // the record cursor has already moved past all of it.
        Cursor extra = sub(c, u32(c), "the extra data of a layer record");
        maskData(extra, layer, m);
        // A range other than 0 0 255 255 sets blendIf. Trailing bytes fewer than four are not
        // read.
        const Cursor ranges = sub(extra, u32(extra), "the blending ranges");
        // Each range is black low and high, white low and high: 0 0 255 255 blends as if
        // there were none.
        for (quint64 at = ranges.pos; at + 4 <= ranges.end; at += 4)
            m.blendIf = m.blendIf || f_.data_[at] != 0 || f_.data_[at + 1] != 0 ||
                        f_.data_[at + 2] != 0xFF || f_.data_[at + 3] != 0xFF;
        // A Latin-1 Pascal name, padded so that the length byte and the name fill a multiple of
        // four bytes. The skip is clamped at the region's end.
        const quint8 nameLen = u8(extra);
        const uchar* name = at(extra, nameLen);
        layer.name = QString::fromLatin1(reinterpret_cast<const char*>(name), nameLen);
        skip(extra, std::min<quint64>(paddingTo(1 + nameLen, 4), extra.end - extra.pos));
        // The blocks may replace layer.name with the Unicode name, which is why m.name is set only
        // after they are read.
        const KindClues clues = additionalInfo(extra, layer, m);

        // A group's blend key is set from the divider's key when there is one, and from the
        // record's key otherwise.
        m.kind = clues.kind(layer, flags);
        m.name = layer.name;
        m.visible = !(flags & layerFlag::Hidden);
        // A group's mode is its divider's.
        setBlend(m,
                 m.isGroup() ? layer.sectionBlendMode.value_or(layer.blendMode) : layer.blendMode);
        m.bounds = boundsOf(layer.rect);
        m.hasPixelData = layer.hasPixelData();
        // The record index ties the member back to its entry in layers_ after the tree is built.
        m.record = index;
    }

    // The fields of one mask as the record stores them, gathered before the code decides which
    // mask applies.
    struct MaskPart {
        Rect rect;
        quint8 defaultColor = 0, flags = 0;
    };
    // The model's view of a raster mask. It is marked present even when the mask is disabled, so
    // the disabled state is still reported.
    static model::RasterMask rasterMask(const MaskPart& p) {
        model::RasterMask r;
        r.present = true;
        r.bounds = boundsOf(p.rect);
        r.defaultColour = p.defaultColor;
        r.disabled = p.flags & maskFlag::Disabled;
        r.positionRelative = p.flags & maskFlag::PositionRelative;
        r.invert = p.flags & maskFlag::Invert;
        return r;
    }

    void maskData(Cursor& extra, Layer& layer, Member& m) {
        const quint32 maskLen = u32(extra);
        Cursor mask = sub(extra, maskLen, "the layer mask data");
        // Data shorter than the fixed part carries no mask fields; the extra cursor is already
        // past it.
        if (maskLen < MaskFixedBytes)
            return;
        MaskPart user, real;
        user.rect = rect(mask);
        user.defaultColor = u8(mask);
        user.flags = u8(mask);
        // The real user mask's flags, default colour and rectangle follow the fixed part.
        const bool hasReal =
            maskLen >= MaskFixedBytes + 18 && hasChannel(layer, channelId::RealUserMask);
        // The real user mask's fields are read only when the data reaches 18 bytes beyond the
        // fixed part and the layer has a channel with that id.
        if (hasReal) {
            real.flags = u8(mask);
            real.defaultColor = u8(mask);
            real.rect = rect(mask);
        }
        // The real user mask takes precedence; a mask rendered from vector data is not
        // applied, as vector masks are not.
        const bool userIsPixels =
            hasChannel(layer, channelId::UserMask) && !(user.flags & maskFlag::FromRendering);
        // An enabled real mask is used first. When the real mask is disabled or absent, an enabled
        // user mask made of pixels is used.
        if (hasReal && !(real.flags & maskFlag::Disabled)) {
            layer.hasMask = true;
            layer.mask = Mask{real.rect, real.defaultColor, channelId::RealUserMask};
        } else if (userIsPixels && !(user.flags & maskFlag::Disabled)) {
            layer.hasMask = true;
            layer.mask = Mask{user.rect, user.defaultColor, channelId::UserMask};
        }
        // The model describes the real mask when there is one and the user mask otherwise, whether
        // or not that mask is applied.
        if (hasReal || userIsPixels)
            m.mask = rasterMask(hasReal ? real : user);
        // The parameters are read from whatever remains in the mask region after the fields above.
        if (user.flags & maskFlag::HasParameters)
            maskParameters(mask, m);
    }

    // Densities and feathers, each there when its bit says so. They were never needed to
    // read the layers: values that do not fit are left out instead of refusing the document.
    void maskParameters(Cursor& c, Member& m) {
        // Each value is read only when its bit is set and its bytes remain. A missing value leaves
        // the member's field unchanged, and the order is fixed: user density, user feather, vector
        // density, vector feather.
        if (c.end - c.pos < 1)
            return;
        const quint8 present = u8(c);
        const auto density = [&](quint8 bit, quint8& out) {
            if ((present & bit) && c.end - c.pos >= 1)
                out = u8(c);
        };
        const auto feather = [&](quint8 bit, double& out) {
            if ((present & bit) && c.end - c.pos >= 8)
                out = beDouble(at(c, 8));
        };
        density(maskParameter::UserDensity, m.mask.density);
        feather(maskParameter::UserFeather, m.mask.feather);
        density(maskParameter::VectorDensity, m.vectorMask.density);
        feather(maskParameter::VectorFeather, m.vectorMask.feather);
    }

    KindClues additionalInfo(Cursor& extra, Layer& layer, Member& m) {
        extra.what = "the additional information of a layer record";
        KindClues clues;
        // The walk ends at a position without a signature or with fewer than twelve bytes left, so
        // trailing bytes of the region are ignored.
        while (extra.end - extra.pos >= 12) {
            if (!signatureAt(extra.pos, extra.end))
                break;
            const Key signature = code(extra);
            const Key tag = code(extra);
            const quint64 length =
                blockLengthBytes(version(), signature, tag) == 8 ? u64(extra) : u32(extra);
            // Each block gets its own region, so its parser cannot read into the next block
            // whatever it reads or skips.
            Cursor block = sub(extra, length, "an additional information block");
            // Every block key counts toward the kind, including keys whose content is not read
            // here.
            clues.see(tag);
            if (tag == key::UnicodeName && length >= 4) {
                unicodeName(block, layer);
            } else if ((tag == key::SectionDividerSetting ||
                        tag == key::NestedSectionDividerSetting) &&
                       length >= 4) {
                // The divider's blend key is read only from the plain divider key, only when at
                // least 12 bytes are present and a signature sits at byte 4.
                layer.divider = sectionDivider(u32(block));
                if (tag == key::SectionDividerSetting && length >= 12 &&
                    signatureAt(block.pos, block.end)) {
                    skip(block, 4);
                    layer.sectionBlendMode = code(block);
                }
            } else if (tag == key::FillOpacity && length >= 1) {
                m.fillOpacity = u8(block);
            } else if ((tag == key::VectorMask || tag == key::VectorMaskShape) && length >= 8) {
                vectorMask(block, m.vectorMask);
            } else if (tag == key::SolidColourFill) {
                m.fillColour = solidColour(block);
            } else if (tag == key::GradientFill) {
                m.gradientFill = gradientFillOf(bytesOf(block));
            } else if (tag == key::PatternFill) {
                m.patternFill = patternFillOf(bytesOf(block));
            } else if (tag == key::Effects || tag == key::EffectsOfGroup) {
                // lfx2-style effects record both that effects exist and which of them are enabled;
                // the legacy key records only that effects exist.
                m.hasEffects = true;
                m.enabledEffects = enabledEffects(block, m);
            } else if (tag == key::EffectsLegacy) {
                m.hasEffects = true;
            } else if (tag == key::Artboard) {
                m.artboard = artboard(block);
            } else if (tag == key::Knockout && length >= 1) {
                m.knockout = u8(block) != 0;
            } else if (tag == key::BlendInteriorElements && length >= 1) {
                m.blendInteriorAsGroup = u8(block) != 0;
            } else if (tag == key::BlendClippingElements && length >= 1) {
                m.blendClippedAsGroup = u8(block) != 0;
            }
            // Other writers' odd lengths: skip a pad byte when the signature follows it.
            if ((length & 1) && extra.end - extra.pos >= 1 && !signatureAt(extra.pos, extra.end) &&
                signatureAt(extra.pos + 1, extra.end))
                skip(extra, 1);
        }
        return clues;
    }

    // Which kinds of effect the 'lfx2' descriptor enables: each one's own, or any instance's
    // of a multi-effect list, unless the master switch is off.
    std::optional<quint16> enabledEffects(const Cursor& block, model::Member& m) {
        // The first eight bytes of the block are skipped before the descriptor; a block too short
        // for them enables nothing known.
        if (block.end - block.pos < 8)
            return std::nullopt;
        const auto d = parseDescriptor(
            QByteArrayView(f_.data_ + block.pos + 8, qsizetype(block.end - block.pos - 8)));
        if (!d)
            return std::nullopt;
        // With the master switch off, nothing is enabled, and the function returns before overlays
        // and shadows are gathered.
        if (!d->flagAt("masterFXSwitch", true))
            return quint16(0);
        using model::Effect;
        // Each row pairs a single-effect key and an optional list key with the bit that is set in
        // the result.
        static const std::array<std::tuple<const char*, const char*, Effect>, model::kEffectKinds>
            keys{{{"DrSh", "dropShadowMulti", Effect::DropShadow},
                  {"OrGl", nullptr, Effect::OuterGlow},
                  {"patternFill", nullptr, Effect::PatternOverlay},
                  {"GrFl", "gradientFillMulti", Effect::GradientOverlay},
                  {"SoFi", "solidFillMulti", Effect::ColourOverlay},
                  {"ChFX", nullptr, Effect::Satin},
                  {"IrGl", nullptr, Effect::InnerGlow},
                  {"IrSh", "innerShadowMulti", Effect::InnerShadow},
                  {"FrFX", "frameFXMulti", Effect::Stroke},
                  {"ebbl", nullptr, Effect::Bevel}}};
        quint16 enabled = 0;
        // An effect is on when its single entry says 'enab' is true, or when any instance of its
        // list does.
        for (const auto& [single, multi, kind] : keys) {
            bool on = false;
            if (const DescriptorValue* one = d->get(single))
                on = one->flagAt("enab", false);
            if (const DescriptorValue* many = multi ? d->get(multi) : nullptr)
                for (const DescriptorValue& instance : many->list)
                    on = on || instance.flagAt("enab", false);
            if (on)
                enabled |= quint16(1u << unsigned(kind));
        }
        m.overlays = overlays(*d, enabled);
        // Shadows and glows, outer and inner (glows ignore the light: they have no offset).
        using Effects = std::vector<model::OuterEffect> model::Member::*;
        static const std::array<std::tuple<Effects, const char*, const char*, Effect>, 4> cast{
            {{&model::Member::dropShadows, "DrSh", "dropShadowMulti", Effect::DropShadow},
             {&model::Member::outerGlows, "OrGl", nullptr, Effect::OuterGlow},
             {&model::Member::innerShadows, "IrSh", "innerShadowMulti", Effect::InnerShadow},
             {&model::Member::innerGlows, "IrGl", nullptr, Effect::InnerGlow}}};
        // Each shadow or glow vector is filled only when its bit is enabled and emptied otherwise,
        // so a disabled effect leaves no stale instances.
        for (const auto& [field, single, multi, kind] : cast)
            m.*field = enabled & (1u << unsigned(kind))
                           ? outerEffects(*d, single, multi, f_.document_.globalAngle)
                           : std::vector<model::OuterEffect>();
        return enabled;
    }

    // The enabled instances of the effect under `single` or the list `multi`, bottom-most
    // first: a list names the top-most first, as the layer style dialog shows it (a guess no
    // document here settles).
    static std::vector<const DescriptorValue*> instances(const DescriptorValue& d,
                                                         const char* single, const char* multi) {
        std::vector<const DescriptorValue*> found;
        // When a list is present the single entry is ignored. The found entries are reversed and
        // the disabled ones then dropped: [A on, B off, C on] gives [C, A].
        if (const DescriptorValue* many = multi ? d.get(multi) : nullptr)
            for (const DescriptorValue& instance : many->list)
                found.push_back(&instance);
        else if (const DescriptorValue* one = d.get(single))
            found.push_back(one);
        std::reverse(found.begin(), found.end());
        std::erase_if(found, [](const DescriptorValue* e) { return !e->flagAt("enab", false); });
        return found;
    }

    static std::optional<QRgb> rgbOf(const DescriptorValue& e) {
        const DescriptorValue* c = e.get("Clr ");
        // Only colours with the RGBC descriptor id are read. Each channel is clamped to 0 to 255
        // and rounded.
        if (!c || c->id != "RGBC")
            return std::nullopt;
        const auto channel = [&](const char* key) {
            return int(std::lround(std::clamp(c->numberAt(key), 0.0, 255.0)));
        };
        return qRgb(channel("Rd  "), channel("Grn "), channel("Bl  "));
    }

    // Shadows (`multi` given) or glows, outer or inner: the enabled instances.
    static std::vector<model::OuterEffect> outerEffects(const DescriptorValue& d,
                                                        const char* single, const char* multi,
                                                        double globalAngle) {
        // 'Scl ' is a percentage clamped to 1 to 1000, so 200 doubles every distance and size
        // below.
        const double scale = std::clamp(d.numberAt("Scl ", 100), 1.0, 1000.0) / 100;
        const bool glow = !multi;
        std::vector<model::OuterEffect> shadows;
        for (const DescriptorValue* e : instances(d, single, multi)) {
            model::OuterEffect s;
            // A glow drawn with a gradient gets no colour.
            s.colour = e->get("Grad") ? std::nullopt : rgbOf(*e); // gradient glows: not drawn
            const model::BlendMode mode = model::blendModeOfDescriptorName(e->enumAt("Md  "));
            // When the descriptor's mode is unknown or missing, glows default to Screen and
            // shadows to Multiply.
            s.mode = mode != model::BlendMode::Unknown ? mode
                     : glow                            ? model::BlendMode::Screen
                                                       : model::BlendMode::Multiply;
            s.opacity = float(std::clamp(e->numberAt("Opct", 75), 0.0, 100.0) / 100);
            // The global angle is used unless 'uglg' is false; then the effect's own 'lagl' is
            // used, defaulting to 120.
            s.angle = e->flagAt("uglg", true) ? globalAngle : e->numberAt("lagl", 120);
            // Bounded like the host's own limits (30000 px, 250 px a size), scaled.
            s.distance = std::clamp(e->numberAt("Dstn", 0), 0.0, 30000.0) * scale;
            s.spread = std::clamp(e->numberAt("Ckmt", 0), 0.0, 100.0);
            s.size = std::clamp(e->numberAt("blur", 0), 0.0, 250.0) * scale;
            s.knockout = !glow && e->flagAt("layerConceals", true);
            s.fromCentre = e->enumAt("glwS") == "SrcC";
            // A glow has no offset, so its distance is zeroed; its range is clamped to 1 to 100,
            // and any technique other than 'PrBL' counts as exact.
            if (glow) {
                s.distance = 0;
                s.range = std::clamp(e->numberAt("Inpr", 50), 1.0, 100.0);
                s.exact = e->enumAt("GlwT") != "PrBL";
            }
            s.noise = std::clamp(e->numberAt("Nose", 0), 0.0, 100.0);
            // A contour is plain when every point has equal horizontal and vertical values. A
            // curve with no points counts as plain.
            if (const DescriptorValue* curve = e->get("TrnS"))
                if (const DescriptorValue* points = curve->get("Crv "))
                    s.plainContour = std::all_of(
                        points->list.begin(), points->list.end(), [](const DescriptorValue& p) {
                            return p.numberAt("Hrzn") == p.numberAt("Vrtc");
                        });
            shadows.push_back(s);
        }
        return shadows;
    }

    // The enabled pattern, gradient and colour overlays, in the order the host draws them.
    static std::vector<model::Overlay> overlays(const DescriptorValue& d, quint16 enabled) {
        using model::Effect;
        // The fixed order of the table is the drawing order: pattern, then gradient, then colour.
        static const std::array<std::tuple<const char*, const char*, Effect>, 3> kinds{
            {{"patternFill", nullptr, Effect::PatternOverlay},
             {"GrFl", "gradientFillMulti", Effect::GradientOverlay},
             {"SoFi", "solidFillMulti", Effect::ColourOverlay}}};
        std::vector<model::Overlay> overlays;
        for (const auto& [single, multi, kind] : kinds) {
            if (!(enabled & (1u << unsigned(kind))))
                continue;
            for (const DescriptorValue* e : instances(d, single, multi)) {
                model::Overlay o;
                o.kind = kind;
                o.mode = model::blendModeOfDescriptorName(e->enumAt("Md  "));
                o.opacity = float(std::clamp(e->numberAt("Opct", 100), 0.0, 100.0) / 100);
                if (kind == Effect::ColourOverlay)
                    o.colour = rgbOf(*e);
                else if (kind == Effect::GradientOverlay)
                    o.gradient = gradientOf(*e);
                else
                    o.pattern = patternOf(*e);
                overlays.push_back(std::move(o));
            }
        }
        return overlays;
    }

    // An artboard's rectangle and background: 1 white, 2 black, 3 transparent, 4 its colour.
    std::optional<model::Artboard> artboard(const Cursor& block) {
        // A block without a readable descriptor or without 'artboardRect' gives no artboard.
        const auto d = versionedDescriptor(
            QByteArrayView(f_.data_ + block.pos, qsizetype(block.end - block.pos)));
        const DescriptorValue* rect = d ? d->get("artboardRect") : nullptr;
        if (!rect)
            return std::nullopt;
        const auto edge = [&](const char* key) {
            // The edges are clamped to plus or minus 1e9 before the cast, so a huge double cannot
            // overflow qint64.
            return qint64(std::clamp(rect->numberAt(key), -1e9, 1e9));
        };
        model::Artboard a;
        a.rect = {edge("Left"), edge("Top "), edge("Rght"), edge("Btom")};
        const DescriptorValue* colour = d->get("Clr ");
        const auto channel = [&](const char* key) {
            return int(std::lround(std::clamp(colour->numberAt(key), 0.0, 255.0)));
        };
        // A missing type reads as 1. Type 4 without a colour falls through to white, and any type
        // other than 2, 3 or 4 gives white.
        switch (int(d->numberAt("artboardBackgroundType", 1))) {
        case 2:
            a.background = qRgb(0, 0, 0);
            break;
        case 3:
            break;
        case 4:
            if (colour) {
                a.background = qRgb(channel("Rd  "), channel("Grn "), channel("Bl  "));
                break;
            }
            [[fallthrough]];
        default:
            a.background = qRgb(255, 255, 255);
        }
        return a;
    }

    // The RGB colour of a solid fill's descriptor: its 'Rd  ', 'Grn ' and 'Bl  ' doubles,
    // 0 to 255. Colours of other models are not read.
    std::optional<QRgb> solidColour(const Cursor& block) {
        // The raw bytes are searched for each key followed by its type code; the first match of
        // each key is used.
        const QByteArrayView bytes(f_.data_ + block.pos, qsizetype(block.end - block.pos));
        std::array<int, 3> rgb{};
        const std::array<QByteArrayView, 3> keys{"Rd  doub", "Grn doub", "Bl  doub"};
        for (size_t i = 0; i < keys.size(); ++i) {
            const qsizetype at = bytes.indexOf(keys[i]);
            if (at < 0 || bytes.size() - at < keys[i].size() + 8)
                return std::nullopt;
            // The eight bytes after the key and type are joined big-endian and read as a double.
            quint64 bits = 0;
            for (int b = 0; b < 8; ++b)
                bits = bits << 8 | quint8(bytes[at + keys[i].size() + b]);
            const double v = std::bit_cast<double>(bits);
            // NaN fails both comparisons and is refused. A value up to 255.5 is clamped to 255
            // before rounding, and 127.5 rounds to 128.
            if (!(v >= 0 && v <= 255.5))
                return std::nullopt;
            rgb[i] = int(std::lround(std::min(v, 255.0)));
        }
        return qRgb(rgb[0], rgb[1], rgb[2]);
    }

    QByteArrayView bytesOf(const Cursor& block) const {
        return QByteArrayView(f_.data_ + block.pos, qsizetype(block.end - block.pos));
    }

    // The pattern fills' patterns, decoded from the global blocks once the layers name them.
    void attachPatterns() {
        // Collects every pattern id named by a fill or an overlay, so that only those patterns are
        // decoded.
        std::set<QString> wanted;
        for (const Member& m : members_) {
            if (m.patternFill)
                wanted.insert(m.patternFill->id);
            for (const model::Overlay& o : m.overlays)
                if (o.pattern)
                    wanted.insert(o.pattern->id);
        }
        // With no pattern named, the pattern blocks are never decoded.
        if (wanted.empty())
            return;
        PatternsFound found;
        for (QByteArrayView block : patternBlocks_)
            readPatterns(block, wanted, found);
        // A fill or overlay whose id was not found keeps no pattern.
        const auto attach = [&](model::PatternFill& p) {
            if (auto it = found.byId.find(p.id); it != found.byId.end())
                p.pattern = it->second;
        };
        for (Member& m : members_) {
            if (m.patternFill)
                attach(*m.patternFill);
            for (model::Overlay& o : m.overlays)
                if (o.pattern)
                    attach(*o.pattern);
        }
    }

    void unicodeName(Cursor& block, Layer& layer) {
        // A count of big-endian UTF-16 code units. A count that overruns the block leaves the
        // Latin-1 name in place.
        const quint32 units = u32(block);
        if (quint64(units) * 2 > block.end - block.pos)
            return;
        const uchar* p = at(block, quint64(units) * 2);
        QString s(qsizetype(units), Qt::Uninitialized);
        for (quint32 i = 0; i < units; ++i)
            s[i] = QChar(char16_t(p[2 * i] << 8 | p[2 * i + 1]));
        // Trailing NUL units are dropped from the name.
        while (s.endsWith(QChar(0)))
            s.chop(1);
        layer.name = s;
    }

    void vectorMask(Cursor& block, model::VectorMask& v) {
        skip(block, 4); // version
        const quint32 flags = u32(block);
        v.present = true;
        v.invert = flags & vectorMaskFlag::Invert;
        v.notLinked = flags & vectorMaskFlag::NotLinked;
        v.disabled = flags & vectorMaskFlag::Disabled;
        // The path records are not copied. Their offset and length within the file are kept, and
        // vectorMaskRecords reads them back.
        v.pathOffset = block.pos;
        v.pathLength = block.end - block.pos;
    }

    static bool hasChannel(const Layer& layer, qint16 id) {
        return std::any_of(layer.channels.begin(), layer.channels.end(),
                           [id](const Channel& c) { return c.id == id; });
    }

    void buildTree() {
        std::vector<Member>& tree = f_.document_.members;
        // Without layer records the document gets one member that covers the canvas, named after
        // the colour mode.
        if (f_.layers_.empty()) {
            Member bg;
            bg.name = f_.header_.mode == ColorMode::Indexed  ? QStringLiteral("Index")
                      : f_.header_.mode == ColorMode::Bitmap ? QStringLiteral("Bitmap")
                                                             : QStringLiteral("Background");
            bg.bounds = {0, 0, f_.header_.width, f_.header_.height};
            tree.push_back(std::move(bg));
            return;
        }
        // The nesting is checked before any member is moved, so a refused file leaves the tree
        // untouched.
        checkNesting();
        // Records run bottom-up: a bounding divider opens a group, its folder record closes it.
        // Each list is put top-most first as it is closed, so no walk over the tree is needed.
        std::vector<std::vector<Member>> stack(1);
        // For example, records bottom-up [divider, A, B, folder G, C] open a list at the divider,
        // close it at G with children [B, A], and give a top level of [C, G].
        for (size_t i = 0; i < f_.layers_.size(); ++i) {
            if (f_.layers_[i].divider == SectionDivider::Bounding) {
                stack.emplace_back();
                continue;
            }
            Member& m = members_[i];
            // A folder record with no open divider stays a group with no children.
            if (m.isGroup() && stack.size() > 1)
                closeGroup(stack, m);
            stack.back().push_back(std::move(m));
        }
        // Each divider left unclosed is wrapped in an unnamed pass-through group.
        while (stack.size() > 1) {
            Member orphan;
            orphan.kind = MemberKind::Group;
            setBlend(orphan, blend::PassThrough);
            closeGroup(stack, orphan);
            stack.back().push_back(std::move(orphan));
        }
        tree = std::move(stack.front());
        std::reverse(tree.begin(), tree.end());
    }

    // The open list becomes the group's children, top-most first, and the stack goes back one
    // level.
    static void closeGroup(std::vector<std::vector<Member>>& stack, Member& group) {
        group.children = std::move(stack.back());
        stack.pop_back();
        std::reverse(group.children.begin(), group.children.end());
    }

    // The group walk recurses once per level: refuse a tree deeper than it is built for
    // before any of it exists.
    void checkNesting() {
        // Depth is counted as buildTree counts it, except that a folder record with no open
        // divider never drives the depth below zero.
        int depth = 0, deepest = 0;
        for (const Layer& l : f_.layers_) {
            if (l.divider == SectionDivider::Bounding)
                deepest = std::max(deepest, ++depth);
            else if (isFolder(l.divider) && depth > 0)
                --depth;
        }
        if (deepest > PsdFile::kMaxGroupDepth)
            f_.fail(QStringLiteral("its groups are nested %1 deep; at most %2 levels are supported")
                        .arg(deepest)
                        .arg(PsdFile::kMaxGroupDepth));
    }
};

bool PsdFile::rgbProfileIsNotSrgb() const {
    // True only when a converter can be built and the embedded profile is not sRGB.
    return rgbToSrgb() && !isSrgbProfile(document_.iccProfile);
}

std::unique_ptr<const SrgbConverter> PsdFile::rgbToSrgb() const {
    // Only RGB documents at 8 or 16 bits get a converter; any other mode or depth gets null.
    if (header_.mode != ColorMode::RGB || header_.depth == 32)
        return nullptr;
    return SrgbConverter::fromRgbProfile(document_.iccProfile);
}

const DocumentColour& PsdFile::colour() const {
    // Built once even when called from several threads. A mode not in the table gets a default
    // DocumentColour.
    std::call_once(colourOnce_, [this] {
        // The other modes' samples are the decoder's formulas' to convert.
        static constexpr std::pair<ColorMode, ColourSpace> kSpaces[] = {
            {ColorMode::RGB, ColourSpace::Rgb},
            {ColorMode::Grayscale, ColourSpace::Grayscale},
            {ColorMode::CMYK, ColourSpace::Cmyk},
            {ColorMode::Lab, ColourSpace::Lab}};
        const auto* space = std::find_if(std::begin(kSpaces), std::end(kSpaces),
                                         [&](const auto& s) { return s.first == header_.mode; });
        colour_ = space == std::end(kSpaces)
                      ? std::make_unique<DocumentColour>()
                      : std::make_unique<DocumentColour>(space->second, header_.depth,
                                                         document_.iccProfile);
    });
    return *colour_;
}

namespace {

// A member's rows for a writer, converted to sRGB on the way when asked.
class MemberRowReader : public RowReader {
public:
    // keep_ holds the PsdFile, and with it the mapping, for as long as rows are read. The row
    // buffer is sized once to the width.
    MemberRowReader(std::shared_ptr<const PsdFile> keep, std::unique_ptr<LayerRows> rows,
                    std::shared_ptr<const SrgbConverter> toSrgb)
        : keep_(std::move(keep)), rows_(std::move(rows)), toSrgb_(std::move(toSrgb)),
          row_(size_t(rows_->width())) {}
    // Rows are converted in place, after they are decoded.
    const quint32* next() override {
        rows_->next(row_.data());
        if (toSrgb_)
            toSrgb_->convert(row_.data(), qint64(row_.size()));
        return row_.data();
    }
    void finish() override { rows_->finish(); }

private:
    std::shared_ptr<const PsdFile> keep_;
    std::unique_ptr<LayerRows> rows_;
    std::shared_ptr<const SrgbConverter> toSrgb_;
    std::vector<quint32> row_;
};

} // namespace

PixelSource PsdFile::pixels(const Node& node, std::shared_ptr<const PsdFile> keep,
                            std::shared_ptr<const SrgbConverter> toSrgb, model::Samples which,
                            const QRect& within) const {
    // The first LayerRows is built at once to learn the size and position; null means nothing is
    // there, and the source is then empty.
    std::unique_ptr<LayerRows> first = rows(
        node, [](const Rect&) {}, within);
    if (!first)
        return {};
    first->setSamples(which);
    PixelSource source;
    source.width = first->width();
    source.height = first->height();
    // Inside the canvas, whose sides stay far below the range of int.
    source.left = int(first->left());
    source.top = int(first->top());
    // The first open takes the rows built above; every later open builds new ones. The pointer is
    // shared so that copies of the callback share it.
    auto spare = std::make_shared<std::unique_ptr<LayerRows>>(std::move(first));
    const Node* member = &node;
    // The callback keeps raw pointers to this file and to the node. With a null keep, as in the
    // two short overloads, the caller must keep both alive while the source is opened.
    source.open = [this, keep, member, spare, toSrgb, which,
                   within]() -> std::unique_ptr<RowReader> {
        std::unique_ptr<LayerRows> rows = *spare ? std::move(*spare)
                                                 : this->rows(
                                                       *member, [](const Rect&) {}, within);
        rows->setSamples(which);
        return std::make_unique<MemberRowReader>(keep, std::move(rows), toSrgb);
    };
    return source;
}

QByteArrayView PsdFile::vectorMaskRecords(const Node& node) const {
    const model::VectorMask& v = node.vectorMask;
    // The parser found the block inside the file; the check keeps it so for any caller.
    if (!v.present || v.pathOffset > size_ || v.pathLength > size_ - v.pathOffset)
        return {};
    return QByteArrayView(data_ + v.pathOffset, qsizetype(v.pathLength));
}

PixelSource PsdFile::pixels(const Node& node) const {
    return pixels(node, nullptr, nullptr);
}

PixelSource PsdFile::samples(const Node& node, model::Samples which, const QRect& within) const {
    return pixels(node, nullptr, nullptr, which, within);
}

bool PsdFile::hasInks() const {
    // CMYK always has ink planes to convert; Lab has them only when its colour conversion
    // converts.
    return header_.mode == ColorMode::CMYK ||
           (header_.mode == ColorMode::Lab && colour().converts());
}

void PsdFile::inksToSrgb(const std::array<const uchar*, 4>& planes, qint64 n, quint32* out) const {
    const DocumentColour& colour = this->colour();
    // An 8-bit conversion takes the planes as they are.
    if (colour.converts() && colour.sampleBytes() == 1) {
        colour.convert(planes, n, out);
        return;
    }
    if (colour.converts()) { // a profile's grid of 16-bit samples
        std::array<std::vector<quint16>, 4> wide;
        std::array<const uchar*, 4> widePlanes{};
        for (size_t c = 0; c < 4; ++c) {
            if (!planes[c])
                continue;
            wide[c].resize(size_t(n));
            for (qint64 x = 0; x < n; ++x)
                wide[c][size_t(x)] = quint16(planes[c][x] * 257);
            widePlanes[c] = reinterpret_cast<const uchar*>(wide[c].data());
        }
        colour.convert(widePlanes, n, out);
        return;
    }
    // Decoding's own formula: CMYK without a profile.
    for (qint64 x = 0; x < n; ++x) {
        // A rounded a*b/255: mul(255, 255) gives 255 and mul(128, 255) gives 128.
        const auto mul = [](int a, int b) {
            const int t = a * b + 128;
            return (t + (t >> 8)) >> 8;
        };
        const int k = planes[3][x];
        // The alpha already in out is kept; only the colour channels are written.
        out[x] =
            qRgba(mul(planes[0][x], k), mul(planes[1][x], k), mul(planes[2][x], k), qAlpha(out[x]));
    }
}

std::unique_ptr<PsdFile> PsdFile::open(const QString& path) {
    RegularFile file = openRegularFile(path);
    if (!file.fd.isOpen()) {
        // A throwaway object is used only so that the error names the file like every other
        // failure.
        PsdFile unread;
        unread.path_ = path;
        unread.fail(file.reason());
    }
    return open(path, std::move(file.fd));
}

std::unique_ptr<PsdFile> PsdFile::open(const QString& path, FileDescriptor file) {
    std::unique_ptr<PsdFile> f(new PsdFile);
    f->path_ = path;
    // An empty string means the mapping worked; anything else is the reason it failed.
    const QString mapFailure = f->file_.map(std::move(file));
    if (!mapFailure.isEmpty())
        f->fail(mapFailure);
    f->data_ = f->file_.data();
    f->size_ = f->file_.size();
    // A file too short for the header is refused before the parser reads anything.
    if (f->size_ < HeaderBytes)
        f->fail(QStringLiteral("it is not a PSD or PSB document"));
    try {
        Parser(*f).run();
    } catch (const AppError&) {
        f->checkUnchanged();
        throw;
    }
    f->checkUnchanged();
    // The pages touched while parsing are not needed again.
    f->releasePages(0, f->size_);
    return f;
}

} // namespace mf::psd
