#pragma once

#include "Ui.h"

#include <QList>
#include <QQueue>
#include <functional>

namespace mf::test {

// Records every dialog the program opens, in order, and answers from scripts.
class ScriptedUi : public Ui {
public:
    struct Call {
        QString kind; // "message", "input", "openFiles", "folder", "openUrl"
        QString text; // message text, prompt, dialog title or address
        QString title;
        MsgIcon icon = MsgIcon::None;
        MsgButtons buttons = MsgButtons::Ok;
        QString extra; // input default, file filter
    };

    ScriptedUi() { setUi(this); }
    ~ScriptedUi() override { setUi(nullptr); }

    MsgAnswer messageBox(const QString& text, const QString& title, MsgIcon icon,
                         MsgButtons buttons) override;
    QString inputBox(const QString& prompt, const QString& title,
                     const QString& defaultText) override;
    QStringList openFiles(const QString& title, const QString& filter) override;
    QString browseForFolder(const QString& prompt) override;
    void openUrl(const QUrl& url) override;
    double randomDraw() override { return draw; }

    QList<Call> calls;
    QQueue<MsgAnswer> answers;       // YesNo boxes answer No when empty
    QQueue<QString> inputs;          // input boxes answer their default when empty
    QQueue<QStringList> fileChoices; // empty (cancel) when empty
    QQueue<QString> folders;         // empty (cancel) when empty
    double draw = 0.5;
    // Runs inside a message box, as a user acting while it is up would.
    std::function<void(const Call&)> onMessage;

    QList<Call> messages() const; // the message boxes only
    void clear() { calls.clear(); }
};

} // namespace mf::test
