#pragma once

#include <QString>
#include <stdexcept>

namespace mf {

// The program's one error type: a number and a description, as reported in the
// error report box. Components raise it; guarded handlers catch it.
class AppError : public std::runtime_error {
public:
    AppError(int number, const QString& description)
        : std::runtime_error(description.toStdString()), number_(number),
          description_(description) {}
    int number() const { return number_; }
    const QString& description() const { return description_; }

private:
    int number_;
    QString description_;
};

// Raised by a yield once the main window has closed. It is deliberately not an
// AppError (nor a std::exception), so no guarded step swallows it: it unwinds the
// running handler to its entry point, where the program ends.
struct ProgramClosing {};

// Error numbers that the program raises itself, in the host language's numbering.
namespace err {
inline constexpr int InvalidCall = 5; // invalid procedure call or argument
inline constexpr int OutOfMemory = 7;
inline constexpr int DivisionByZero = 11;
inline constexpr int TypeMismatch = 13;
inline constexpr int FileNotFound = 53;
inline constexpr int PermissionDenied = 70;
inline constexpr int FileAccess = 75; // path/file access error
inline constexpr int PathNotFound = 76;
inline constexpr int CannotCreateObject = 429;
inline constexpr int NoSuchMember = 438;
inline constexpr int Automation = 440; // a host call failed
} // namespace err

} // namespace mf
