/*
 * Declares the main window, which builds its controls from a layout table, finds them again by
 * object name into a struct of pointers and exposes them through accessors named as in the layout.
 * Form_Load runs after construction and fills the bound controls from settings. The window also
 * serves a batch run as its RunWindow: it reads list, folder and format from the controls and
 * reports progress on the bar. The event filter, the busy callback and setMousePointer share the
 * pointer state, and applyPointer pushes it to every child.
 */
#pragma once

#include "RunWindow.h"
#include "SkinFramework.h"

#include <QCursor>
#include <QWidget>
#include <memory>
#include <span>

class QGroupBox;
class QPalette;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace mf {

class FileList;
class Splash;

// The main window: every control of the layout, the start-up sequence and the
// handlers of its buttons.
class Form1 : public QWidget, public RunWindow {
    Q_OBJECT
public:
    // Busy shows the wait cursor, Hand shows handCursor_ and Normal shows the arrow; the event
    // filter never switches away from Busy.
    enum class Pointer { Normal, Busy, Hand };

    explicit Form1(QWidget* parent = nullptr);
    ~Form1() override;

    // The start-up sequence; the caller shows the window afterwards.
    void Form_Load();

    Pointer mousePointer() const { return pointer_; }
    void setMousePointer(Pointer pointer);
    // The hand pointer's image: from HAND-M.CUR, or the normal arrow without it.
    const QCursor& handCursor() const { return handCursor_; }

    // RunWindow, over the controls, read afresh at every call.
    int entryCount() const override;
    QString entryText(int position) const override;
    QString outputFolder() const override;
    OutputFormat selectedFormat() const override;
    void setProgressValue(int value) override;
    void setProgressText(const QString& text) override;
    void setBusy(bool busy) override;
    void yield() override;

    // Driven only by ApplySkin, which Form_Load calls when the skin file exists in the program
    // folder.
    SkinFramework SkinFramework1;
    Splash* splash() const { return splash_.get(); }

    // The controls, by the names of the layout.
    QPushButton* PushButton16() const { return c_.PushButton16; }
    FileList* ListView1() const { return c_.ListView1; }
    QPushButton* PushButton1() const { return c_.PushButton1; }
    QPushButton* PushButton6() const { return c_.PushButton6; }
    QPushButton* PushButton5() const { return c_.PushButton5; }
    QPushButton* PushButton9() const { return c_.PushButton9; }
    QGroupBox* Frame2() const { return c_.Frame2; }
    QRadioButton* Option1() const { return c_.Option1; }
    QRadioButton* Option2() const { return c_.Option2; }
    QRadioButton* Option3() const { return c_.Option3; }
    QGroupBox* Frame1() const { return c_.Frame1; }
    QLineEdit* Text3() const { return c_.Text3; }
    QPushButton* PushButton4() const { return c_.PushButton4; }
    QPushButton* PushButton7() const { return c_.PushButton7; }
    QProgressBar* ProgressBar1() const { return c_.ProgressBar1; }
    QLabel* Creator() const { return c_.Creator; }

public Q_SLOTS:
    void PushButton16_Click();
    void PushButton4_Click();
    void PushButton1_Click();
    void PushButton5_Click();
    void PushButton6_Click();
    void PushButton7_Click();
    void PushButton9_Click();
    void Option1_Click();
    void Option2_Click();
    void Option3_Click();
    void Text3_Change();

protected:
    // Ends the whole application, not just this window, after hiding the splash.
    void closeEvent(QCloseEvent* event) override;
    // Centres again once, the first time a visible window's frame size differs from its client
    // size.
    void moveEvent(QMoveEvent* event) override;
    // Watches buttons, frames, the list view and its viewport to switch between hand and arrow,
    // and always passes the event on.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Creates every control of the table, then binds, styles, sets the tab order and connects
    // handlers; each later step finds the controls by name or through c_.
    void buildControls();
    void bindControls();
    // `made` holds the controls in the order of the layout table.
    void styleControls(std::span<QWidget* const> made, const QPalette& pal);
    void connectHandlers();
    void ApplySkin();
    void loadHandPointer();
    void applyPointer();

    // Filled only by bindControls, so every pointer stays null until buildControls has run in the
    // constructor.
    struct Controls {
        QPushButton* PushButton16 = nullptr;
        FileList* ListView1 = nullptr;
        QPushButton* PushButton1 = nullptr;
        QPushButton* PushButton6 = nullptr;
        QPushButton* PushButton5 = nullptr;
        QPushButton* PushButton9 = nullptr;
        QGroupBox* Frame2 = nullptr;
        QRadioButton* Option1 = nullptr;
        QRadioButton* Option2 = nullptr;
        QRadioButton* Option3 = nullptr;
        QGroupBox* Frame1 = nullptr;
        QLineEdit* Text3 = nullptr;
        QPushButton* PushButton4 = nullptr;
        QPushButton* PushButton7 = nullptr;
        QProgressBar* ProgressBar1 = nullptr;
        QLabel* Creator = nullptr;
    } c_;
    Pointer pointer_ = Pointer::Normal;
    // Set by the first re-centring in moveEvent, so later moves are left alone.
    bool centredInFrame_ = false;
    // Stays the arrow unless loadHandPointer finds the cursor file; an unreadable file also yields
    // the arrow.
    QCursor handCursor_{Qt::ArrowCursor};
    // Created in Form_Load, so splash() is null before that and closeEvent checks it.
    std::unique_ptr<Splash> splash_;
};

} // namespace mf
