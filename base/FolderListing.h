#pragma once

#include "AppError.h"

#include <QString>
#include <QStringList>

namespace mf {

// Folder enumeration over POSIX calls, for the adding ways and the command line. Paths
// use "/"; every entry of a folder list ends with "/", and the root is "/" (never "//").

// A name that is not valid UTF-8 has no exact QString form, and every file is opened
// by a QString path, so such a name is never made an entry: the routines below hand it
// back apart, escaped by escapedName(), for the caller to report.

// Appends every folder below the folders of `folders`, breadth-first: all direct
// sub-folders (grouped by parent, in listing order), then theirs, and so on; only the
// direct ones when `recurse` is off. Hidden folders (name starting with ".") are not
// entered. Lets pending events run while it walks. A folder that cannot be listed
// raises AppError, and then `folders` (and `unusable`) are left exactly as they were.
// The walk below each given folder enters every real folder at most once, however
// many links lead to it; a sub-folder whose path cannot be looked up as a whole (too
// long for the system) is passed over like a file. Sub-folders whose names are not
// valid UTF-8 are not entered: their escaped paths go to `unusable`.
void CollectSubFolders(QStringList& folders, bool recurse, QStringList* unusable = nullptr);

// The names (no folder part) of the files of `folder`, hidden ones included, whose
// names match `mask` ("*" any run, "?" any one character, without regard to case;
// a final ".*" also matches names without a dot, so "*.*" matches every file), in
// the order the file system lists them. A folder that does not exist gives no
// names; one that cannot be listed raises AppError. Does not yield. Matching names
// that are not valid UTF-8 go, escaped, to `unusable` instead.
QStringList ListFolderFiles(const QString& folder, const QString& mask,
                            QStringList* unusable = nullptr);

// A file name's bytes as text: UTF-8 characters as they are, any other byte as
// "\x" and two hex digits.
QString escapedName(const QByteArray& bytes);

// The error reported for a file or folder whose escaped path is `escapedPath`.
AppError unusableNameError(const QString& escapedPath);

// `folder` as a folder-list entry: exactly one final "/"; the root gives "/".
QString FolderEntry(const QString& folder);

// The drop's folder test: an existing folder whose own name is not hidden (links to
// folders count). A path ending in "/" is tested as the folder it names.
bool IsVisibleFolder(const QString& path);

// Wildcard match as the directory search does it (see ListFolderFiles).
bool MatchesMask(const QString& name, const QString& mask);

} // namespace mf
