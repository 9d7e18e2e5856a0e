#pragma once

#include "Automation.h"
#include "RunWindow.h"

#include <QImage>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

namespace mf {

// Runs one numbered step of a layer's export and says whether it succeeded. At the
// top level a failing step is reported and the export goes on; inside a group walk
// the failure leaves the walk.
using StepRunner = std::function<bool(int step, const std::function<void()>& action)>;

// The names a layer's output file is built from: the document's base name and the
// enclosing groups. Each level links to the one around it instead of copying it, so a
// walk holds memory linear in its depth; the enclosing path must outlive the inner one,
// as the group walk's call frames do.
class NamePath {
public:
    explicit NamePath(QString baseName) : baseName_(std::move(baseName)) {}

    QString prefix() const; // base name, then "_" + each group's name, outermost first
    NamePath within(const QString& group) const { return NamePath(this, group); }
    QStringList groups() const; // outermost first

private:
    NamePath(const NamePath* outer, QString group) : outer_(outer), group_(std::move(group)) {}

    QString baseName_;                // at the document level
    const NamePath* outer_ = nullptr; // the enclosing level; null at the document level
    QString group_;                   // this level's group, when outer_ is set
};

// Output folder text + prefix + "_" + position + "_" + layer name. Raises AppError
// when a group or layer name would lead the file out of the output folder.
QString outputStem(const QString& folder, const NamePath& names, qint64 position,
                   const QString& layerName);

// The stem, its folder held when a run holds one (see OutputFolderHold). A folder that
// cannot be opened is not held: the save then fails on it as ever.
QString heldStem(QString stem);

// While it lives, the folder of each layer's output stem is held (see HeldFolder) and
// opened again only when a stem names another folder: the folder text is read afresh for
// every layer, but a folder renamed or replaced by a link under the same text keeps
// receiving the run's files. One at a time, for the batch run.
class OutputFolderHold {
public:
    OutputFolderHold();
    ~OutputFolderHold();
    OutputFolderHold(const OutputFolderHold&) = delete;
    OutputFolderHold& operator=(const OutputFolderHold&) = delete;
};

// A member call on an object that may be missing (a step that should have produced
// it failed): raises err::ObjectNotSet then, as a late-bound call on Nothing does.
Value invoke(const ObjectRef& object, const QString& member, const Args& args = {});

// The system clipboard's picture; null when it holds none.
QImage clipboardPicture();

// Writes one layer in the format selected now (steps 144 to 172). `picture` is what
// the layer's "Copy" left on the clipboard; `layerName` the name read for the
// progress text, read again from the layer when that failed.
void exportLayer(const StepRunner& step, RunWindow& window, const ObjectRef& host,
                 const NamePath& names, qint64 position, const ObjectRef& layer,
                 std::optional<QString> layerName, const QImage& picture);

// The command line's export of one layer straight from the host's pixels (steps 142 and
// the format's save step). False, doing nothing, when the window has no direct way or the
// host hands no pixels over: the clipboard's steps then run.
bool exportDirectly(const StepRunner& step, RunWindow& window, const NamePath& names,
                    qint64 position, const ObjectRef& layer, const QString& layerName);

// Tells the window's direct way, if it has one, of a member met; false passes it over.
bool visitMember(RunWindow& window, const NamePath& names, qint64 position, const QString& name,
                 bool group, const ObjectRef& member);

// Walks a group: yields, then visits its members by 16-bit position, descending into
// groups and exporting layers that left a picture. It handles no error: the first
// failure at any depth leaves every enclosing group walk.
void walkGroup(const NamePath& prefix, const ObjectRef& group, const ObjectRef& host,
               RunWindow& window);

} // namespace mf
