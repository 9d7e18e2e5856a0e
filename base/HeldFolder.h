#pragma once

#include "RegularFile.h"

#include <QByteArray>
#include <QString>
#include <memory>

namespace mf {

// A folder held open while a run writes into it. As long as it is held, every path under it
// that ReplacingFile and the temporaries write to is reached through the held descriptor
// instead of being looked up again, so a folder renamed meanwhile, or replaced by a link,
// goes on receiving the run's files: a run writes into the folder it started with or fails.
// Holders of the same folder share one descriptor. Paths are compared by name (absolute,
// cleaned), as the folder was given.
class HeldFolder {
public:
    HeldFolder() = default;
    explicit HeldFolder(const QString& folder) { hold(folder); }
    ~HeldFolder() { release(); }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // Holds `folder` instead of what was held, unless that is the same folder by name, which
    // is kept and not looked up again. 0, or the errno of opening it: then nothing is held.
    int hold(const QString& folder);
    // Holds `folder` as already open on `fd`. A private folder's files are also read back
    // through it (see openRegularFile); the run's output folder is only written to.
    void adopt(const QString& folder, FileDescriptor fd, bool readBack);
    void release();

private:
    QString key_;
};

// `path` as the system calls ending in "at" take it: relative to the held folder it lies in
// (the innermost one), or, outside every held folder, the path itself against AT_FDCWD.
// `reading` looks only at the folders held for reading back.
struct FolderPath {
    std::shared_ptr<const FileDescriptor> folder; // keeps the descriptor open while in use
    QByteArray name;
    int fd() const;
};
FolderPath heldPath(const QString& path, bool reading = false);

// Opens (O_PATH) the folder that holds `path`, through heldPath(), and sets `name` to the
// last part of the path; returns no descriptor and leaves errno set when that fails.
FileDescriptor openFolderOf(const QString& path, QByteArray& name);

} // namespace mf
