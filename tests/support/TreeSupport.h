#pragma once

// Helpers shared by the file list tests: building folder trees, reading a folder in
// the file system's own order, and making a folder impossible to list.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace mf::test {

inline void makeFile(const QString& path, const QByteArray& content = "x") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(content);
}

inline void makeDir(const QString& path) {
    QDir().mkpath(path);
}

inline bool makeLink(const QString& target, const QString& link) {
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) ==
           0;
}

// A file, or a folder when the path ends in "/", named by bytes that need not be UTF-8.
inline bool makeRaw(const QByteArray& path) {
    return path.endsWith('/') ? ::mkdir(path, 0755) == 0 : ::close(::creat(path, 0644)) == 0;
}

// For trees Qt cannot remove: names that are not UTF-8, paths past PATH_MAX.
inline void removeTree(const QString& path) {
    QProcess::execute("rm", {"-rf", "--", path});
}

// Names of a folder's entries in the order the file system lists them.
inline QStringList rawListing(const QString& folder) {
    QStringList names;
    if (DIR* d = ::opendir(QFile::encodeName(folder).constData())) {
        while (dirent* e = ::readdir(d)) {
            const QString name = QFile::decodeName(e->d_name);
            if (name != QLatin1String(".") && name != QLatin1String(".."))
                names << name;
        }
        ::closedir(d);
    }
    return names;
}

// Makes a folder unreadable for as long as it lives. Mode 000 alone does not stop
// root, so when the tests run as root the thread also gives up the two capabilities
// that bypass permission checks (kept in the permitted set, so they come back).
class LockedFolder {
public:
    explicit LockedFolder(const QString& path) : path_(QFile::encodeName(path)) {
        ::chmod(path_.constData(), 0);
        if (::geteuid() == 0)
            dropped_ = setOverride(false);
    }
    ~LockedFolder() {
        if (dropped_)
            setOverride(true);
        ::chmod(path_.constData(), 0755);
    }
    LockedFolder(const LockedFolder&) = delete;
    LockedFolder& operator=(const LockedFolder&) = delete;

    // Whether listing the folder really fails now; tests skip when it does not.
    bool effective() const {
        DIR* d = ::opendir(path_.constData());
        if (d)
            ::closedir(d);
        return d == nullptr;
    }

private:
    static bool setOverride(bool on) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0)
            return false;
        const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        data[0].effective = on ? (data[0].effective | mask) : (data[0].effective & ~mask);
        return ::syscall(SYS_capset, &header, data) == 0;
    }

    QByteArray path_;
    bool dropped_ = false;
};

} // namespace mf::test

#define MF_REQUIRE_LOCKED(lock)                                                                    \
    if (!(lock).effective())                                                                       \
    QSKIP("this process cannot make a folder unreadable (root without capset)")
