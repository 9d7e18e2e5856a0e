#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace mf {

enum class MsgIcon { None, Exclamation, Question, Information, Critical };
enum class MsgButtons { Ok, YesNo };
enum class MsgAnswer { Ok, Yes, No };

// Every dialog, every address the program opens, and the home-page draw go through
// this seam, so tests can script the answers and record each call exactly.
// Texts are passed as the program builds them (CR LF and bare CR included).
class Ui {
public:
    virtual ~Ui() = default;
    virtual MsgAnswer messageBox(const QString& text, const QString& title, MsgIcon icon,
                                 MsgButtons buttons) = 0;
    // Empty text on cancel, as an input box gives.
    virtual QString inputBox(const QString& prompt, const QString& title,
                             const QString& defaultText) = 0;
    // Open-file dialog with multiple selection: the picked full paths, empty on cancel.
    virtual QStringList openFiles(const QString& title, const QString& filter) = 0;
    // Folder chooser: the path without a final "/" (the root as "/"), empty on cancel.
    virtual QString browseForFolder(const QString& prompt) = 0;
    virtual void openUrl(const QUrl& url) = 0;
    // A number r with 0 <= r < 1.
    virtual double randomDraw() = 0;
    // A guarded step failed: by default the error report box with `text`, its full text.
    // A front end without boxes may say it in its own words from the parts.
    virtual void errorReport(const QString& text, const QString& description, int step);
};

// A seam without a person to ask: every question is answered as cancelled, and only
// message boxes are left to the subclass (to print them, say).
class NoDialogsUi : public Ui {
public:
    QString inputBox(const QString&, const QString&, const QString&) override { return {}; }
    QStringList openFiles(const QString&, const QString&) override { return {}; }
    QString browseForFolder(const QString&) override { return {}; }
    void openUrl(const QUrl&) override {}
    double randomDraw() override { return 0.0; }
};

// The text with CR LF and bare CR as line breaks, for showing it: a Qt label shows a
// bare CR as a space. The texts themselves keep the CRs the program built them with.
QString withLineBreaks(const QString& text);

// The seam in force; the real Qt one unless a test installed its own.
Ui& ui();
// Installs `replacement` (not owned); nullptr restores the real one.
void setUi(Ui* replacement);

// Shown on every message box that names no title of its own.
inline const QString kAppTitle = QStringLiteral("Marrowfield");

} // namespace mf
