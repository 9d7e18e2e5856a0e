#pragma once

#include "AppError.h"
#include "Document.h"
#include "MappedFile.h"
#include "PsdFormat.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace mf {
class SrgbConverter;
class DocumentColour;
} // namespace mf

namespace mf::psd {

// Canvas coordinates; 64-bit so that differences of crafted i32 bounds cannot overflow.
struct Rect {
    qint64 top = 0, left = 0, bottom = 0, right = 0;
    qint64 width() const { return right > left ? right - left : 0; }
    qint64 height() const { return bottom > top ? bottom - top : 0; }
    bool isEmpty() const { return width() == 0 || height() == 0; }
    Rect intersected(const Rect& o) const;
};

struct Header {
    int version = 1; // 1 = PSD, 2 = PSB
    int channels = 0;
    qint64 width = 0, height = 0;
    int depth = 8;
    ColorMode mode = ColorMode::RGB;
};

struct Channel {
    qint16 id = 0;
    quint64 offset = 0; // of the 2-byte compression code
    quint64 length = 0; // code plus data
};

struct Mask {
    Rect rect;
    quint8 defaultColor = 0;
    qint16 channel = channelId::UserMask; // the channel holding its pixels, or RealUserMask
};

// A layer record as the file stores it: where its channels lie and what decoding needs.
// What the member means (kind, visibility, opacity, blending, masks) is in the document's
// model.
struct Layer {
    Rect rect;
    std::vector<Channel> channels;
    QString name;
    SectionDivider divider = SectionDivider::None; // from 'lsct' or 'lsdk'
    bool hasMask = false;
    Mask mask; // the enabled user mask that "Copy" applies, when hasMask
    Key blendMode = blend::Normal;
    std::optional<Key> sectionBlendMode; // a folder's, from its 'lsct' block

    // A colour channel holds more than its compression code.
    bool hasPixelData() const;
};

// A member of the layer tree; its `record` indexes PsdFile::layers().
using Node = model::Member;

class PsdFile;
struct Sources;

// A member's pixels decoded one row at a time, top to bottom, as decode() gives them: no
// full-size picture is ever held. The document must outlive it.
class LayerRows {
public:
    ~LayerRows();
    LayerRows(const LayerRows&) = delete;
    LayerRows& operator=(const LayerRows&) = delete;
    // The pixels' place on the canvas.
    qint64 left() const { return v_.left; }
    qint64 top() const { return v_.top; }
    int width() const { return int(v_.width()); }
    int height() const { return int(v_.height()); }
    // Decodes the next row into `out` (width() straight ARGB32 pixels). Raises AppError on
    // bad data, and once the file is found to have changed.
    void next(quint32* out);
    // After the last row: raises AppError when the file changed while it was read.
    void finish() const;

    class Key { // only the document makes these
        friend class PsdFile;
        Key() = default;
    };
    LayerRows(Key, const PsdFile& f, Rect v, std::unique_ptr<Sources> s, bool unmatte,
              std::vector<std::pair<quint64, quint64>> release);
    // Rows of the samples asked for from now on; see model::Samples.
    void setSamples(model::Samples which) { samples_ = which; }

private:
    friend class PsdFile;
    void decodeRow(quint32* out);
    const PsdFile& f_;
    model::Samples samples_ = model::Samples::Shown;
    Rect v_;
    std::unique_ptr<Sources> s_;
    bool unmatte_;
    std::vector<std::pair<quint64, quint64>> release_; // file ranges done with afterwards
    qint64 y_;
    std::vector<uchar> zeros_, opaque_, maskRow_;
};

// A PSD or PSB document mapped read-only. Opening parses the structure and checks every
// length against the file; pixels are decoded one layer at a time on request. A file that
// changes while it is read fails the read that notices it, opening or decoding.
class PsdFile : public model::MemberPixels {
public:
    // Raises AppError naming the file when it cannot be read or is not a sound document.
    static std::unique_ptr<PsdFile> open(const QString& path);
    // The same for a regular file already open on file, which the document keeps.
    static std::unique_ptr<PsdFile> open(const QString& path, FileDescriptor file);
    ~PsdFile() override;
    PsdFile(const PsdFile&) = delete;
    PsdFile& operator=(const PsdFile&) = delete;

