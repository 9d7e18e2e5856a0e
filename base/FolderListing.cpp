#include "FolderListing.h"

#include "AppError.h"
#include "FileErrors.h"
#include "RegularFile.h"
#include "Yield.h"

#include <QFile>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace mf {

namespace {

[[noreturn]] void raiseListingError(int code) {
    throw fileErrorEntry(code).error();
}

// Opens a folder for listing. A folder that is not there (or not a folder) is an
// empty search, not a failure; any other refusal is.
DirHandle openFolder(const QString& folder) {
    DirHandle dir(::opendir(QFile::encodeName(folder).constData()));
    if (!dir && errno != ENOENT && errno != ENOTDIR)
        raiseListingError(errno);
    return dir;
}

// The next entry's name, or false at the end; a read error mid-listing raises.
bool nextEntry(DIR* dir, dirent*& entry) {
    errno = 0;
    entry = ::readdir(dir);
    if (!entry && errno != 0)
        raiseListingError(errno);
    return entry != nullptr;
}

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Whether `name`, as the directory lists it, survives the trip through QString.
bool hasExactText(const char* name, const QString& text) {
    return QFile::encodeName(text) == name;
}

// The length of the well-formed UTF-8 character at `at`, 0 when none starts there.
int utf8Length(const QByteArray& bytes, qsizetype at) {
    const auto byte = [&](qsizetype i) { return i < bytes.size() ? uchar(bytes[i]) : uchar(0); };
    const uchar lead = byte(at);
    if (lead < 0x80)
        return 1;
    int length = 0;
    uchar low = 0x80, high = 0xBF; // the second byte's range excludes overlongs and surrogates
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return 0;
    }
    for (int k = 1; k < length; ++k) {
        const uchar c = byte(at + k);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

struct Identity {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const Identity&) const = default;
};

// The real folder a folder-list entry names. The whole path is looked up, as the
// entry's own listing will look it up: a name that its folder lists may still give
// a path longer than the system accepts, and such a folder is passed over.
std::optional<Identity> folderAt(const QByteArray& entry) {
    struct stat info {};
    if (::stat(entry.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return Identity{info.st_dev, info.st_ino};
}

// A folder of the walk, with the given folder whose walk reached it. Each given
// folder has a walk of its own (one given twice is walked twice), and a walk enters
// every real folder once: links sideways, to ancestors or to outside folders would
// otherwise make it grow with every combination of them.
struct Node {
    QString path; // ends with "/"
    std::size_t walk;
};

struct Walks {
    std::vector<std::set<Identity>> entered;
    QStringList unusable;
};

std::vector<Node> walkLevel(const std::vector<Node>& folders, bool recurse, Walks& walks) {
    std::vector<Node> found;
    for (const Node& folder : folders) {
        DirHandle dir = openFolder(folder.path);
        yieldToEvents();
        if (!dir)
            continue;
        const QByteArray parent = QFile::encodeName(folder.path);
        std::set<Identity>& entered = walks.entered[folder.walk];
        dirent* entry = nullptr;
        while (nextEntry(dir.get(), entry)) {
            if (entry->d_name[0] == '.') // hidden entries are not reported, "." and ".." too
                continue;
            yieldToEvents();
            const QByteArray name(entry->d_name);
            const std::optional<Identity> id = folderAt(parent + name + '/');
            if (!id || entered.contains(*id))
                continue;
            const QString text = QFile::decodeName(name);
            if (!hasExactText(entry->d_name, text)) {
                walks.unusable.append(escapedName(parent + name));
                continue;
            }
            entered.insert(*id);
            found.push_back({folder.path + text + QLatin1Char('/'), folder.walk});
        }
    }
    if (!found.empty() && recurse) {
        std::vector<Node> deeper = walkLevel(found, true, walks);
        for (Node& node : deeper) {
            yieldToEvents();
            found.push_back(std::move(node));
        }
    }
    return found;
}

std::vector<char32_t> folded(const QString& text) {
    const QList<uint> units = text.toCaseFolded().toUcs4();
    return std::vector<char32_t>(units.begin(), units.end());
}

bool wildcardMatch(const std::vector<char32_t>& name, const std::vector<char32_t>& mask) {
    size_t n = 0, m = 0;
    size_t starMask = SIZE_MAX, starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == U'?' || mask[m] == name[n])) {
            ++n;
            ++m;
        } else if (m < mask.size() && mask[m] == U'*') {
            starMask = m++;
            starName = n;
        } else if (starMask != SIZE_MAX) {
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == U'*')
        ++m;
    return m == mask.size();
}

// A wildcard mask, folded once for a whole listing.
class Mask {
public:
    explicit Mask(const QString& mask)
        : full_(folded(mask)), dotStarEnd_(mask.endsWith(QLatin1String(".*"))) {}
    bool matches(const QString& name) const {
        const std::vector<char32_t> candidate = folded(name);
        if (wildcardMatch(candidate, full_))
            return true;
        if (!dotStarEnd_)
            return false;
        const std::vector<char32_t> shorter(full_.begin(), full_.end() - 2);
        return wildcardMatch(candidate, shorter);
    }

private:
    std::vector<char32_t> full_;
    bool dotStarEnd_;
};

} // namespace

