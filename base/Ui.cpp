#include "Ui.h"

#include <cstdio>

namespace mf {

namespace {
// Stands in until a program installs its own seam: prints message boxes and
// answers every question as cancelled.
class HeadlessUi : public NoDialogsUi {
public:
    MsgAnswer messageBox(const QString& text, const QString& title, MsgIcon,
                         MsgButtons buttons) override {
        std::fprintf(stderr, "%s: %s\n", qPrintable(title), qPrintable(text));
        return buttons == MsgButtons::YesNo ? MsgAnswer::No : MsgAnswer::Ok;
    }
};

Ui* installed = nullptr;
} // namespace

void Ui::errorReport(const QString& text, const QString&, int) {
    messageBox(text, QStringLiteral("Application Error"), MsgIcon::Exclamation, MsgButtons::Ok);
}

QString withLineBreaks(const QString& text) {
    QString out = text;
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return out;
}

Ui& ui() {
    static HeadlessUi fallback;
    return installed ? *installed : fallback;
}

void setUi(Ui* replacement) {
    installed = replacement;
}

} // namespace mf
