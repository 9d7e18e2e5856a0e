/*
 * Holds the program's single Ui seam: ui() returns whatever setUi last installed, or a
 * function-local HeadlessUi when nothing is installed, and setUi(nullptr) returns to that
 * fallback. The fallback writes message boxes to stderr and answers inputs, file choices and
 * random draws with empty values or zero. withLineBreaks turns CRLF and lone CR into LF.
 */
#include "Ui.h"

#include <cstdio>

namespace mf {

namespace {
// Stands in until a program installs its own seam: prints message boxes and
// answers every question as cancelled.
class HeadlessUi : public Ui {
public:
    MsgAnswer messageBox(const QString& text, const QString& title, MsgIcon,
                         MsgButtons buttons) override {
        std::fprintf(stderr, "%s: %s\n", qPrintable(title), qPrintable(text));
        // A Yes/No question is answered No; every other button set gets Ok.
        return buttons == MsgButtons::YesNo ? MsgAnswer::No : MsgAnswer::Ok;
    }
    QString inputBox(const QString&, const QString&, const QString&) override { return {}; }
    QStringList openFiles(const QString&, const QString&) override { return {}; }
    QString browseForFolder(const QString&) override { return {}; }
    void openUrl(const QUrl&) override {}
    double randomDraw() override { return 0.0; }
};

Ui* installed = nullptr;
} // namespace

QString withLineBreaks(const QString& text) {
    QString out = text;
    // CRLF is replaced before lone CRs; in the other order "\r\n" would become two line breaks.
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
