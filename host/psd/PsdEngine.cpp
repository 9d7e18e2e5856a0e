#include "PsdEngine.h"

#include "Automation.h"
#include "BitmapFile.h"
#include "ColourManagement.h"
#include "PsdFile.h"
#include "PsdWriter.h"
#include "RegularFile.h"
#include "ReplacingFile.h"
#include "Yield.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <algorithm>
#include <map>
#include <mutex>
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

using model::Member;

// Documents countLayers read, until Open takes them. Each holds its file open and one of
// the mapping table's 256 places, hence the bound, which leaves most of them to the run.
class ReadAhead {
public:
    static ReadAhead& instance() {
        static ReadAhead kept;
        return kept;
    }
    void keep(std::shared_ptr<const PsdFile> psd) {
        const std::lock_guard lock(mutex_);
        if (kept_.size() < kMaxKept)
            kept_.emplace(psd->path(), std::move(psd));
    }
    // The document read from `path`, when fd is still open on its unchanged file.
    std::shared_ptr<const PsdFile> take(const QString& path, int fd) {
        const std::lock_guard lock(mutex_);
        const auto it = kept_.find(path);
        if (it == kept_.end())
            return nullptr;
        std::shared_ptr<const PsdFile> psd = std::move(it->second);
        kept_.erase(it);
        return psd->isFileOf(fd) ? psd : nullptr;
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        kept_.clear();
    }

private:
    static constexpr size_t kMaxKept = 64;
    std::mutex mutex_;
    std::multimap<QString, std::shared_ptr<const PsdFile>> kept_;
};

