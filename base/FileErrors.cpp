#include "FileErrors.h"

#include "AppError.h"
#include "ReplacingFile.h"

#include <cerrno>

namespace mf {

QString fileFailure(const QString& path, int errnum) {
    return path + QStringLiteral(": ") + systemReason(errnum);
}

void raiseFileError(const QString& path, int errnum) {
    switch (errnum) {
    case EACCES:
    case EPERM:
        throw AppError(err::PermissionDenied, QStringLiteral("Permission denied: ") + path);
    case ENOENT:
    case ENOTDIR:
        throw AppError(err::PathNotFound, QStringLiteral("Path not found: ") + path);
    default:
        throw AppError(err::FileAccess,
                       QStringLiteral("Path/File access error: ") + fileFailure(path, errnum));
    }
}

} // namespace mf