void CollectSubFolders(QStringList& folders, bool recurse, QStringList* unusable) {
    std::vector<Node> given;
    Walks walks;
    given.reserve(folders.size());
    for (const QString& folder : folders) {
        const QString path = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
        std::set<Identity>& entered = walks.entered.emplace_back();
        if (const std::optional<Identity> id = folderAt(QFile::encodeName(path)))
            entered.insert(*id);
        given.push_back({path, given.size()});
    }
    // Nothing is appended until the whole walk has succeeded.
    std::vector<Node> found = walkLevel(given, recurse, walks);
    if (unusable)
        unusable->append(walks.unusable);
    for (const Node& node : found) {
        yieldToEvents();
        folders.append(node.path);
    }
}

QStringList ListFolderFiles(const QString& folder, const QString& mask, QStringList* unusable) {
    QStringList names;
    DirHandle dir =
        openFolder(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
    if (!dir)
        return names;
    const Mask pattern(mask);
    dirent* entry = nullptr;
    while (nextEntry(dir.get(), entry)) {
        if (isDotOrDotDot(entry->d_name))
            continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            // A link to a folder is a folder; a dangling link is listed as a file.
            struct stat info {};
            isFolder = ::fstatat(::dirfd(dir.get()), entry->d_name, &info, 0) == 0 &&
                       S_ISDIR(info.st_mode);
        }
        if (isFolder)
            continue;
        const QString name = QFile::decodeName(entry->d_name);
        if (!pattern.matches(name))
            continue;
        if (hasExactText(entry->d_name, name))
            names.append(name);
        else if (unusable)
            unusable->append(escapedName(entry->d_name));
    }
    return names;
}

QString escapedName(const QByteArray& bytes) {
    QString text;
    for (qsizetype at = 0; at < bytes.size();) {
        if (const int length = utf8Length(bytes, at)) {
            text += QString::fromUtf8(bytes.constData() + at, length);
            at += length;
        } else {
            text += QStringLiteral("\\x%1").arg(uchar(bytes[at++]), 2, 16, QLatin1Char('0'));
        }
    }
    return text;
}

AppError unusableNameError(const QString& escapedPath) {
    return err::notUtf8Name(escapedPath);
}

bool MatchesMask(const QString& name, const QString& mask) {
    return Mask(mask).matches(name);
}

QString FolderEntry(const QString& folder) {
    QString entry = folder;
    while (entry.endsWith(QLatin1Char('/')))
        entry.chop(1);
    return entry + QLatin1Char('/');
}

bool IsVisibleFolder(const QString& path) {
    QString item = path;
    while (item.size() > 1 && item.endsWith(QLatin1Char('/')))
        item.chop(1);
    const QString name = item.mid(item.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.startsWith(QLatin1Char('.')))
        return false;
    const QByteArray encoded = QFile::encodeName(item);
    struct stat info {};
    return ::lstat(encoded.constData(), &info) == 0 && ::stat(encoded.constData(), &info) == 0 &&
           S_ISDIR(info.st_mode);
}

} // namespace mf
