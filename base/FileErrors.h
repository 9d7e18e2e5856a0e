#pragma once

#include "AppError.h"

#include <QString>

namespace mf {

// "<path>: <the system's reason>", for descriptions that keep a text of their own.
QString fileFailure(const QString& path, int errnum);

// The program's number for a system error of a file operation, with its fixed text:
// err::PermissionDenied, err::PathNotFound, err::DeviceIo, err::TooManyFiles, or
// err::FileAccess for every other. The one mapping, for every file failure.
const err::Entry& fileErrorEntry(int errnum);

// Raises the error a failed file operation on `path` stands for: err::PermissionDenied,
// err::PathNotFound or err::FileAccess, each naming the file and, where the number alone
// does not say it, the system's reason.
[[noreturn]] void raiseFileError(const QString& path, int errnum);

} // namespace mf
