#pragma once

#include <QFile>
#include <QString>

namespace mf {

// Creates a new file in `folder` under a hidden name no other file has, of the form
// ".mf-" + 16 hex digits + `suffix`, and opens it for writing (unbuffered: callers
// write large blocks). Returns the error when it cannot, with no file name left set.
QString openUniqueFile(QFile& file, const QString& folder, const QString& suffix,
                       QFileDevice::Permissions permissions = QFileDevice::Permissions());

// Writes a file through a temporary beside it that is renamed over it once complete,
// so an existing file is only ever replaced by a whole new one. Unlike QSaveFile it
// does not sync to disk: the rename alone gives that guarantee against failed and
// interrupted saves, which is all an export needs. The temporary is removed unless
// commit() succeeds. Symbolic links are followed, and a file that is not writable is
// refused, as QSaveFile does.
class ReplacingFile {
public:
    explicit ReplacingFile(const QString& path) : path_(path) {}
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile() { discard(); }

    bool open();
    QIODevice& device() { return file_; }
    // Closes the temporary and renames it over the target.
    bool commit();
    QString errorString() const { return error_; }

private:
    bool failed(const QString& error);
    void discard();

    QString path_;
    QString target_;
    QFile file_;
    QString error_;
};

} // namespace mf
