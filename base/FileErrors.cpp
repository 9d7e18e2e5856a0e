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
        throw err::PermissionDenied.error(path);
    case ENOENT:
    case ENOTDIR:
        throw err::PathNotFound.error(path);
    default:
        throw err::FileAccess.error(fileFailure(path, errnum));
    }
}

} // namespace mf
