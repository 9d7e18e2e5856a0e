#include "PsdEngine.h"

#include "Automation.h"
#include "BitmapFile.h"
#include "PsdColour.h"
#include "PsdFile.h"
#include "PsdWriter.h"
#include "RegularFile.h"
#include "ReplacingFile.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <algorithm>
#include <optional>
#include <unistd.h>

namespace mf::psd {

namespace {

// Member names are matched as late binding matches them: without regard to case.
bool is(const QString& member, const char* name) {
    return member.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

[[noreturn]] void noMember(const char* object, const QString& member) {
    throw err::NoSuchMember.error(QStringLiteral("%1.%2").arg(QLatin1String(object), member));
}

void expectArgs(const QString& member, const Args& args, size_t most) {
    if (args.size() > most)
        throw err::InvalidCall.error(QStringLiteral("%1 takes %2 argument(s), not %3")
                                         .arg(member)
                                         .arg(most)
                                         .arg(args.size()));
}

QString blendModeName(Key mode) {
    static const std::pair<Key, const char*> names[] = {
        {"pass", "pass through"},  {"norm", "normal"},       {"diss", "dissolve"},
        {"dark", "darken"},        {"mul ", "multiply"},     {"idiv", "color burn"},
        {"lbrn", "linear burn"},   {"dkCl", "darker color"}, {"lite", "lighten"},
        {"scrn", "screen"},        {"div ", "color dodge"},  {"lddg", "linear dodge"},
        {"lgCl", "lighter color"}, {"over", "overlay"},      {"sLit", "soft light"},
        {"hLit", "hard light"},    {"vLit", "vivid light"},  {"lLit", "linear light"},
        {"pLit", "pin light"},     {"hMix", "hard mix"},     {"diff", "difference"},
        {"smud", "exclusion"},     {"fsub", "subtract"},     {"fdiv", "divide"},
        {"hue ", "hue"},           {"sat ", "saturation"},   {"colr", "color"},
        {"lum ", "luminosity"}};
    for (const auto& [k, name] : names)
        if (k == mode)
            return QLatin1String(name);
    // Kept apart from the names by its quotes; bytes that are not printable ASCII show as '?'.
    QString quoted = QStringLiteral("'");
    for (char c : mode)
        quoted += c >= 0x20 && c < 0x7f ? QChar::fromLatin1(c) : QChar(u'?');
    return quoted + u'\'';
}

QString colourModeName(ColorMode mode) {
    switch (mode) {
    case ColorMode::Bitmap:
        return QStringLiteral("bitmap");
    case ColorMode::Grayscale:
        return QStringLiteral("grayscale");
    case ColorMode::Indexed:
        return QStringLiteral("indexed");
    case ColorMode::RGB:
        return QStringLiteral("rgb");
    case ColorMode::CMYK:
        return QStringLiteral("cmyk");
    case ColorMode::Multichannel:
        return QStringLiteral("multichannel");
    case ColorMode::Duotone:
        return QStringLiteral("duotone");
    case ColorMode::Lab:
        return QStringLiteral("lab");
    }
    return {};
}

// What a document and the objects handed out from it share. Closing releases the file;
// every object checks it before touching the tree.
struct DocumentData {
    QString path;
    std::shared_ptr<const PsdFile> psd; // rows handed out keep it open after closing
    QImage picture;                     // a document opened from a picture: its one layer
    std::vector<Node> pictureTree;
    bool closed = false;
    bool toSrgb = false;
    std::optional<std::shared_ptr<const SrgbConverter>> srgb; // made on first use

    // What pixels() converts its rows with now; null for none.
    std::shared_ptr<const SrgbConverter> converter() {
        if (!toSrgb || !psd)
            return nullptr;
        if (!srgb) {
            std::unique_ptr<const SrgbConverter> c = psd->rgbToSrgb();
            srgb = c && !isSrgbProfile(psd->iccProfile()) ? std::move(c) : nullptr;
        }
        return *srgb;
    }

    QString fileName() const { return QFileInfo(path).fileName(); }
    const std::vector<Node>& tree() const { return psd ? psd->tree() : pictureTree; }
    void check() const {
        if (closed)
            throw err::Automation.saying(
                QStringLiteral("The document \"%1\" is closed.").arg(fileName()));
    }
    void close() {
        closed = true;
        psd.reset();
        picture = QImage();
    }
};
using DocRef = std::shared_ptr<DocumentData>;

class MemberObject;

// `shown`: every group around the list is visible, as psd-tools' is_visible() needs it.
ObjectRef memberAt(const DocRef& doc, const std::vector<Node>& list, const Value& position,
                   const QString& container, bool shown);

class LayersObject : public AutomationObject {
public:
    LayersObject(DocRef doc, const std::vector<Node>* list, QString container, bool shown)
        : doc_(std::move(doc)), list_(list), container_(std::move(container)), shown_(shown) {}
    Value call(const QString& member, const Args& args) override {
        doc_->check();
        if (is(member, "Count")) {
            expectArgs(member, args, 0);
            return Value::int32(qint32(list_->size()));
        }
        if (is(member, "Item") && args.size() == 1)
            return memberAt(doc_, *list_, args[0], container_, shown_);
        noMember("Layers", member);
    }

private:
    DocRef doc_;
    const std::vector<Node>* list_;
    QString container_;
    bool shown_;
};

const Layer* recordOf(const PsdFile& psd, const Node& node) {
    return node.layer >= 0 ? &psd.layers()[size_t(node.layer)] : nullptr;
}

bool isVisible(const PsdFile& psd, const Node& node) {
    const Layer* l = recordOf(psd, node);
    return !l || l->visible();
}

// psd-tools' bbox: a layer's record; a fill layer's zero right or bottom edge is the
// canvas's; a group's the union of its visible members' that are not all zero, none when
// the group or one around it is hidden.
std::array<qint64, 4> bounds(const PsdFile& psd, const Node& node, bool shown) {
    const Layer* l = recordOf(psd, node);
    if (!node.group) {
        if (!l)
            return {0, 0, psd.header().width, psd.header().height};
        const bool fill = l->kind == MemberKind::Fill;
        return {l->rect.left, l->rect.top,
                fill && l->rect.right == 0 ? psd.header().width : l->rect.right,
                fill && l->rect.bottom == 0 ? psd.header().height : l->rect.bottom};
    }
    std::optional<std::array<qint64, 4>> all;
    for (const Node& child : node.children) {
        if (!shown || !isVisible(psd, child))
            continue;
        const auto b = bounds(psd, child, true);
        if (b == std::array<qint64, 4>{})
            continue;
        if (!all)
            all = b;
        all = {std::min((*all)[0], b[0]), std::min((*all)[1], b[1]), std::max((*all)[2], b[2]),
               std::max((*all)[3], b[3])};
    }
    return all.value_or(std::array<qint64, 4>{});
}

class MemberObject : public AutomationObject, public PixelProvider, public FactsProvider {
public:
    MemberObject(DocRef doc, const Node* node, bool shown)
        : doc_(std::move(doc)), node_(node), shown_(shown) {}
    Value call(const QString& member, const Args& args) override {
        doc_->check();
        if (is(member, "TypeName")) {
            expectArgs(member, args, 0);
            return node_->group ? QStringLiteral("LayerSet") : QStringLiteral("ArtLayer");
        }
        if (is(member, "name")) {
            expectArgs(member, args, 0);
            return node_->name;
        }
        if (node_->group && is(member, "layers")) {
            expectArgs(member, args, 1);
            const QString where = QStringLiteral("the group \"%1\"").arg(node_->name);
            const bool shown = shown_ && (!doc_->psd || isVisible(*doc_->psd, *node_));
            if (args.empty())
                return ObjectRef(
                    std::make_shared<LayersObject>(doc_, &node_->children, where, shown));
            return memberAt(doc_, node_->children, args[0], where, shown);
        }
        if (!node_->group && is(member, "Copy")) {
            expectArgs(member, args, 0);
            copy();
            return {};
        }
        noMember(node_->group ? "LayerSet" : "ArtLayer", member);
    }

    PixelSource pixels() override {
        doc_->check();
        if (node_->group || !doc_->psd)
            return doc_->psd ? PixelSource{} : imagePixels(doc_->picture);
        const std::shared_ptr<const PsdFile> psd = doc_->psd;
        const Node* node = node_;
        std::unique_ptr<LayerRows> first = psd->rows(*node);
        if (!first)
            return {};
        PixelSource source;
        source.width = first->width();
        source.height = first->height();
        // Inside the canvas, whose sides stay far below the range of int.
        source.left = int(first->left());
        source.top = int(first->top());
        // The first reader was made to learn the size; it serves the first pass too.
        auto spare = std::make_shared<std::unique_ptr<LayerRows>>(std::move(first));
        std::shared_ptr<const SrgbConverter> srgb = doc_->converter();
        source.open = [psd, node, spare, srgb]() -> std::unique_ptr<RowReader> {
            class Rows : public RowReader {
            public:
                Rows(std::shared_ptr<const PsdFile> psd, std::unique_ptr<LayerRows> rows,
                     std::shared_ptr<const SrgbConverter> srgb)
                    : psd_(std::move(psd)), rows_(std::move(rows)), srgb_(std::move(srgb)),
                      row_(size_t(rows_->width())) {}
                const quint32* next() override {
                    rows_->next(row_.data());
                    if (srgb_)
                        srgb_->convert(row_.data(), qint64(row_.size()));
                    return row_.data();
                }
                void finish() override { rows_->finish(); }

            private:
                std::shared_ptr<const PsdFile> psd_;
                std::unique_ptr<LayerRows> rows_;
                std::shared_ptr<const SrgbConverter> srgb_;
                std::vector<quint32> row_;
            };
            std::unique_ptr<LayerRows> rows = *spare ? std::move(*spare) : psd->rows(*node);
            return std::make_unique<Rows>(psd, std::move(rows), srgb);
        };
        return source;
    }

    MemberFacts facts() override {
        doc_->check();
        MemberFacts f;
        f.kind = node_->group ? MemberKind::Group : MemberKind::Pixel;
        if (!doc_->psd) {
            f.right = doc_->picture.width();
            f.bottom = doc_->picture.height();
            return f;
        }
        const PsdFile& psd = *doc_->psd;
        const Layer* l = recordOf(psd, *node_);
        if (node_->group)
            f.blendMode = QStringLiteral("pass through"); // a group without its folder record
        if (l) {
            f.kind = l->kind;
            f.visible = l->visible();
            f.opacity = l->opacity;
            f.fillOpacity = l->fillOpacity;
            f.blendMode = blendModeName(node_->group ? l->sectionBlendMode.value_or(l->blendMode)
                                                     : l->blendMode);
            f.clipping = l->clipping == 1;
            const Rect canvas{0, 0, psd.header().height, psd.header().width};
            f.outsideCanvas = !node_->group && !l->rect.isEmpty() && l->hasPixelData() &&
                              l->rect.intersected(canvas).isEmpty();
        }
        const auto b = bounds(psd, *node_, shown_ && f.visible);
        f.left = b[0];
        f.top = b[1];
        f.right = b[2];
        f.bottom = b[3];
        return f;
    }

private:
    DocRef doc_;
    const Node* node_;
    bool shown_;

    void copy() {
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
            throw err::Automation.saying(QStringLiteral("There is no clipboard to copy to."));
        // The previous picture goes first: it is never held beside the new one, and a
        // failed copy leaves no stale picture to be exported under this layer's name.
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        QImage image = doc_->psd ? doc_->psd->decode(*node_)
                                 : doc_->picture.convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            clipboard->clear(); // nothing inside the canvas: no picture
        else
            clipboard->setImage(image);
    }
};

ObjectRef memberAt(const DocRef& doc, const std::vector<Node>& list, const Value& position,
                   const QString& container, bool shown) {
    const qint32 i = position.toInt();
    if (i < 1 || qsizetype(i) > qsizetype(list.size()))
        throw err::Automation.saying(
            QStringLiteral("There is no member at position %1 of %2 in \"%3\"; it has "
                           "%4.")
                .arg(i)
                .arg(container, doc->fileName())
                .arg(list.size()));
    return std::make_shared<MemberObject>(doc, &list[size_t(i - 1)], shown);
}

class DocumentObject : public AutomationObject, public DocumentProvider {
public:
    explicit DocumentObject(DocRef doc) : doc_(std::move(doc)) {}
    Value call(const QString& member, const Args& args) override {
        if (is(member, "Close")) {
            expectArgs(member, args, 1);
            if (!args.empty())
                args[0].toInt(); // a save option; nothing is ever saved back
            doc_->close();
            return {};
        }
        doc_->check();
        const QString where = QStringLiteral("the document");
        if (is(member, "layers")) {
            expectArgs(member, args, 1);
            if (args.empty())
                return ObjectRef(std::make_shared<LayersObject>(doc_, &doc_->tree(), where, true));
            return memberAt(doc_, doc_->tree(), args[0], where, true);
        }
        if (is(member, "name")) {
            expectArgs(member, args, 0);
            return doc_->fileName();
        }
        if (is(member, "SaveAs")) {
            if (args.size() != 1)
                throw err::InvalidCall.error(QStringLiteral("SaveAs takes the path to write"));
            saveAs(args[0].toText());
            return {};
        }
        noMember("Document", member);
    }

    DocumentFacts documentFacts() override {
        doc_->check();
        DocumentFacts f;
        if (!doc_->psd) {
            // A picture is taken as Qt reads it: 8-bit RGB, its profile not applied.
            f.width = doc_->picture.width();
            f.height = doc_->picture.height();
            f.colourMode = QStringLiteral("rgb");
            return f;
        }
        const Header& h = doc_->psd->header();
        f.width = h.width;
        f.height = h.height;
        f.colourMode = colourModeName(h.mode);
        f.depth = h.depth;
        f.iccProfile = doc_->psd->iccProfile();
        f.profileIsNotSrgb = doc_->psd->rgbProfileIsNotSrgb();
        return f;
    }

    void setConvertToSrgb(bool convert) override { doc_->toSrgb = convert; }

private:
    DocRef doc_;

    void saveAs(const QString& target) {
        if (doc_->psd)
            throw err::Automation.saying(
                QStringLiteral("Cannot save \"%1\": only a document opened from a "
                               "picture can be saved.")
                    .arg(doc_->fileName()));
        WriteNode layer;
        layer.name = doc_->pictureTree.front().name;
        layer.rows = imagePixels(doc_->picture); // written row by row, never copied
        WriteOptions options;
        options.version = target.endsWith(QLatin1String(".psb"), Qt::CaseInsensitive) ? 2 : 1;
        writeDocument(target, doc_->picture.size(), {layer}, options);
    }
};

DocRef pictureDocument(const QString& path, QImage image);

DocRef openPicture(const QString& path, const FileDescriptor& fd) {
    const QString name = QFileInfo(path).fileName();
    // Our own bitmaps, the temporary ones of the PSD export above all, are read by our own
    // reader, at any size up to the layer limit, and only when whole.
    DescriptorDevice own(fd.get());
    own.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    bool ours = false;
    QImage image = readOwnBitmap(own, &ours);
    if (ours && image.isNull())
        throw err::Automation.saying(
            QStringLiteral("Cannot open \"%1\": the bitmap is incomplete (it was cut "
                           "short).")
                .arg(name));
    own.close();
    if (!image.isNull())
        return pictureDocument(path, std::move(image));
    QFile file; // should it not open, the reader reports that below
    file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
    // Read through the checked descriptor, the file has no name to tell the reader its
    // format: the suffix decides when its reader takes the content, as reading by name does.
    QByteArray format = QFileInfo(path).suffix().toLower().toLatin1();
    if (!QImageReader(&file, format).canRead())
        format.clear();
    file.seek(0);
    QImageReader reader(&file, format);
    reader.setAllocationLimit(int(PsdFile::kMaxDecodedBytes >> 20));
    image = reader.read();
    if (image.isNull())
        throw err::Automation.saying(
            QStringLiteral("Cannot open \"%1\": it is neither a PSD document nor a "
                           "picture that can be read (%2).")
                .arg(name, reader.errorString()));
    return pictureDocument(path, std::move(image));
}

DocRef pictureDocument(const QString& path, QImage image) {
    auto doc = std::make_shared<DocumentData>();
    doc->path = path;
    doc->picture = std::move(image);
    Node node;
    node.name = QFileInfo(path).completeBaseName();
    doc->pictureTree.push_back(std::move(node));
    return doc;
}

class ApplicationObject : public AutomationObject {
public:
    ~ApplicationObject() override { quit(); }
    Value call(const QString& member, const Args& args) override {
        if (is(member, "quit")) {
            expectArgs(member, args, 0);
            quit();
            return {};
        }
        if (quit_)
            throw err::Automation.saying(QStringLiteral("The application has quit."));
        if (is(member, "Open")) {
            if (args.size() != 1)
                throw err::InvalidCall.error(QStringLiteral("Open takes the path to open"));
            return ObjectRef(std::make_shared<DocumentObject>(open(args[0].toText())));
        }
        noMember("Application", member);
    }

private:
    std::vector<std::weak_ptr<DocumentData>> open_;
    bool quit_ = false;

    DocRef open(const QString& path) {
        // Opened once, as a regular file: the document is read through that descriptor.
        RegularFile file = openRegularFile(path);
        if (!file.exists)
            throw err::FileNotFound.error(QStringLiteral("\"%1\".").arg(path));
        if (!file.fd.isOpen())
            throw(file.notAFile.isEmpty() ? err::PermissionDenied : err::Automation)
                .saying(QStringLiteral("Cannot open \"%1\": %2.").arg(path, file.reason()));
        uchar signature[4] = {};
        DocRef doc;
        if (pread(file.fd.get(), signature, 4, 0) == 4 && key::Document.isAt(signature)) {
            doc = std::make_shared<DocumentData>();
            doc->path = path;
            doc->psd = PsdFile::open(path, std::move(file.fd));
        } else {
            doc = openPicture(path, file.fd);
        }
        std::erase_if(open_, [](const std::weak_ptr<DocumentData>& d) { return d.expired(); });
        open_.push_back(doc);
        return doc;
    }

    // Releases every document still open; objects handed out report them closed.
    void quit() {
        for (auto& weak : open_)
            if (auto doc = weak.lock())
                doc->close();
        open_.clear();
        quit_ = true;
    }
};

} // namespace

void registerEngine() {
    AutomationRegistry::add(kHostProgId, [] { return std::make_shared<ApplicationObject>(); });
}

} // namespace mf::psd
