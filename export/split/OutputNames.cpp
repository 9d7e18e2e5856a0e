/*
 * Makes output file names acceptable to Windows on request, and gives out each output path only
 * once per run. claim joins folder and name, passes the result through portableName and asWritten,
 * and looks it up in taken_. A taken path gets " (n)" before its extension, counting up from 2,
 * and the change is recorded as a rename. In portable mode paths are compared case-folded.
 */
#include "OutputNames.h"

#include <QFile>

namespace mf::split {

QString portableName(const QString& name) {
    QString out = name;
    for (QChar& c : out)
        if (c.unicode() < 0x20 || QStringLiteral("<>:\"\\|?*").contains(c))
            c = QLatin1Char('_');
    for (qsizetype i = out.size() - 1; i >= 0 && (out[i] == u'.' || out[i] == u' '); --i)
        out[i] = QLatin1Char('_');
    static const QStringList reserved = [] {
        QStringList names{"CON", "PRN", "AUX", "NUL"};
        for (int i = 1; i <= 9; ++i)
            names << QStringLiteral("COM%1").arg(i) << QStringLiteral("LPT%1").arg(i);
        return names;
    }();
    const qsizetype dot = out.indexOf(QLatin1Char('.'));
    const QString stem = dot < 0 ? out : out.left(dot);
    // Blanks around the stem are ignored, so "CON .png" is also caught. The "_" goes right after
    // the stem: "nul.txt" becomes "nul_.txt".
    if (reserved.contains(stem.trimmed(), Qt::CaseInsensitive))
        out.insert(stem.size(), QLatin1Char('_'));
    return out;
}

QString asWritten(const QString& name) {
    return name.isValidUtf16() ? name : QString::fromUtf8(QFile::encodeName(name));
}

QString OutputNames::key(const QString& path) const {
    return portable_ ? path.toCaseFolded() : path;
}

QString OutputNames::claim(const QString& folder, const QString& name) {
    const QString wanted = asWritten(folder + (portable_ ? portableName(name) : name));
    QString path = wanted;
    if (taken_.contains(key(path))) {
        const qsizetype slash = wanted.lastIndexOf(QLatin1Char('/'));
        qsizetype dot = wanted.lastIndexOf(QLatin1Char('.'));
        // A name with no dot after the last slash, or with its only dot first, counts as having no
        // extension, so the number is appended at the end: "a/.x" becomes "a/.x (2)".
        if (dot <= slash + 1)
            dot = wanted.size();
        for (int n = 2; taken_.contains(key(path)); ++n)
            path = wanted.left(dot) + QStringLiteral(" (%1)").arg(n) + wanted.mid(dot);
        renames_.emplace_back(wanted, path);
    }
    taken_.insert(key(path));
    return path;
}

} // namespace mf::split
