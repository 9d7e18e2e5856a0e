/*
 * Writes files through locked temporaries that are renamed over their targets, and removes
 * temporaries left by dead runs. ReplacingFile::open opens the target's folder, checks the target
 * and calls createTemporary. That call first sweeps the folder once per process, then creates a
 * randomly named entry under an exclusive flock. Writes pass through DescriptorDevice, which keeps
 * the first errno. commit renames the temporary over the target, while failed or the destructor's
 * discard unlinks it. The lock held on every temporary is what lets sweep tell a live run's entry
 * from a leftover.
 */
#include "ReplacingFile.h"

#include "HeldFolder.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mf {

bool DescriptorDevice::seek(qint64 pos) {
    // Qt's own position is moved first; the descriptor's offset is then set to match, and a failed
    // lseek gives false because failed returns -1.
    if (!QIODevice::seek(pos))
        return false;
    if (::lseek(fd_, pos, SEEK_SET) < 0)
        return failed(errno) == 0;
    return true;
}

qint64 DescriptorDevice::size() const {
    struct stat st;
    // A failed fstat reports size 0.
    return ::fstat(fd_, &st) == 0 ? qint64(st.st_size) : 0;
}

qint64 DescriptorDevice::readData(char* data, qint64 maxSize) {
    for (;;) {
        // A read interrupted by a signal is retried; 0 at end of file is passed up as is.
        const ssize_t n = ::read(fd_, data, size_t(maxSize));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return failed(errno);
    }
}

// write may take fewer bytes than asked, so the loop resumes after them: for 100 bytes taken as 60
// and then 40 it returns 100. A write that takes nothing is reported as ENOSPC.
qint64 DescriptorDevice::writeData(const char* data, qint64 maxSize) {
    qint64 done = 0;
    while (done < maxSize) {
        const ssize_t n = ::write(fd_, data + done, size_t(maxSize - done));
        if (n > 0)
            done += n;
        else if (n == 0)
            return failed(ENOSPC);
        else if (errno != EINTR)
            return failed(errno);
    }
    return done;
}

qint64 DescriptorDevice::failed(int errnum) {
    // Only the first errno is kept, so a later failure does not hide the first cause; the error
    // string follows the latest one.
    if (!errno_)
        errno_ = errnum;
    setErrorString(systemReason(errnum));
    return -1;
}

namespace {

// Matches ".mf-" with 16 lowercase hex digits and one of the suffixes ".part", ".bmp" or ".d",
// which createTemporary produces.
const QRegularExpression kTemporaryName(QStringLiteral("^\\.mf-[0-9a-f]{16}\\.(part|bmp|d)$"));

// Empties a leftover temporary folder: it only ever holds plain files.
void emptyFolder(int fd) {
    // fdopendir takes over the descriptor it is given and DirHandle closes it, so a duplicate is
    // used and the caller's descriptor stays open, keeping its lock.
    DirHandle dir(fdopendir(::dup(fd)));
    if (!dir)
        return;
    while (const dirent* e = readdir(dir.get()))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, ".."))
            ::unlinkat(dirfd(dir.get()), e->d_name, 0);
}

