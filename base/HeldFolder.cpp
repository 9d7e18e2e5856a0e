/*
 * Keeps one process-wide table of held folder descriptors, keyed by absolute cleaned path and
 * shared by a count of holders. heldPath and openFolderOf resolve later paths against the
 * innermost held folder, so writes go through its descriptor rather than a fresh lookup. One mutex
 * guards the table because worker threads resolve paths while the main thread holds and releases.
 * A HeldFolder reaches its entry only through key_, which release() drops before clearing.
 */
#include "HeldFolder.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <cerrno>
#include <fcntl.h>
#include <mutex>

namespace mf {

namespace {

struct Entry {
    std::shared_ptr<const FileDescriptor> fd;
    int holders = 0;
    bool readBack = false;
};

// The command line writes on worker threads while its main thread holds and releases.
std::mutex heldMutex;
QMap<QString, Entry> held;

QString keyOf(const QString& path) {
    // A relative path is made absolute against the current folder at call time: "out/../x" from
    // /home gives /home/x.
    return QDir::cleanPath(
        QDir::isAbsolutePath(path) ? path : QDir::currentPath() + QLatin1Char('/') + path);
}

void drop(const QString& key) {
    const auto it = held.find(key);
    if (it != held.end() && --it->holders == 0)
        held.erase(it);
}

} // namespace

int HeldFolder::hold(const QString& folder) {
    const QString key = keyOf(folder);
    // When the same key is already held, nothing is looked up and the holder count is not raised
    // again.
    if (!key_.isEmpty() && key == key_)
        return 0;
    release();
    const std::lock_guard lock(heldMutex);
    if (const auto it = held.find(key); it != held.end()) {
        ++it->holders;
        key_ = key;
        return 0;
    }
    // O_PATH: holding needs no right to list the folder, only to use it.
    FileDescriptor fd(
        ::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return errno;
    // A folder held by name is never read back through, only written to.
    held.insert(key, {std::make_shared<const FileDescriptor>(std::move(fd)), 1, false});
    key_ = key;
    return 0;
}

void HeldFolder::adopt(const QString& folder, FileDescriptor fd, bool readBack) {
    release();
    if (!fd)
        return;
    const QString key = keyOf(folder);
    const std::lock_guard lock(heldMutex);
    // When the key is already held, its existing descriptor is shared and its readBack flag is
    // kept, whatever `readBack` says.
    if (const auto it = held.find(key); it != held.end())
        ++it->holders;
    else
        held.insert(key, {std::make_shared<const FileDescriptor>(std::move(fd)), 1, readBack});
    key_ = key;
}

void HeldFolder::release() {
    if (key_.isEmpty())
        return;
    const std::lock_guard lock(heldMutex);
    drop(key_);
    key_.clear();
}

int FolderPath::fd() const {
    return folder ? folder->get() : AT_FDCWD;
}

FolderPath heldPath(const QString& path, bool reading) {
    {
        const std::lock_guard lock(heldMutex);
        if (!held.isEmpty()) {
            const QString full = keyOf(path);
            // From the innermost folder outwards.
            for (qsizetype slash = full.lastIndexOf(QLatin1Char('/')); slash >= 0;
                 slash = slash > 0 ? full.lastIndexOf(QLatin1Char('/'), slash - 1) : -1) {
                const auto it = held.constFind(slash ? full.left(slash) : QStringLiteral("/"));
                if (it != held.constEnd() && (!reading || it->readBack))
                    return {it->fd, QFile::encodeName(full.mid(slash + 1))};
            }
        }
    }
    // Outside every held folder the path is passed as given, not made absolute, and AT_FDCWD
    // resolves it.
    return {nullptr, QFile::encodeName(path)};
}

FileDescriptor openFolderOf(const QString& path, QByteArray& name) {
    const FolderPath at = heldPath(path);
    const qsizetype slash = at.name.lastIndexOf('/');
    name = at.name.mid(slash + 1);
    // A name without a slash lies in ".". A slash at 0 means the root, so "/x" opens "/" and sets
    // name to "x".
    const QByteArray folder = slash < 0 ? QByteArray(".") : at.name.left(slash ? slash : 1);
    return FileDescriptor(::openat(at.fd(), folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

} // namespace mf
