/*
 * Builds the text of the error report box and shows it for a failed guarded step, counting each
 * failure on the guard.
 */
#include "Guard.h"

#include "Ui.h"

namespace mf {

QString errorReportText(const QString& description, const QString& location, int step,
                        const std::optional<QString>& file) {
    // The description comes first, then the handler's location, with lines separated by CR LF.
    QString text = description + QStringLiteral("\r\n") + location;
    if (file)
        text += QStringLiteral("\r\nfile: ") + *file;
    text += QStringLiteral("at line ") + QString::number(step) + QStringLiteral("\r\r") +
            QStringLiteral("Please email screenshot of this message to ") + kSupportEmail;
    return text;
}

void Guard::report(const QString& description, int step) {
    ++failures_;
    ui().errorReport(errorReportText(description, location_, step, file_), description, step);
}

} // namespace mf
