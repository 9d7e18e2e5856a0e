/*
 * Turns the errno of a failed file operation into one of the catalogue's errors and raises it.
 * Only the catch-all entry carries the system's reason; the others follow their fixed text with
 * just the path.
 */
#include "FileErrors.h"

#include "AppError.h"
#include "ReplacingFile.h"

#include <cerrno>

namespace mf {

QString fileFailure(const QString& path, int errnum) {
    return path + QStringLiteral(": ") + systemReason(errnum);
}

const err::Entry& fileErrorEntry(int errnum) {
    switch (errnum) {
    case EACCES:
    case EPERM:
        return err::PermissionDenied;
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return err::PathNotFound;
    case EIO:
        return err::DeviceIo;
    case EMFILE:
    case ENFILE:
        return err::TooManyFiles;
    default:
        return err::FileAccess;
    }
}

void raiseFileError(const QString& path, int errnum) {
    const err::Entry& entry = fileErrorEntry(errnum);
    // The catch-all's number alone does not say what went wrong: the system's reason does.
    if (&entry == &err::FileAccess)
        throw err::FileAccess.error(fileFailure(path, errnum));
    throw entry.error(path);
}

} // namespace mf
