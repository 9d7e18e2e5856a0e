#pragma once

#include <QString>

namespace mf {

// Output format code, as the format buttons and the "Option" setting hold it.
enum class OutputFormat { None = 0, Psd = 1, Jpg = 2, Bmp = 3 };

// What the batch run needs of the window, read afresh at every use. The main
// window implements it over its controls; the command-line front end over its
// arguments.
class RunWindow {
public:
    virtual ~RunWindow() = default;
    virtual int entryCount() const = 0;
    // 1-based; raises AppError when the list has no such entry (it may have
    // changed during a yield).
    virtual QString entryText(int position) const = 0;
    virtual QString outputFolder() const = 0;
    virtual OutputFormat selectedFormat() const = 0;
    virtual void setProgressValue(int value) = 0;          // 0 to 100
    virtual void setProgressText(const QString& text) = 0; // shown exactly as given
    virtual void setBusy(bool busy) = 0; // hourglass on / back to the default pointer
    // Lets pending events run; raises ProgramClosing once the program is closing.
    virtual void yield() = 0;
};

} // namespace mf
