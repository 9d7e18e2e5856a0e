/*
 * Owns descriptors and opens files for reading only when they are regular files. openRegularFile
 * looks the name up relative to the folder descriptor heldPath gives and refuses any other kind
 * from its stat mode alone. It opens without blocking, checks the opened descriptor's kind again,
 * then clears O_NONBLOCK so later reads block normally. The RegularFile it returns carries a
 * descriptor, an errno or a kind text, and reason() turns whichever is set into a message.
 */
#include "RegularFile.h"

#include "HeldFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mf {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0)
        ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // A self-move is skipped, since closing first would leave this holding a closed descriptor.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

QString systemReason(int errnum) {
    // A null result means the number has no description, giving for example "Unknown error 9999".
    if (const char* text = strerrordesc_np(errnum))
        return QString::fromLatin1(text);
    return QStringLiteral("Unknown error %1").arg(errnum);
}

QString RegularFile::reason() const {
    // A kind text wins over any errno.
    if (!notAFile.isEmpty())
        return QStringLiteral("it is ") + notAFile;
    return systemReason(error);
}

QString fileKind(mode_t mode) {
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    return QStringLiteral("not a regular file");
}

RegularFile openRegularFile(const QString& path) {
    RegularFile result;
    // A private folder of the run is read through its descriptor, as it was written.
    const FolderPath at = heldPath(path, true);
    const char* name = at.name.constData();
    struct stat st {};
    if (::fstatat(at.fd(), name, &st, 0) != 0) {
        result.error = errno;
        return result;
    }
    result.exists = true;
    if (!S_ISREG(st.st_mode)) {
        result.notAFile = fileKind(st.st_mode);
        return result;
    }
    // If the name was swapped for a pipe after fstatat, O_NONBLOCK keeps this open from waiting
    // for a writer; O_NOCTTY keeps a terminal from becoming the controlling one.
    FileDescriptor fd(::openat(at.fd(), name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0) {
        result.error = errno;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.notAFile = fileKind(st.st_mode);
        return result;
    }
    // The descriptor is returned in blocking mode, so a caller's read waits for data instead of
    // failing with EAGAIN.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        result.error = errno;
        return result;
    }
    result.fd = std::move(fd);
    return result;
}

} // namespace mf
