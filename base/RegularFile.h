#pragma once

#include <QString>
#include <dirent.h>
#include <memory>
#include <sys/types.h>
#include <utility>

namespace mf {

// An open file descriptor, closed when it goes out of scope.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    explicit operator bool() const { return isOpen(); }
    int release() { return std::exchange(fd_, -1); }
    // Closes what it holds and takes `fd` instead.
    void reset(int fd = -1) { *this = FileDescriptor(fd); }

private:
    int fd_ = -1;
};

// A directory stream, closed when it goes.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The system's text for an errno value ("No space left on device"), in English whatever the
// locale, as every other text of the program.
QString systemReason(int errnum);

// What openRegularFile found: an open descriptor, or why there is none.
struct RegularFile {
    FileDescriptor fd;
    bool exists = false; // the path could be looked up
    int error = 0;       // errno of the failed look-up or open
    QString notAFile;    // what the path names instead: "a folder", "a named pipe" ...
    // "it is a named pipe", or the system's message for the error.
    QString reason() const;
};

// Opens an existing regular file for reading. Anything else is refused from its status
// alone, never opened: opening a named pipe waits for a writer, opening a device may act on
// it. The open itself cannot block and its descriptor is checked again, so a swap between
// the look-up and the open is refused as well.
RegularFile openRegularFile(const QString& path);

// How a path that is not a regular file is named in messages: "a named pipe", "a socket" ...
QString fileKind(mode_t mode);

} // namespace mf
