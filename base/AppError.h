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

// The catalogue of the errors the program raises itself, in the host language's
// numbering: every number, and the fixed text its description is or begins with.
namespace err {

// A number whose descriptions are each the raising site's own.
struct Code {
    int number;
    constexpr operator int() const { return number; }
    [[nodiscard]] AppError saying(const QString& description) const {
        return AppError(number, description);
    }
};

// A number with its fixed text. Sites that know more add it after a colon.
struct Entry : Code {
    const char* fixedText;
    QString text() const { return QLatin1String(fixedText); }
    [[nodiscard]] AppError error() const { return saying(text()); }
    // "<text>: <detail>"
    [[nodiscard]] AppError error(const QString& detail) const {
        return saying(text() + QStringLiteral(": ") + detail);
    }
};

inline constexpr Entry InvalidCall{{5}, "Invalid procedure call or argument"};
inline constexpr Entry Overflow{{6}, "Overflow"};
inline constexpr Entry OutOfMemory{{7}, "Out of memory"};
inline constexpr Entry DivisionByZero{{11}, "Division by zero"};
inline constexpr Entry TypeMismatch{{13}, "Type mismatch"};
inline constexpr Entry BadFileName{{52}, "Bad file name"};
inline constexpr Entry FileNotFound{{53}, "File not found"};
inline constexpr Entry DeviceIo{{57}, "Device I/O error"};
inline constexpr Entry TooManyFiles{{67}, "Too many files"};
inline constexpr Entry PermissionDenied{{70}, "Permission denied"};
inline constexpr Entry FileAccess{{75}, "Path/File access error"};
inline constexpr Entry PathNotFound{{76}, "Path not found"};
inline constexpr Entry ObjectNotSet{{91}, "Object variable or With block variable not set"};
inline constexpr Entry ObjectRequired{{424}, "Object required"};
inline constexpr Entry CannotCreateObject{{429}, "ActiveX component can't create object"};
inline constexpr Entry NoSuchMember{{438}, "Object doesn't support this property or method"};
inline constexpr Code Automation{440}; // a host call failed; the host says how
inline constexpr Entry WrongArgumentCount{
    {450}, "Wrong number of arguments or invalid property assignment"};
inline constexpr Entry InvalidPicture{{481}, "Invalid picture"};
inline constexpr Entry IndexOutOfBounds{{35600}, "Index out of bounds"}; // the list control's

// Descriptions built from parts that more than one site raises.
[[nodiscard]] inline AppError pictureTooLarge(int width, int height) {
    return OutOfMemory.error(
        QStringLiteral("a picture of %1 x %2 pixels is too large to be held in memory")
            .arg(width)
            .arg(height));
}
// A name the system gave that is not valid UTF-8, shown escaped.
[[nodiscard]] inline AppError notUtf8Name(const QString& escapedPath) {
    return BadFileName.saying(BadFileName.text() + QStringLiteral(" (not valid UTF-8): ") +
                              escapedPath);
}

} // namespace err

} // namespace mf