    const QString& path() const { return path_; }
    const Header& header() const { return header_; }
    const std::vector<Layer>& layers() const { return layers_; }
    // What the document holds, as the model describes it.
    const model::Document& document() const { return document_; }
    const std::vector<Node>& tree() const { return document_.members; }
    bool mergedAlpha() const { return mergedAlpha_; }
    const std::array<quint8, 768>& palette() const { return palette_; } // planar R, G, B
    // End of the layer and mask section: everything Open needs lies before it.
    quint64 layerSectionEnd() const { return layerSectionEnd_; }
    // The embedded ICC profile (image resource 1039); empty when there is none.
    QByteArray iccProfile() const { return document_.iccProfile; }
    // An RGB document whose pixels, as decode() gives them, are in the colours of an embedded
    // profile that is not sRGB (Adobe RGB, Display P3, ProPhoto...). False without a profile
    // or with one that cannot be read, and for 32-bit documents, which decode to sRGB.
    bool rgbProfileIsNotSrgb() const;
    // Converts decoded pixels of an RGB document (8 or 16 bits) from its embedded profile to
    // sRGB; null without a readable RGB profile, for other modes and for 32-bit documents.
    std::unique_ptr<const SrgbConverter> rgbToSrgb() const;
    // How decoding converts this document's colours; built on first use.
    const DocumentColour& colour() const;

    // The member's pixels inside the canvas as 8-bit straight RGBA (Format_ARGB32), with its
    // enabled user mask applied; a null image when it has none there. Raises AppError on bad data.
    QImage decode(const Node& node) const;
    // The same pixels row by row; null when it has none inside the canvas.
    std::unique_ptr<LayerRows> rows(const Node& node) const;
    // The member's rows as a picture a writer can read as often as it needs; the first
    // reading takes over the reader made to learn the size. The rows may outlive
    // the document only while `keep` holds it; `toSrgb` converts them on the way.
    PixelSource pixels(const Node& node, std::shared_ptr<const PsdFile> keep,
                       std::shared_ptr<const SrgbConverter> toSrgb,
                       model::Samples which = model::Samples::Shown,
                       const QRect& within = {}) const;
    PixelSource pixels(const Node& node) const override;
    PixelSource samples(const Node& node, model::Samples which, const QRect& within) const override;
    // A document with inks (CMYK, Lab): planes as Samples::Inks and Black give them to sRGB,
    // as decoding converts its colours. False for other modes.
    bool hasInks() const;
    void inksToSrgb(const std::array<const uchar*, 4>& planes, qint64 n, quint32* out) const;
    QByteArrayView vectorMaskRecords(const Node& node) const override;
    PixelSource maskPixels(const Node& node) const override;
    // A page of the file went missing while it was mapped: the rest reads as zeros.
    bool cutShort() const { return file_.damaged(); }
    // The regular file open on fd is this document's file, unchanged since it was read.
    bool isFileOf(int fd) const { return file_.isFileOf(fd); }

    static constexpr qint64 kMaxDecodedBytes = qint64(2) << 30;
    // Deepest group nesting opened: a hundred times Photoshop's own limit (10 levels since
    // CS5, 5 before), while the group walk's one call frame per level stays far inside a
    // main-thread stack.
    static constexpr int kMaxGroupDepth = 1000;

private:
    friend class Parser;
    friend class LayerRows;
    PsdFile() = default;
    // `found` learns the pixels' rectangle before anything else is read.
    using RectFound = std::function<void(const Rect&)>;
    // Only the columns of `within` when it is not empty.
    std::unique_ptr<LayerRows> rows(const Node& node, const RectFound& found,
                                    const QRect& within = {}) const;
    std::unique_ptr<LayerRows> layerRows(const Layer& layer, const RectFound& found,
                                         const QRect& within) const;
    std::unique_ptr<LayerRows> compositeRows(const RectFound& found) const;
    [[noreturn]] void fail(const QString& what) const;
    void releasePages(quint64 offset, quint64 length) const;
    // The whole pages of the mapping from `from` up to `to`.
    void releaseRange(const uchar* from, const uchar* to) const;
    void checkUnchanged() const;

    QString path_;
    MappedFile file_;
    const uchar* data_ = nullptr;
    quint64 size_ = 0;
    Header header_;
    std::array<quint8, 768> palette_{};
    std::vector<Layer> layers_;
    model::Document document_;
    bool mergedAlpha_ = false;
    quint64 layerSectionEnd_ = 0;
    quint64 imageDataOffset_ = 0; // of the composite's compression code; 0 when absent
    mutable std::once_flag colourOnce_;
    mutable std::unique_ptr<DocumentColour> colour_;
};

} // namespace mf::psd
