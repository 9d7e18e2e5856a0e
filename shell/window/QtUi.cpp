/*
 * Implements the Ui interface over Qt's standard dialogs, each parented to owner_, which the
 * QPointer resets to null once the owner is destroyed. Message-box text passes through forDisplay
 * and then keepAddressesWhole. File filters written as pipe-separated pairs become Qt name
 * filters. Random draws come from a generator seeded once at construction.
 */
#include "QtUi.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QTime>

namespace mf {

// Seeded from the seconds since midnight, as the home-page chance wants.
QtUi::QtUi() : random_(static_cast<quint32>(QTime(0, 0).secsTo(QTime::currentTime()))) {}

QString QtUi::forDisplay(const QString& text) {
    return withLineBreaks(text);
}

QString QtUi::keepAddressesWhole(const QString& text) {
    static const QRegularExpression address(QStringLiteral(R"(\S*(://|@)\S*)"));
    QString result;
    qsizetype done = 0;
    for (const QRegularExpressionMatch& m : address.globalMatch(text)) {
        const QString token = m.captured();
        result += QStringView(text).mid(done, m.capturedStart() - done);
        // Puts U+2060 at each line-break opportunity inside the token; the loop bounds skip the
        // boundaries at its start and end.
        QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, token);
        qsizetype from = 0;
        for (qsizetype at = breaks.toNextBoundary(); at > 0 && at < token.size();
             at = breaks.toNextBoundary()) {
            result += QStringView(token).mid(from, at - from);
            result += QChar(0x2060);
            from = at;
        }
        result += QStringView(token).mid(from);
        done = m.capturedEnd();
    }
    // Appends the text after the last match, or the whole text when nothing matched.
    result += QStringView(text).mid(done);
    return result;
}

QString QtUi::qtFilter(const QString& filter) {
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList filters;
    // Takes name and pattern in pairs, and a trailing empty part left by a final "|" has no
    // partner and is dropped. "Images|*.jpg;*.bmp" gives "Images (*.jpg *.bmp)".
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        const QString& name = parts[i];
        const QString pattern = QString(parts[i + 1]).replace(QLatin1Char(';'), QLatin1Char(' '));
        // A name that already shows its patterns in parentheses is kept as it stands, as "PSD
        // (*.psd)" is.
        filters << (name.contains(QLatin1Char('(')) ? name : name + " (" + pattern + ")");
    }
    return filters.join(QStringLiteral(";;"));
}

MsgAnswer QtUi::messageBox(const QString& text, const QString& title, MsgIcon icon,
                           MsgButtons buttons) {
    QMessageBox box(owner_);
    box.setWindowTitle(title);
    box.setText(keepAddressesWhole(forDisplay(text)));
    switch (icon) {
    case MsgIcon::None:
        box.setIcon(QMessageBox::NoIcon);
        break;
    case MsgIcon::Exclamation:
        box.setIcon(QMessageBox::Warning);
        break;
    case MsgIcon::Question:
        box.setIcon(QMessageBox::Question);
        break;
    case MsgIcon::Information:
        box.setIcon(QMessageBox::Information);
        break;
    case MsgIcon::Critical:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    box.setStandardButtons(buttons == MsgButtons::YesNo ? QMessageBox::Yes | QMessageBox::No
                                                        : QMessageBox::Ok);
    // A box sized to a short text leaves its title too little room beside the window
    // manager's icon and buttons, which then elides it. The button row spans the box.
    QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
    titleFont.setBold(true);
    const QFontMetrics titleMetrics(titleFont);
    if (auto* row = box.findChild<QDialogButtonBox*>())
        row->setMinimumWidth(titleMetrics.horizontalAdvance(title) + 6 * titleMetrics.height());
    const int answer = box.exec();
    // A Yes/No box reports No for any result but Yes, closing the box included; an Ok box always
    // reports Ok.
    if (buttons == MsgButtons::YesNo)
        return answer == QMessageBox::Yes ? MsgAnswer::Yes : MsgAnswer::No;
    return MsgAnswer::Ok;
}

QString QtUi::inputBox(const QString& prompt, const QString& title, const QString& defaultText) {
    bool ok = false;
    const QString text = QInputDialog::getText(owner_, title, forDisplay(prompt), QLineEdit::Normal,
                                               defaultText, &ok);
    // Cancelling returns an empty string, not the default text.
    return ok ? text : QString();
}

QStringList QtUi::openFiles(const QString& title, const QString& filter) {
    return QFileDialog::getOpenFileNames(owner_, title, QString(), qtFilter(filter));
}

QString QtUi::browseForFolder(const QString& prompt) {
    QString folder = QFileDialog::getExistingDirectory(owner_, prompt);
    // Drops trailing slashes but keeps a lone "/" for the root; a cancelled dialog stays empty.
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder;
}

void QtUi::openUrl(const QUrl& url) {
    QDesktopServices::openUrl(url);
}

double QtUi::randomDraw() {
    return random_.generateDouble();
}

} // namespace mf
