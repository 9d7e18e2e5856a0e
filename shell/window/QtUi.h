#pragma once

#include "Ui.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QWidget>

namespace mf {

// The real side of the UI seam, on Qt's dialogs.
class QtUi : public Ui {
public:
    QtUi();
    void setOwner(QWidget* owner) { owner_ = owner; }

    MsgAnswer messageBox(const QString& text, const QString& title, MsgIcon icon,
                         MsgButtons buttons) override;
    QString inputBox(const QString& prompt, const QString& title,
                     const QString& defaultText) override;
    QStringList openFiles(const QString& title, const QString& filter) override;
    QString browseForFolder(const QString& prompt) override;
    void openUrl(const QUrl& url) override;
    double randomDraw() override;

    // A Qt label shows a bare CR as a space, so the dialogs turn CR LF and CR into
    // line breaks; the texts themselves stay as the program built them.
    static QString forDisplay(const QString& text);
    // Word joiners wherever a line could break inside a web or e-mail address, so that
    // a wrapping label moves an address to the next line whole.
    static QString keepAddressesWhole(const QString& text);
    // "Description (*.psd)|*.psd|" pairs as Qt name filters.
    static QString qtFilter(const QString& filter);

private:
    QPointer<QWidget> owner_;
    QRandomGenerator random_;
};

} // namespace mf
