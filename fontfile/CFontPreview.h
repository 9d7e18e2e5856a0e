#pragma once

#include <QString>
#include <QtGlobal>

#include <array>
#include <vector>

class QFile;

// Reads the eight standard name strings and the style flags of one TrueType (sfnt) font
// file, and makes its face usable while the object holds the file: a face the system does
// not know yet is added as an application font and removed again when the object lets go.
//
// Assigning FontFile does all the work; the other accessors report what it produced. No
// call throws and no accessor changes the object.
class CFontPreview {
public:
    // Uses the Windows language identifier of the system locale.
    CFontPreview();
    // Uses the given language identifier (0x0409 en-US, 0x0411 ja-JP ...) as the system's.
    explicit CFontPreview(quint32 systemLocale);
    ~CFontPreview();
    CFontPreview(const CFontPreview&) = delete;
    CFontPreview& operator=(const CFontPreview&) = delete;

    bool Broadcast() const { return m_broadcast; }
    void setBroadcast(bool broadcast) { m_broadcast = broadcast; }
    QString FontFile() const { return m_fontFile; }
    void setFontFile(const QString& path);

    bool Bold() const { return (m_fsSelection & 0x20) != 0; }
    QString Copyright() const { return NameString(0); }
    QString FaceName() const { return m_faceName; }
    QString FamilyName() const { return NameString(1); }
    QString FullName() const { return NameString(4); }
    bool Installed() const { return m_installed; }
    bool Italic() const { return (m_fsSelection & 0x01) != 0; }
    bool StrikeOut() const { return (m_fsSelection & 0x10) != 0; }
    QString SubFamilyName() const { return NameString(2); }
    QString PostscriptName() const { return NameString(6); }
    QString Trademark() const { return NameString(7); }
    bool Underlined() const { return (m_fsSelection & 0x02) != 0; }
    QString UniqueIdentifier() const { return NameString(3); }
    bool ValidTrueTypeFile() const { return m_valid; }
    QString VersionString() const { return NameString(5); }

    // The language identifier of a locale name such as "ja_JP"; "C" and "POSIX" count as
    // en-US (0x0409).
    static quint32 localeIdFor(const QString& localeName);
    // The identifier of the system locale (the one QLocale::system() names).
    static quint32 systemLocaleId();
    // How a name record's bytes become text: UTF-16BE for platforms 0 and 3, Mac Roman for
    // platform 1 encoding 0, Latin-1 for anything else.
    static QString decodeName(quint16 platformId, quint16 encodingId, const QByteArray& bytes);

private:
    struct NameEntry {
        quint16 platformId = 0;
        quint16 encodingId = 0;
        quint16 languageId = 0;
        quint16 nameId = 0;
        quint16 length = 0;
        quint16 offset = 0;
        QString text;
    };

    void ReadFontFile(const QString& path);
    // The name records and their strings; false when the file ends the read.
    bool ReadNameTable(QFile& file, quint64 tableOffset, quint64 fileSize);
    QString NameString(quint16 nameId) const;
    bool FindFaceName();
    bool AddFont(const QString& path);
    void ReleaseFont();
    static bool IsExistingFile(const QString& path);
    void broadcastFontChange() const;

    bool m_broadcast = false;
    QString m_fontFile;
    QString m_faceName;
    quint32 m_systemLocale = 0;
    bool m_installed = false;
    bool m_valid = false;
    std::vector<NameEntry> m_names;
    std::array<uchar, 86> m_os2{};
    quint16 m_fsSelection = 0; // from m_os2, in host order
    int m_appFontId = -1;      // the application font this object added, or -1
};
