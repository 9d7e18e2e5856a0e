#pragma once

#include "AppError.h"
#include "RunWindow.h"

#include <QStringList>
#include <functional>

namespace mf::test {

// The run's view of a window, recording what the run shows on it. `onYield` runs
// inside each yield, as events the user causes meanwhile would.
class TestWindow : public RunWindow {
public:
    QStringList entries;
    QString folder;
    OutputFormat format = OutputFormat::Bmp;
    QStringList events; // "value 25", "text Saving Sky", "busy on", "yield"
    int yields = 0;
    std::function<void(int yieldNumber)> onYield;
    std::function<void(const QString& text)> onText; // at each progress text, once shown

    int entryCount() const override { return int(entries.size()); }
    QString entryText(int position) const override {
        if (position < 1 || position > entries.size())
            throw err::IndexOutOfBounds.error();
        return entries[position - 1];
    }
    QString outputFolder() const override { return folder; }
    OutputFormat selectedFormat() const override { return format; }
    void setProgressValue(int value) override { events << QStringLiteral("value %1").arg(value); }
    void setProgressText(const QString& text) override {
        events << "text " + text;
        if (onText)
            onText(text);
    }
    void setBusy(bool busy) override { events << (busy ? "busy on" : "busy off"); }
    void yield() override {
        events << QStringLiteral("yield");
        ++yields;
        if (onYield)
            onYield(yields);
    }
};

} // namespace mf::test
