#pragma once

#include <QSet>
#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

namespace mf::split {

// `name` with what Windows file systems refuse made "_": the characters <>:"\|?* and
// controls, trailing dots and blanks, and a reserved device name as the part before
// the first dot (CON.jpg becomes CON_.jpg).
QString portableName(const QString& name);

// `name` as the file system gets it and gives it back: a lone UTF-16 surrogate, which a
// layer name may hold and UTF-8 cannot, becomes U+FFFD. Names that differ only there are
// one file.
QString asWritten(const QString& name);

// The file names a run has written so far, in one folder or many: a later output never
// replaces an earlier one of the same run, but takes the first free "NAME (2).EXT",
// "NAME (3).EXT"... Files of earlier runs are not looked at: they are replaced as ever.
class OutputNames {
public:
    explicit OutputNames(bool portable) : portable_(portable) {}
    // The path to write for `name` in `folder` (which ends with "/"), taken from now on.
    QString claim(const QString& folder, const QString& name);
    // Each renamed output: the path it would have had, the path it got.
    const std::vector<std::pair<QString, QString>>& renames() const { return renames_; }

private:
    QString key(const QString& path) const;
    bool portable_; // names compared as Windows does: without regard to case
    QSet<QString> taken_;
    std::vector<std::pair<QString, QString>> renames_;
};

} // namespace mf::split
