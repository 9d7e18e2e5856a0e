#pragma once

#include "AppError.h"

#include <QString>
#include <exception>
#include <new>
#include <optional>
#include <utility>

namespace mf {

// Text of the error report box. `file` adds the batch run's "file: " line.
QString errorReportText(const QString& description, const QString& location, int step,
                        const std::optional<QString>& file = std::nullopt);
inline const QString kSupportEmail = QStringLiteral("support@quorvane.example");
inline const QString kHomePage = QStringLiteral("https://www.quorvane.example/marrowfield");
inline const QString kContactPage = QStringLiteral("https://www.quorvane.example/contact");

// A guarded handler, written as its numbered steps:
//
//     Guard g("in Tessaly11/7/2013.Form1.PushButton5_Click ");
//     g.step(100, [&] { list.clear(); });
//
// A step that raises shows the error report box and returns false; the handler then
// goes on with whatever step its table names next. ProgramClosing is never caught.
class Guard {
public:
    explicit Guard(QString location) : location_(std::move(location)) {}

    // From now on every report carries the "file: " line with this path.
    void setFile(const QString& path) { file_ = path; }

    template <class F> bool step(int number, F&& action) {
        try {
            std::forward<F>(action)();
            return true;
        } catch (const AppError& e) {
            report(e.description(), number);
        } catch (const std::bad_alloc&) {
            report(err::OutOfMemory.text(), number);
        } catch (const std::exception& e) {
            report(QString::fromLocal8Bit(e.what()), number);
        }
        return false;
    }

    // For a step that yields a value; `fallback` when it fails.
    template <class T, class F> T value(int number, F&& compute, T fallback) {
        T result = std::move(fallback);
        step(number, [&] { result = std::forward<F>(compute)(); });
        return result;
    }

    int failures() const { return failures_; }

private:
    void report(const QString& description, int step);

    QString location_;
    std::optional<QString> file_;
    int failures_ = 0;
};

} // namespace mf
