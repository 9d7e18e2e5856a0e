#include "FuzzTargets.h"

#include "AppError.h"
#include "Automation.h"
#include "BitmapFile.h"
#include "CFontPreview.h"
#include "PsdEngine.h"
#include "Renderer.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QImageReader>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/mman.h>
#include <unistd.h>

namespace mf::fuzz {

namespace {

// Pixels are decoded only for canvases up to this size. The engine takes layers of up to
// 2 GiB by design: no finding, but such inputs would stall the fuzzer and trip its memory
// limit. Saving, which passes over every pixel several times, has a smaller budget.
constexpr qint64 kMaxPixels = qint64(1) << 20;
constexpr qint64 kMaxSavedPixels = qint64(1) << 18;
// Copied layers per document that also travel the PSD export's way.
constexpr int kMaxExported = 2;

[[noreturn]] void finding(const QString& what) {
    std::fprintf(stderr, "fuzz finding: %s\n", qPrintable(what));
    std::fflush(stderr);
    std::abort();
}

QTemporaryDir& scratch() {
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/mf-fuzz-XXXXXX"));
    return dir;
}

// The input as a file that never touches the disk: a memfd, named by its /proc link.
class InputFile {
public:
    InputFile(const void* data, size_t size) : fd_(memfd_create("mf-fuzz", MFD_CLOEXEC)) {
        if (fd_ < 0)
            qFatal("memfd_create failed");
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd_, p, size);
            if (n <= 0)
                qFatal("cannot write the input to its memfd");
            p += n;
            size -= size_t(n);
        }
    }
    ~InputFile() { ::close(fd_); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    QString path() const { return QStringLiteral("/proc/self/fd/%1").arg(fd_); }

private:
    int fd_;
};

Value call(const ObjectRef& object, const char* member, const Args& args = {}) {
    return object->call(QString::fromLatin1(member), args);
}

QImage clipboardImage() {
    return QGuiApplication::clipboard()->image();
}

quint32 be32(const uint8_t* p) {
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3];
}

struct Session {
    ObjectRef app;
    bool decode = false;
    bool psb = false; // SaveAs writes a PSB rather than a PSD
    int exported = 0;
};

// Opens a picture document, copies its one layer, saves it with SaveAs and reads the saved
// file back. Gives the copied layer and the layer read back; nothing for a picture over the
// budget or larger than any PSB, which SaveAs refuses by design.
std::optional<std::pair<QImage, QImage>> saveAndReadBack(Session& s, const QString& picturePath) {
    const ObjectRef doc = call(s.app, "Open", {picturePath}).toObject();
    if (call(call(doc, "layers").toObject(), "Count").toInt() != 1)
        finding(QStringLiteral("a picture document without exactly one layer"));
    call(call(doc, "layers", {Value::int32(1)}).toObject(), "Copy");
    const QImage copied = clipboardImage();
    const int side = std::max(copied.width(), copied.height());
    if (side > 300000 || qint64(copied.width()) * copied.height() > kMaxSavedPixels) {
        call(doc, "Close");
        return {};
    }
    const bool psb = s.psb || side > 30000;
    const QString target =
        scratch().filePath(psb ? QStringLiteral("saved.psb") : QStringLiteral("saved.psd"));
    // From here on the engine reads its own output: an error is a finding.
    try {
        call(doc, "SaveAs", {target});
        call(doc, "Close");
        const ObjectRef again = call(s.app, "Open", {target}).toObject();
        call(call(again, "layers", {Value::int32(1)}).toObject(), "Copy");
        const QImage read = clipboardImage();
        call(again, "Close");
        return std::pair{copied, read};
    } catch (const AppError& e) {
        finding(QStringLiteral("a saved picture cannot be read back: ") + e.description());
    }
}

// Size and pixels only: a picture's colour space travels in neither BMP nor our PSD files,
// and QImage's comparison would count it.
bool samePixels(const QImage& a, const QImage& b) {
    if (a.size() != b.size())
        return false;
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    for (int row = 0; row < x.height(); ++row)
        if (std::memcmp(x.constScanLine(row), y.constScanLine(row), size_t(x.width()) * 4) != 0)
            return false;
    return true;
}

void checkSame(const QImage& expected, const QImage& actual, const char* what) {
    if (!samePixels(expected, actual))
        finding(QStringLiteral("%1: %2x%3 in, %4x%5 out or other pixels")
                    .arg(QLatin1String(what))
                    .arg(expected.width())
                    .arg(expected.height())
                    .arg(actual.width())
                    .arg(actual.height()));
}

// The PSD export of one copied layer: the picture as our BMP, opened in the engine as a
// picture, saved as PSD. The engine must give the layer back unchanged.
void exportLayer(Session& s, const QImage& layer) {
    QByteArray bmp;
    QBuffer out(&bmp);
    out.open(QIODevice::WriteOnly);
    writeBitmap(layer, out);
    const InputFile temp(bmp.constData(), size_t(bmp.size()));
    try {
        if (const auto saved = saveAndReadBack(s, temp.path())) {
            checkSame(layer, saved->first, "a layer's BMP opened as a picture");
            checkSame(layer, saved->second, "a layer saved as PSD and read back");
        }
    } catch (const AppError& e) {
        finding(QStringLiteral("the PSD export of a layer failed: ") + e.description());
    }
}

