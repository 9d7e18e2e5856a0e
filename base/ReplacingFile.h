#pragma once

#include "RegularFile.h"

#include <QIODevice>
#include <QString>

namespace mf {

// A QIODevice over a descriptor it borrows. Unlike QFile it keeps the errno of a failed
// write, so a report can say why ("File too large" rather than "Unknown error").
class DescriptorDevice : public QIODevice {
public:
    explicit DescriptorDevice(int fd = -1) : fd_(fd) {}
    void setDescriptor(int fd) { fd_ = fd; }
    bool isSequential() const override { return false; }
    bool seek(qint64 pos) override;
    qint64 size() const override;
    int lastErrno() const { return errno_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    qint64 failed(int errnum);
    int fd_;
    int errno_ = 0;
};

// Temporary entries live in the output folder under names ".mf-" + 16 hex digits + a suffix
// and are held under an exclusive flock() for as long as they are in use. A process that
// dies (even by SIGKILL) drops its locks, so an unlocked entry of that form is a leftover:
// the first temporary a run creates in a folder removes them. Entries that another live
// process holds are never touched.
//
// Creates such a file (opened for writing, mode 0600 | `mode` & ~umask) or, when `folder`
// is true, such a folder (0700) in the folder open on `parent`, whose path is `parentPath`,
// never through a link. Returns 0 and sets `handle` and `name` (in `parent`), or returns errno.
int createTemporary(int parent, const QString& parentPath, const QString& suffix, bool folder,
                    FileDescriptor& handle, QByteArray& name, mode_t mode = 0600);

// Leftovers in every folder are looked for again at the next creation there: a run calls
// this as it starts, so that what a run killed meanwhile is cleared.
void forgetSweptFolders();

// Writes a file through a locked temporary beside it that is renamed over it once
// complete, so an existing file is only ever replaced by a whole new one. A symbolic link
// of that name is replaced as a name: the file it pointed to stays untouched. A folder of
// that name, or an existing file that is not writable, is refused before anything is
// written. There is no sync to disk: the rename alone protects against failed and
// interrupted saves, which is all an export needs. The temporary goes unless commit()
// succeeds. The target's folder is opened once (through a HeldFolder where one holds it),
// and the temporary is created, renamed and removed in that folder, wherever its path
// leads meanwhile.
class ReplacingFile {
public:
    explicit ReplacingFile(const QString& path) : path_(path) {}
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;
    ~ReplacingFile() { discard(); }

    bool open();
    QIODevice& device() { return device_; }
    // Renames the temporary over the target.
    bool commit();
    // errno of the first failure (a failed write included), and its text.
    int error() const;
    QString errorString() const { return systemReason(error()); }

private:
    bool failed(int errnum);
    void discard();

    QString path_;
    FileDescriptor folder_; // the target's folder
    QByteArray name_;       // the target's name in it
    QByteArray temporary_;  // the temporary's name in it
    FileDescriptor handle_;
    DescriptorDevice device_;
    int error_ = 0;
};

} // namespace mf
