// make-split-manual TEMPLATE PAGE: marrowfield-split's manual page, its template's
// "@OPTIONS@" line replaced by the options of the program's table.
#include "Options.h"

#include <QFile>
#include <QSaveFile>
#include <cstdio>

// Exits with 2 for wrong arguments, 1 for any read, placeholder or write failure, and 0 once the
// page is written.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: make-split-manual TEMPLATE PAGE\n", stderr);
        return 2;
    }
    QFile in(QString::fromLocal8Bit(argv[1]));
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "make-split-manual: %s: %s\n", argv[1], qPrintable(in.errorString()));
        return 1;
    }
    QByteArray page = in.readAll();
    const QByteArray placeholder = "@OPTIONS@\n";
    // Exactly one placeholder, newline included, must be present; none or several stop the program
    // before anything is written.
    if (page.count(placeholder) != 1) {
        std::fprintf(stderr, "make-split-manual: %s: no single @OPTIONS@ line\n", argv[1]);
        return 1;
    }
    page.replace(placeholder, mf::split::optionsRoff().toUtf8());
    QSaveFile out(QString::fromLocal8Bit(argv[2]));
    // QSaveFile writes to a temporary file, and only commit replaces PAGE, so a short write or a
    // failure leaves any earlier page in place.
    if (!out.open(QIODevice::WriteOnly) || out.write(page) != page.size() || !out.commit()) {
        std::fprintf(stderr, "make-split-manual: %s: %s\n", argv[2], qPrintable(out.errorString()));
        return 1;
    }
    return 0;
}