// Removes the temporaries in the folder open on `folder` that no live process holds.
void sweep(int folder) {
    // A fresh descriptor of the folder is opened for the listing, because the stream takes
    // ownership of it and closes it, while `folder` stays the caller's.
    FileDescriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DirHandle dir(listing ? fdopendir(listing.get()) : nullptr);
    if (!dir)
        return; // creating the temporary will report why
    // The stream owns the descriptor now.
    listing.release();
    const int at = dirfd(dir.get());
    while (const dirent* e = readdir(dir.get())) {
        if (!kTemporaryName.match(QFile::decodeName(e->d_name)).hasMatch())
            continue;
        // Non-blocking: a name planted as a pipe must not stall the run.
        FileDescriptor entry(
            ::openat(at, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held, named;
        // Only entries of this user that are regular files or folders are considered.
        if (!entry || ::fstat(entry.get(), &held) != 0 || held.st_uid != ::geteuid() ||
            !(S_ISREG(held.st_mode) || S_ISDIR(held.st_mode)))
            continue;
        // LOCK_NB makes this fail at once while another process still holds the entry.
        if (::flock(entry.get(), LOCK_EX | LOCK_NB) != 0)
            continue; // in use by a live run
        // The name must still lead to the locked entry; if it was renamed or replaced meanwhile,
        // the new occupant is left alone.
        if (::fstatat(at, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_dev != held.st_dev || named.st_ino != held.st_ino)
            continue;
        if (S_ISDIR(held.st_mode)) {
            emptyFolder(entry.get());
            ::unlinkat(at, e->d_name, AT_REMOVEDIR);
        } else {
            ::unlinkat(at, e->d_name, 0);
        }
    }
}

// Guards sweptFolders, which threads share.
std::mutex sweptMutex;
// Absolute paths of folders already swept by this process.
std::set<QString> sweptFolders;

void sweepOnce(int folder, const QString& path) {
    // The caller appends '/', so "out" and "out/" give one key.
    const QString key = QFileInfo(path).absoluteFilePath();
    {
        const std::lock_guard lock(sweptMutex);
        // insert fails for a folder already in the set; the listing itself runs outside the lock,
        // so other threads are not held up by it.
        if (!sweptFolders.insert(key).second)
            return;
    }
    sweep(folder);
}

} // namespace

void forgetSweptFolders() {
    const std::lock_guard lock(sweptMutex);
    sweptFolders.clear();
}

int createTemporary(int parent, const QString& parentPath, const QString& suffix, bool folder,
                    FileDescriptor& handle, QByteArray& name, mode_t mode) {
    // Leftovers are cleared before the first temporary of this process is created in the folder.
    sweepOnce(parent,
              parentPath.endsWith(QLatin1Char('/')) ? parentPath : parentPath + QLatin1Char('/'));
    int error = EEXIST;
    // At most 16 random names are tried; a name that is taken leads to the next attempt.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Sixteen hex digits, zero-padded: the value 0xabc gives ".mf-0000000000000abc" followed
        // by the suffix.
        const QByteArray candidate =
            QFile::encodeName(QStringLiteral(".mf-%1").arg(QRandomGenerator::global()->generate64(),
                                                           16, 16, QLatin1Char('0')) +
                              suffix);
        FileDescriptor fd;
        if (folder) {
            if (::mkdirat(parent, candidate.constData(), 0700) != 0) {
                error = errno;
                if (error == EEXIST)
                    continue;
                return error;
            }
            // After mkdirat the name is opened again with O_NOFOLLOW and O_DIRECTORY, so an entry
            // swapped in meanwhile fails with ENOTDIR.
            fd.reset(::openat(parent, candidate.constData(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        } else {
            // O_EXCL with O_NOFOLLOW: the name is new and ours alone, never a link.
            fd.reset(::openat(parent, candidate.constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode | 0600));
        }
        if (!fd) {
            error = errno;
            if (error == EEXIST || (folder && error == ENOTDIR))
                continue; // taken, or swapped for something else: try another name
            return error;
        }
        int rc;
        // Blocks while a sweeper briefly holds the entry, retrying when a signal interrupts the
        // wait.
        while ((rc = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        struct stat st;
        if (rc != 0 || ::fstat(fd.get(), &st) != 0)
            return errno;
        // A link count of 0 means the entry was unlinked before the lock was taken; a folder of
        // another owner means it was replaced. The descriptor closes as fd goes and a new name is
        // tried.
        if (st.st_nlink == 0 || (folder && st.st_uid != ::geteuid()))
            continue; // a sweep took it before the lock was ours
        handle = std::move(fd);
        name = candidate;
        return 0;
    }
    // After 16 failed attempts this is the last errno seen, EEXIST when every name was taken.
    return error;
}

bool ReplacingFile::open() {
    // openFolderOf sets name_ to the target's name within the opened folder.
    folder_ = openFolderOf(path_, name_);
    if (!folder_)
        return failed(errno);
    if (name_.isEmpty())
        return failed(EISDIR); // the path names the folder itself
    const char* target = name_.constData();
    struct stat st;
    bool replacing = false;
    // AT_SYMLINK_NOFOLLOW: a link is seen as a link, is not a regular file, and so is replaced as
    // a new file would be, with mode 0666.
    if (::fstatat(folder_.get(), target, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            return failed(EISDIR);
        // The file's own permissions decide, as for any other program that writes it.
        if (S_ISREG(st.st_mode)) {
            // Flags 0 make the check use the real user and group IDs.
            if (::faccessat(folder_.get(), target, W_OK, 0) != 0)
                return failed(errno);
            replacing = true;
        }
    } else if (errno != ENOENT) {
        return failed(errno);
    }
    // Until it takes the old file's permissions, nobody else may read the new one.
    const int error =
        createTemporary(folder_.get(), QFileInfo(path_).path(), QStringLiteral(".part"), false,
                        handle_, temporary_, replacing ? 0600 : 0666);
    if (error)
        return failed(error);
    // Copies the permission bits together with setuid, setgid and sticky.
    if (replacing && ::fchmod(handle_.get(), st.st_mode & 07777) != 0)
        return failed(errno);
    device_.setDescriptor(handle_.get());
    // Unbuffered sends each write straight to writeData, so a failure is recorded when it happens
    // and not at close.
    device_.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    return true;
}

bool ReplacingFile::commit() {
    if (!handle_)
        return failed(error_ ? error_ : EBADF);
    // A write failure the device recorded refuses the commit, and failed discards the temporary.
    if (device_.lastErrno())
        return failed(device_.lastErrno());
    device_.close();
    // Both names are in the same folder descriptor, so the target is replaced by one rename within
    // that folder.
    if (::renameat(folder_.get(), temporary_.constData(), folder_.get(), name_.constData()) != 0)
        return failed(errno);
    // Cleared so discard never unlinks the name that now belongs to the target.
    temporary_.clear();
    handle_.reset(); // the lock goes with the descriptor, now that the name is the target's
    return true;
}

int ReplacingFile::error() const {
    return error_ ? error_ : device_.lastErrno();
}

bool ReplacingFile::failed(int errnum) {
    // The first error is kept for error(); every failure also discards the temporary.
    if (!error_)
        error_ = errnum;
    discard();
    return false;
}

// Can run more than once: the device is closed, the temporary is unlinked only while it still has
// a name, and the descriptor and its lock are released.
void ReplacingFile::discard() {
    device_.close();
    if (!temporary_.isEmpty())
        ::unlinkat(folder_.get(), temporary_.constData(), 0);
    temporary_.clear();
    handle_.reset();
}

} // namespace mf
