#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;

namespace mf {

// The start-up picture: the first ordinary file of Splash/ beside the program, shown
// for four seconds without border or title bar, with "Hide this at next startup".
class Splash : public QWidget {
    Q_OBJECT
public:
    explicit Splash(QWidget* parent = nullptr);

    // Shows the splash, waits and hides it again; returns at once when the user asked
    // not to see it or there is no picture. The window stays loaded but hidden.
    void SplashShow();
    // Stores the check box's state as "ShowAgain".
    void Check1_Click();

    // Test hook: how long SplashShow waits (4 seconds unless a test shortens it).
    static void setShownSecondsForTest(double seconds);

    QLabel* Image1 = nullptr;
    QCheckBox* Check1 = nullptr;
    QWidget* Line1 = nullptr;
    QWidget* Line2 = nullptr;
    QWidget* Line3 = nullptr;
    QWidget* Line4 = nullptr;

protected:
    // Closing the splash during its wait ends the program, as closing the window does.
    void closeEvent(QCloseEvent* event) override;

private:
    static double shownSeconds_;
};

// Returns after `seconds` on a clock that does not jump, processing pending events
// all the while; raises ProgramClosing as soon as the program is closing.
void WaitSeconds(double seconds);

} // namespace mf
