#pragma once

#include "Automation.h"
#include "OutputFormats.h"
#include "PixelRows.h"

#include <QString>
#include <QStringList>

namespace mf {

// A member of a document as the walk meets it, layers and groups alike, in the layers
// panel's order.
struct MemberVisit {
    QStringList groups; // the enclosing groups, outermost first
    qint64 position = 0;
    QString name;
    bool group = false;
    ObjectRef member;
};

// Writes layers straight from the host's pixels, row by row, without the clipboard or a
// temporary bitmap: the command line's way, where the host can hand pixels over.
class DirectExport {
public:
    virtual ~DirectExport() = default;
    // Writes `path` in `format` from `pixels`; a PSD names its layer `layerName`. It may
    // return before the file is written: a later failure is then reported in the run's
    // order with `step`.
    virtual void exportLayer(int step, const PixelSource& pixels, const QString& path,
                             OutputFormat format, const QString& layerName) = 0;
    // The host opened the run's next document.
    virtual void documentOpened(const ObjectRef& document) { (void)document; }
    // The walk met a member; false passes a layer over. Groups are walked regardless.
    virtual bool visit(const MemberVisit& member) {
        (void)member;
        return true;
    }
};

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
    // The direct way of writing layers, where the window has one.
    virtual DirectExport* directExport() { return nullptr; }
};

} // namespace mf
