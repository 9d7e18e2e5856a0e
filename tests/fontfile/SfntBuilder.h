/*
 * Builds the bytes of a minimal font file in memory and writes them to disk for tests. Name
 * records are collected as sfnt::Name values, encoded by win() as UTF-16BE or by mac() as Latin-1,
 * and packed by name() into a table. head() and os2() make zero-filled tables with one field set,
 * and build() lays out the header, the table directory and the 4-byte-aligned table bodies. font()
 * ties these together, and write() stores the result or stops the process.
 */
#pragma once

// Writes small sfnt files with chosen "head", "name" and "OS/2" tables: just enough for the
// reader, not for a rasteriser.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QtEndian>

namespace sfnt {

// One name record: its ids and its already encoded bytes; the defaults match win() with name id 1.
struct Name {
    quint16 platform = 3;
    quint16 encoding = 1;
    quint16 language = 0x0409;
    quint16 nameId = 1;
    QByteArray bytes;
};

struct Table {
    QByteArray tag;
    QByteArray data;
};

// Big-endian, high byte first, the byte order used for sfnt fields.
inline void put16(QByteArray& b, quint16 v) {
    b.append(char(v >> 8));
    b.append(char(v & 0xFF));
}
inline void put32(QByteArray& b, quint32 v) {
    put16(b, quint16(v >> 16));
    put16(b, quint16(v & 0xFFFF));
}

// Writes each UTF-16 code unit big-endian, so a character outside the BMP comes out as its
// surrogate pair.
inline QByteArray utf16be(const QString& s) {
    QByteArray b;
    for (QChar c : s)
        put16(b, c.unicode());
    return b;
}

// Platform-3 (Windows, Unicode BMP) record.
inline Name win(quint16 nameId, const QString& text, quint16 language = 0x0409) {
    return {3, 1, language, nameId, utf16be(text)};
}
// Platform-1 (Macintosh, Roman) record with ASCII text.
inline Name mac(quint16 nameId, const QString& text) {
    // Mac Roman and Latin-1 agree only on ASCII, so text beyond ASCII would be stored with a
    // different meaning.
    return {1, 0, 0, nameId, text.toLatin1()};
}

inline Table head(quint32 magic = 0x5F0F3CF5) {
    // 54 zero bytes with only the magic value set at offset 12; a caller can pass another magic
    // value.
    QByteArray b(54, '\0');
    qToBigEndian(magic, b.data() + 12);
    return {"head", b};
}

inline Table os2(quint16 fsSelection) {
    // 86 zero bytes with fsSelection written big-endian at offset 62.
    QByteArray b(86, '\0');
    qToBigEndian(fsSelection, b.data() + 62);
    return {"OS/2", b};
}

inline Table name(const QList<Name>& names) {
    QByteArray records, strings;
    for (const Name& n : names) {
        put16(records, n.platform);
        put16(records, n.encoding);
        put16(records, n.language);
        put16(records, n.nameId);
        put16(records, quint16(n.bytes.size()));
        // Each record points into the shared string area by offset, e.g. strings of 2 and 4 bytes
        // get offsets 0 and 2.
        put16(records, quint16(strings.size()));
        strings += n.bytes;
    }
    QByteArray b;
    put16(b, 0);
    put16(b, quint16(names.size()));
    // Strings start after the 6-byte header plus 12 bytes per record, e.g. 3 records give 6+36=42.
    put16(b, quint16(6 + records.size()));
    return {"name", b + records + strings};
}

inline QByteArray build(const QList<Table>& tables) {
    QByteArray out;
    put32(out, 0x00010000);
    put16(out, quint16(tables.size()));
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    // Table bodies start after the 12-byte header and 16 bytes per directory entry, e.g. three
    // tables put the first body at 60.
    quint32 offset = 12 + 16 * quint32(tables.size());
    QByteArray body;
    for (const Table& t : tables) {
        out += t.tag.left(4);
        put32(out, 0);
        put32(out, offset + quint32(body.size()));
        put32(out, quint32(t.data.size()));
        body += t.data;
        // Each body is padded to a multiple of 4 so the next offset stays aligned, while the
        // recorded length keeps the unpadded size.
        while (body.size() % 4)
            body.append('\0');
    }
    return out + body;
}

// A complete font with the given names and style bits.
inline QByteArray font(const QList<Name>& names, quint16 fsSelection = 0) {
    return build({head(), name(names), os2(fsSelection)});
}

inline QString write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // Stops the process on an open failure or short write, so no test reads a partial font.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

} // namespace sfnt
