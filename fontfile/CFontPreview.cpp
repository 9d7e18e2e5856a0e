#include "CFontPreview.h"

#include "RegularFile.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QPointer>
#include <QWidget>

#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <unicode/ucnv.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr quint32 kHeadMagic = 0x5F0F3CF5;
constexpr qint64 kHeadSize = 54;
constexpr qint64 kOs2Size = 86;
constexpr int kFsSelectionAt = 62;
constexpr quint32 kEnglishUs = 0x0409;
// Far above any real font; a larger file is not offered to the font database.
constexpr qint64 kMaxFontBytes = qint64(256) << 20;

quint16 be16(const uchar* p) {
    return quint16((p[0] << 8) | p[1]);
}
quint32 be32(const uchar* p) {
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

// How many entries of `size` bytes, listed from `pos` on, start inside a file of `fileSize`.
quint64 entriesInside(quint64 fileSize, quint64 pos, quint64 size) {
    return pos < fileSize ? (fileSize - pos + size - 1) / size : 0;
}

// Reads n bytes at pos. Whatever lies past the end of the file reads as zero, so a table
// that claims to reach beyond the file simply comes out short. False only on an I/O failure.
bool readAt(QFile& file, quint64 pos, uchar* dst, qint64 n) {
    if (n == 0)
        return true;
    std::memset(dst, 0, size_t(n));
    if (pos >= quint64(file.size()))
        return true;
    if (!file.seek(qint64(pos)))
        return false;
    return file.read(reinterpret_cast<char*>(dst), n) >= 0;
}

// A QFile over a descriptor from mf::openRegularFile, which keeps owning it.
bool openDescriptor(QFile& file, const mf::RegularFile& opened, QIODevice::OpenMode mode) {
    return opened.fd.isOpen() && file.open(opened.fd.get(), mode, QFileDevice::DontCloseHandle);
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

QString convert(const char* converterName, const char* data, int32_t length) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(converterName, &status));
    if (U_FAILURE(status))
        return {};
    std::vector<UChar> out(size_t(length) + 1);
    int32_t produced =
        ucnv_toUChars(cnv.get(), out.data(), int32_t(out.size()), data, length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.resize(size_t(produced) + 1);
        produced = ucnv_toUChars(cnv.get(), out.data(), int32_t(out.size()), data, length, &status);
    }
    if (U_FAILURE(status))
        return {};
    return QString(reinterpret_cast<const QChar*>(out.data()), produced);
}

// The stand-in for writing a face name into a font object and reading it back: fontconfig
// matches a family name in any of its languages but loosely (case and blanks ignored), so
// the families of every match are compared with the candidate exactly.
bool systemKnowsFamily(const QString& family) {
    if (family.isEmpty())
        return false;
    const QByteArray utf8 = family.toUtf8();
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(),
                                                                    &FcPatternDestroy);
    std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> objects(
        FcObjectSetBuild(FC_FAMILY, static_cast<char*>(nullptr)), &FcObjectSetDestroy);
    if (!pattern || !objects ||
        !FcPatternAddString(pattern.get(), FC_FAMILY,
                            reinterpret_cast<const FcChar8*>(utf8.constData())))
        return false;
    std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> fonts(
        FcFontList(nullptr, pattern.get(), objects.get()), &FcFontSetDestroy);
    if (!fonts)
        return false;
    for (int i = 0; i < fonts->nfont; ++i) {
        FcChar8* name = nullptr;
        for (int k = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, k, &name) == FcResultMatch;
             ++k) {
            if (QString::fromUtf8(reinterpret_cast<const char*>(name)) == family)
                return true;
        }
    }
    return false;
}

} // namespace

CFontPreview::CFontPreview() : CFontPreview(systemLocaleId()) {}

CFontPreview::CFontPreview(quint32 systemLocale) : m_systemLocale(systemLocale) {}

CFontPreview::~CFontPreview() {
    ReleaseFont();
}