// What a document and the objects handed out from it share. Closing releases the file;
// every object checks it before touching the tree.
struct DocumentData {
    QString path;
    std::shared_ptr<const PsdFile> psd; // rows handed out keep it open after closing
    QImage picture;                     // a document opened from a picture: its one layer
    model::Document pictureModel;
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
    const model::Document& model() const { return psd ? psd->document() : pictureModel; }
    const std::vector<Member>& tree() const { return model().members; }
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

// A document opened from a picture, as a renderer reads it: a copy of its one-member model
// and of the picture, which closing the document does not take away.
struct PictureMembers : model::MemberPixels {
    PictureMembers(model::Document m, QImage p) : model(std::move(m)), picture(std::move(p)) {}
    PixelSource pixels(const model::Member&) const override { return imagePixels(picture); }
    model::Document model;
    QImage picture;
};

// `shown`: every group around the list is visible, as psd-tools' is_visible() needs it.
ObjectRef memberAt(const DocRef& doc, const std::vector<Member>& list, const Value& position,
                   const QString& container, bool shown);

class LayersObject : public AutomationObject {
public:
    LayersObject(DocRef doc, const std::vector<Member>* list, QString container, bool shown)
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
    const std::vector<Member>* list_;
    QString container_;
    bool shown_;
};

// psd-tools' bbox: a layer's record; a fill layer's zero right or bottom edge is the
// canvas's; a group's the union of its visible members' that are not all zero, none when
// the group or one around it is hidden.
std::array<qint64, 4> bounds(const model::Document& doc, const Member& m, bool shown) {
    if (!m.isGroup()) {
        const bool fill = m.kind == model::MemberKind::Fill;
        return {m.bounds.left, m.bounds.top,
                fill && m.bounds.right == 0 ? doc.width : m.bounds.right,
                fill && m.bounds.bottom == 0 ? doc.height : m.bounds.bottom};
    }
    std::optional<std::array<qint64, 4>> all;
    for (const Member& child : m.children) {
        if (!shown || !child.visible)
            continue;
        const auto b = bounds(doc, child, true);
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
    MemberObject(DocRef doc, const Member* node, bool shown)
        : doc_(std::move(doc)), node_(node), shown_(shown) {}
    Value call(const QString& member, const Args& args) override {
        doc_->check();
        if (is(member, "TypeName")) {
            expectArgs(member, args, 0);
            return node_->isGroup() ? QStringLiteral("LayerSet") : QStringLiteral("ArtLayer");
        }
        if (is(member, "name")) {
            expectArgs(member, args, 0);
            return node_->name;
        }
        if (node_->isGroup() && is(member, "layers")) {
            expectArgs(member, args, 1);
            const QString where = QStringLiteral("the group \"%1\"").arg(node_->name);
            const bool shown = shown_ && node_->visible;
            if (args.empty())
                return ObjectRef(
                    std::make_shared<LayersObject>(doc_, &node_->children, where, shown));
            return memberAt(doc_, node_->children, args[0], where, shown);
        }
        if (!node_->isGroup() && is(member, "Copy")) {
            expectArgs(member, args, 0);
            copy();
            return {};
        }
        noMember(node_->isGroup() ? "LayerSet" : "ArtLayer", member);
    }

    PixelSource pixels() override {
        doc_->check();
        if (!doc_->psd)
            return imagePixels(doc_->picture);
        return doc_->psd->pixels(*node_, doc_->psd, doc_->converter());
    }

    const Member& modelMember() override { return *node_; }

    MemberFacts facts() override {
        doc_->check();
        const model::Document& doc = doc_->model();
        const Member& m = *node_;
        MemberFacts f;
        f.kind = m.kind;
        f.visible = m.visible;
        f.opacity = m.opacity;
        f.fillOpacity = m.fillOpacity;
        f.blendMode = m.blendMode;
        f.blendKey = m.blendKey;
        f.clipping = m.clipping;
        const model::Bounds canvas{0, 0, doc.width, doc.height};
        f.outsideCanvas =
            !m.isGroup() && !m.bounds.isEmpty() && m.hasPixelData && !m.bounds.overlaps(canvas);
        const auto b = bounds(doc, m, shown_ && f.visible);
        f.left = b[0];
        f.top = b[1];
        f.right = b[2];
        f.bottom = b[3];
        return f;
    }

private:
    DocRef doc_;
    const Member* node_;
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

ObjectRef memberAt(const DocRef& doc, const std::vector<Member>& list, const Value& position,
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
        // A picture is taken as Qt reads it: 8-bit RGB, its profile not applied.
        const model::Document& doc = doc_->model();
        DocumentFacts f;
        f.width = doc.width;
        f.height = doc.height;
        f.colourMode = doc.colourMode;
        f.depth = doc.depth;
        f.iccProfile = doc.iccProfile;
        f.profileIsNotSrgb = doc_->psd && doc_->psd->rgbProfileIsNotSrgb();
        return f;
    }

    void setConvertToSrgb(bool convert) override { doc_->toSrgb = convert; }

    model::DocumentView view() override {
        doc_->check();
        if (doc_->psd) {
            model::DocumentView view{&doc_->psd->document(), doc_->psd, doc_->converter(), {}};
            if (doc_->psd->hasInks())
                view.inksToSrgb = [psd = doc_->psd.get()](const std::array<const uchar*, 4>& p,
                                                          qint64 n, quint32* out) {
                    psd->inksToSrgb(p, n, out);
                };
            return view;
        }
        auto picture = std::make_shared<PictureMembers>(doc_->pictureModel, doc_->picture);
        return {&picture->model, picture, nullptr, {}};
    }

private:
    DocRef doc_;

    void saveAs(const QString& target) {
        if (doc_->psd)
            throw err::Automation.saying(
                QStringLiteral("Cannot save \"%1\": only a document opened from a "
                               "picture can be saved.")
                    .arg(doc_->fileName()));
        WriteNode layer;
        layer.name = doc_->pictureModel.members.front().name;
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
    model::Document& model = doc->pictureModel;
    model.width = image.width();
    model.height = image.height();
    Member layer;
    layer.name = QFileInfo(path).completeBaseName();
    layer.bounds = {0, 0, model.width, model.height};
    model.members.push_back(std::move(layer));
    doc->picture = std::move(image);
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
            doc->psd = ReadAhead::instance().take(path, file.fd.get());
            if (!doc->psd)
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
        ReadAhead::instance().clear();
        quit_ = true;
    }
};

} // namespace

qint64 countLayers(const QStringList& paths) {
    qint64 total = 0;
    for (const QString& path : paths) {
        keepResponsive();
        try {
            std::shared_ptr<const PsdFile> psd = PsdFile::open(path);
            total += psd->document().layerCount();
            ReadAhead::instance().keep(std::move(psd));
        } catch (const AppError&) {
            ++total;
        }
    }
    return total;
}

void registerEngine() {
    AutomationRegistry::add(kHostProgId, [] { return std::make_shared<ApplicationObject>(); });
}

} // namespace mf::psd