void walk(Session& s, const ObjectRef& container, bool document) {
    const qint32 count = call(call(container, "layers").toObject(), "Count").toInt();
    for (qint32 i = 1; i <= count; ++i) {
        // Positions go as the layer walk passes them: Int32 on the document, Int16 in groups.
        const Value position = document ? Value::int32(i) : Value::int16(qint16(i));
        const ObjectRef member = call(container, "layers", {position}).toObject();
        call(member, "name").toText();
        if (auto* facts = dynamic_cast<FactsProvider*>(member.get()))
            facts->facts(); // reads the records' fields and the group tree's bounds
        if (call(member, "TypeName").toText() == u"LayerSet") {
            walk(s, member, false);
            continue;
        }
        if (!s.decode)
            continue;
        try {
            call(member, "Copy");
        } catch (const AppError&) {
            continue; // this layer's data are damaged; the others are still read
        }
        const QImage layer = clipboardImage();
        if (!layer.isNull() && qint64(layer.width()) * layer.height() <= kMaxSavedPixels &&
            s.exported++ < kMaxExported)
            exportLayer(s, layer);
    }
}

// The document drawn as it shows, every row read.
void renderWhole(const mf::model::DocumentView& view) {
    mf::render::RenderNotes notes;
    const PixelSource merged = mf::render::renderMerged(view, nullptr, notes);
    if (merged.isEmpty())
        return;
    const std::unique_ptr<RowReader> rows = merged.open();
    for (int y = 0; y < merged.height; ++y)
        rows->next();
    rows->finish();
}

// True when the picture at path can be decoded within the budget.
bool pictureWithinBudget(const QString& path) {
    const QSize size = QImageReader(path).size();
    return size.isValid() && qint64(size.width()) * size.height() <= kMaxPixels;
}

} // namespace

void prepare() {
    static bool done = false;
    if (done)
        return;
    done = true;
    if (!QCoreApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "mf-fuzz";
        static char* argv[] = {name, nullptr};
        // Never destroyed: libFuzzer ends with exit(), after Qt's own statics (the font cache
        // among them) are gone, and QGuiApplication's destructor still uses them.
        static const QApplication* const app = new QApplication(argc, argv);
        Q_UNUSED(app);
    }
    if (!scratch().isValid())
        qFatal("cannot make a scratch folder");
    mf::psd::registerEngine();
}

void psdDocument(const uint8_t* data, size_t size) {
    const InputFile input(data, size);
    Session s;
    s.psb = size > 0 && (data[size - 1] & 1);
    const bool psd = size >= 26 && std::equal(data, data + 4, "8BPS");
    if (psd)
        s.decode = quint64(be32(data + 14)) * be32(data + 18) <= quint64(kMaxPixels);
    else if (!pictureWithinBudget(input.path()))
        return;
    else
        s.decode = true;
    s.app = AutomationRegistry::create(kHostProgId);
    ObjectRef doc;
    try {
        doc = call(s.app, "Open", {input.path()}).toObject();
        call(doc, "name").toText();
        if (auto* document = dynamic_cast<DocumentProvider*>(doc.get())) {
            document->documentFacts(); // reads the embedded profile
            if (s.decode)
                renderWhole(document->view());
        }
        walk(s, doc, true);
    } catch (const AppError&) {
        // A document or picture the engine refuses: a proper outcome.
    }
    if (!psd && doc) {
        // A picture document is what SaveAs writes: save it and read it back.
        call(doc, "Close");
        if (const auto saved = saveAndReadBack(s, input.path()))
            checkSame(saved->first, saved->second, "a picture saved as PSD and read back");
    }
    call(s.app, "quit");
}

void ownBitmap(const uint8_t* data, size_t size) {
    QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    QBuffer in(&bytes);
    in.open(QIODevice::ReadOnly);
    const QImage image = readOwnBitmap(in);
    if (image.isNull())
        return;
    // Only writeBitmap()'s own layout is taken, so writing the picture again gives back the
    // size fields and every row (the resolution may differ: Qt ignores a resolution of 0).
    QByteArray again;
    QBuffer out(&again);
    out.open(QIODevice::WriteOnly);
    writeBitmap(image, out);
    constexpr qsizetype kHeader = 138;
    if (again.size() > bytes.size() || again.left(26) != bytes.left(26) ||
        again.mid(kHeader) != bytes.mid(kHeader, again.size() - kHeader))
        finding(QStringLiteral("readOwnBitmap() took a bitmap that does not write back the same"));
}

void fontFile(const uint8_t* data, size_t size) {
    const InputFile input(data, size);
    CFontPreview preview(0x0409);
    const auto names = [&preview] {
        return QStringList{preview.Copyright(),
                           preview.FamilyName(),
                           preview.SubFamilyName(),
                           preview.UniqueIdentifier(),
                           preview.FullName(),
                           preview.VersionString(),
                           preview.PostscriptName(),
                           preview.Trademark(),
                           preview.FaceName(),
                           QString::number(preview.Bold()),
                           QString::number(preview.Italic()),
                           QString::number(preview.Underlined()),
                           QString::number(preview.StrikeOut())};
    };
    preview.setFontFile(input.path());
    const bool valid = preview.ValidTrueTypeFile();
    const QStringList first = names();
    if (!valid && !preview.FamilyName().isEmpty())
        finding(QStringLiteral("names read from a file that is no TrueType font"));
    // Assigning again lets go of the face first and must read the same.
    preview.setFontFile(input.path());
    QStringList second = names();
    if (preview.ValidTrueTypeFile() != valid || second.mid(0, 8) != first.mid(0, 8))
        finding(QStringLiteral("assigning the same font file twice reads different names"));
}

const Target* findTarget(std::string_view name) {
    for (const Target& t : kTargets)
        if (name == t.name)
            return &t;
    return nullptr;
}

} // namespace mf::fuzz