quint32 CFontPreview::localeIdFor(const QString& localeName) {
    if (localeName.isEmpty() || localeName == u"C" || localeName == u"POSIX")
        return kEnglishUs;
    const QByteArray name = localeName.toUtf8();
    if (const quint32 id = uloc_getLCID(name.constData()))
        return id;
    // An unknown territory still has a language ICU may know.
    char language[ULOC_LANG_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    uloc_getLanguage(name.constData(), language, sizeof language, &status);
    if (U_SUCCESS(status) && language[0] != '\0')
        if (const quint32 id = uloc_getLCID(language))
            return id;
    return kEnglishUs;
}

quint32 CFontPreview::systemLocaleId() {
    return localeIdFor(QLocale::system().name());
}

QString CFontPreview::decodeName(quint16 platformId, quint16 encodingId, const QByteArray& bytes) {
    if (bytes.isEmpty())
        return {};
    if (platformId == 0 || platformId == 3)
        return convert("UTF-16BE", bytes.constData(), int32_t(bytes.size() & ~qsizetype(1)));
    if (platformId == 1 && encodingId == 0)
        return convert("macintosh", bytes.constData(), int32_t(bytes.size()));
    return convert("ISO-8859-1", bytes.constData(), int32_t(bytes.size()));
}

void CFontPreview::setFontFile(const QString& path) {
    // No assignment raises: a failure, running out of memory included, ends the step it
    // happened in and leaves the object as far as it got.
    try {
        ReleaseFont();
        if (!IsExistingFile(path))
            return;
        m_fontFile = path;
        try {
            ReadFontFile(path);
        } catch (...) {
            // A failed read ends silently; the face check still runs on what was stored.
        }
        m_installed = FindFaceName();
        if (!m_installed) {
            AddFont(path);
            // Only the face name may come of this; the flag keeps "known before we added it".
            FindFaceName();
        }
    } catch (...) {
    }
}

bool CFontPreview::ReadNameTable(QFile& file, quint64 tableOffset, quint64 fileSize) {
    uchar header[6];
    if (!readAt(file, tableOffset, header, sizeof header))
        return false;
    const quint16 count = be16(header + 2);
    const quint16 storageOffset = be16(header + 4);
    if (count == 0)
        return false;
    // A record past the end reads as zeros, which name nothing (see NameString):
    // entries are made only for records that start inside the file.
    const quint16 stored =
        quint16(std::min<quint64>(count, entriesInside(fileSize, tableOffset + 6, 12)));
    std::vector<uchar> records(size_t(stored) * 12);
    if (!readAt(file, tableOffset + 6, records.data(), qint64(records.size())))
        return false;
    std::vector<NameEntry> entries(stored);
    for (quint16 k = 0; k < stored; ++k) {
        const uchar* r = records.data() + k * 12;
        entries[k] = {be16(r),     be16(r + 2),  be16(r + 4), be16(r + 6),
                      be16(r + 8), be16(r + 10), {}};
    }
    m_names = std::move(entries);
    // Records may share their strings, but all of them together decode no more
    // bytes than the file holds: more ends the read before anything is allocated.
    quint64 budget = fileSize;
    for (NameEntry& entry : m_names) {
        if (entry.length == 0)
            continue;
        if (entry.length > budget)
            return false;
        budget -= entry.length;
        QByteArray bytes(entry.length, Qt::Uninitialized);
        if (!readAt(file, tableOffset + storageOffset + entry.offset,
                    reinterpret_cast<uchar*>(bytes.data()), entry.length))
            return false;
        entry.text = decodeName(entry.platformId, entry.encodingId, bytes);
    }
    return true;
}

void CFontPreview::ReadFontFile(const QString& path) {
    // Only a regular file: a named pipe would keep the read waiting for a writer.
    const mf::RegularFile opened = mf::openRegularFile(path);
    QFile file;
    if (!openDescriptor(file, opened, QIODevice::ReadOnly | QIODevice::Unbuffered))
        return;

    uchar offsetTable[12];
    if (!readAt(file, 0, offsetTable, sizeof offsetTable))
        return;
    const quint64 fileSize = quint64(file.size());
    // Entries that start past the end read as zeros and name no table: only those inside
    // the file are kept, so nothing is allocated for what the file cannot hold.
    const quint16 tableCount =
        quint16(std::min<quint64>(be16(offsetTable + 4), entriesInside(fileSize, 12, 16)));
    std::vector<uchar> directory(size_t(tableCount) * 16);
    if (!readAt(file, 12, directory.data(), qint64(directory.size())))
        return;
    auto tagAt = [&](quint16 i) { return QByteArrayView(directory.data() + i * 16, 4); };
    auto offsetAt = [&](quint16 i) { return be32(directory.data() + i * 16 + 8); };

    for (quint16 i = 0; i < tableCount; ++i) {
        if (tagAt(i) == "head") {
            uchar head[kHeadSize];
            if (!readAt(file, offsetAt(i), head, kHeadSize))
                return;
            m_valid = be32(head + 12) == kHeadMagic;
            break;
        }
    }
    if (!m_valid)
        return;

    for (quint16 i = 0; i < tableCount; ++i) {
        const quint64 tableOffset = offsetAt(i);
        if (tagAt(i) == "name") {
            if (!ReadNameTable(file, tableOffset, fileSize))
                return;
        } else if (tagAt(i) == "OS/2") {
            std::array<uchar, kOs2Size> os2;
            if (!readAt(file, tableOffset, os2.data(), kOs2Size))
                return;
            m_os2 = os2;
            m_fsSelection = be16(m_os2.data() + kFsSelectionAt);
        }
    }
}

QString CFontPreview::NameString(quint16 nameId) const {
    QString result;
    for (const NameEntry& entry : m_names) {
        if (entry.nameId != nameId)
            continue;
        if (entry.platformId == 3) {
            result = entry.text;
            if (entry.languageId == m_systemLocale)
                break;
        } else if (result.isEmpty()) {
            result = entry.text;
        }
    }
    return result;
}

bool CFontPreview::FindFaceName() {
    const QString family = NameString(1);
    const QString candidates[] = {family, family + u' ' + NameString(2), NameString(4)};
    for (const QString& candidate : candidates) {
        if (systemKnowsFamily(candidate)) {
            m_faceName = candidate;
            return true;
        }
    }
    return false;
}

bool CFontPreview::AddFont(const QString& path) {
    if (!qGuiApp)
        return false;
    if (m_appFontId >= 0)
        QFontDatabase::removeApplicationFont(m_appFontId);
    // Given the path, Qt would open it again itself, and whatever lies there by then (a
    // named pipe blocks the open): hand it the bytes of the regular file opened here.
    const mf::RegularFile opened = mf::openRegularFile(path);
    QFile file;
    QByteArray bytes;
    if (openDescriptor(file, opened, QIODevice::ReadOnly) && file.size() <= kMaxFontBytes)
        bytes = file.readAll();
    m_appFontId = bytes.isEmpty() ? -1 : QFontDatabase::addApplicationFontFromData(bytes);
    if (m_appFontId < 0)
        return false;
    if (m_broadcast)
        broadcastFontChange();
    return true;
}

void CFontPreview::ReleaseFont() {
    const bool letGo = !m_faceName.isEmpty() && !m_installed;
    // Whatever this object added goes, even when no face name was found for it: the file
    // must not stay registered after the object has let go of it.
    bool removed = false;
    if (m_appFontId >= 0 && qGuiApp) {
        removed = QFontDatabase::removeApplicationFont(m_appFontId);
        // Qt empties fontconfig's application set on removal and puts the remaining
        // application fonts back only when its database is next populated; do that now,
        // so that faces other readers hold stay known.
        (void)QFontDatabase::families();
    }
    m_appFontId = -1;
    if ((letGo || removed) && m_broadcast)
        broadcastFontChange();
    if (letGo) {
        m_faceName.clear();
        m_valid = false;
    }
}

bool CFontPreview::IsExistingFile(const QString& path) {
    struct stat st {};
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 &&
           !S_ISDIR(st.st_mode);
}

void CFontPreview::broadcastFontChange() const {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    // A handler may close windows; only those still alive get the event.
    QList<QPointer<QWidget>> targets;
    for (QWidget* w : QApplication::topLevelWidgets())
        targets.append(w);
    for (const QPointer<QWidget>& w : targets) {
        if (!w)
            continue;
        QEvent event(QEvent::ApplicationFontChange);
        QCoreApplication::sendEvent(w, &event);
    }
}
