#include "QtUi.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QTime>

namespace mf {

// Seeded from the seconds since midnight, as the home-page chance wants.
QtUi::QtUi() : random_(static_cast<quint32>(QTime(0, 0).secsTo(QTime::currentTime()))) {}

QString QtUi::forDisplay(const QString& text) {
    return withLineBreaks(text);
}

QString QtUi::qtFilter(const QString& filter) {
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList filters;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        const QString& name = parts[i];
        const QString pattern = QString(parts[i + 1]).replace(QLatin1Char(';'), QLatin1Char(' '));
        filters << (name.contains(QLatin1Char('(')) ? name : name + " (" + pattern + ")");
    }
    return filters.join(QStringLiteral(";;"));
}

MsgAnswer QtUi::messageBox(const QString& text, const QString& title, MsgIcon icon,
                           MsgButtons buttons) {
    QMessageBox box(owner_);
    box.setWindowTitle(title);
    box.setText(forDisplay(text));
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
    if (buttons == MsgButtons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        return box.exec() == QMessageBox::Yes ? MsgAnswer::Yes : MsgAnswer::No;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return MsgAnswer::Ok;
}

QString QtUi::inputBox(const QString& prompt, const QString& title, const QString& defaultText) {
    bool ok = false;
    const QString text = QInputDialog::getText(owner_, title, forDisplay(prompt), QLineEdit::Normal,
                                               defaultText, &ok);
    return ok ? text : QString();
}

QStringList QtUi::openFiles(const QString& title, const QString& filter) {
    return QFileDialog::getOpenFileNames(owner_, title, QString(), qtFilter(filter));
}

QString QtUi::browseForFolder(const QString& prompt) {
    QString folder = QFileDialog::getExistingDirectory(owner_, prompt);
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
