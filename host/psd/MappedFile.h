#pragma once

#include "RegularFile.h"

#include <QString>
#include <QtGlobal>
#include <sys/stat.h>

namespace mf::psd {

// A regular file mapped read-only, guarded against other programs that cut it short or
// rewrite it while it is mapped.
//
// Touching a mapped page past the file's new end raises SIGBUS, which would end the process.
// A process-wide handler instead puts zero pages over the rest of the mapping and marks it
// damaged, then lets the reader go on over zeros to its next check of changed(). The
// mappings are listed in a fixed table of atomics that the handler reads without locks, so
// any thread may map, read and unmap; a SIGBUS anywhere else goes to the disposition there
// was before.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Maps the whole of the regular file open on fd, which this object keeps. Returns why
    // that failed, or an empty text. An empty file is not mapped: data() stays null.
    QString map(FileDescriptor fd);
    const uchar* data() const { return data_; }
    quint64 size() const { return size_; }
    // Hands the pages of a range back to the kernel: they are read again when touched.
    void release(quint64 offset, quint64 length) const;
    // A page went missing under the mapping: what is read from it now is zeros.
    bool damaged() const;
    // Also true when the file's size, modification time or identity differ from what they
    // were when it was mapped: a rewrite in place that keeps the size shows only there.
    bool changed() const;
    // The file open on fd is the one mapped, unchanged since.
    bool isFileOf(int fd) const;

private:
    FileDescriptor fd_;
    struct stat seen_ {};
    const uchar* data_ = nullptr;
    quint64 size_ = 0;
    size_t mapped_ = 0;
    int slot_ = -1;
};

} // namespace mf::psd
