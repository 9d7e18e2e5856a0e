#include "FileList.h"

#include "AddFolder.h"
#include "AppError.h"
#include "Twips.h"
#include "Ui.h"
#include "Yield.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <memory>

namespace mf {

namespace {

// The list only reads the paths: taking a drop as a move could make the source
// delete what it sent, so a copy is taken whenever the source allows one.
void acceptAsCopy(QDropEvent* event) {
    if (event->possibleActions() & Qt::CopyAction) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->acceptProposedAction();
    }
}

bool offersLocalFiles(const QMimeData* data) {
    if (!data || !data->hasUrls())
        return false;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile())
            return true;
    return false;
}

AppError outOfBounds() {
    return err::IndexOutOfBounds.error();
}

// The drop has no steps and shows no error report box, but a name it cannot add is
// still told, never left out in silence.
void reportUnusable(const QString& escapedPath) {
    ui().messageBox(unusableNameError(escapedPath).description(),
                    QStringLiteral("Application Error"), MsgIcon::Exclamation, MsgButtons::Ok);
}

} // namespace

FileList::FileList(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(0); // the one column comes with addColumn(), at load
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(false);
    setDropIndicatorShown(false);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    // The column keeps its width; a longer path is seen by dragging the divider.
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
}

void FileList::addColumn() {
    setColumnCount(1);
    setHeaderLabels({QStringLiteral("Photoshop File(s)")});
    header()->resizeSection(0, twips(7000));
}

void FileList::append(const QString& path) {
    auto* item = new QTreeWidgetItem(this, QStringList{path}); // owned by the list
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren);
}

int FileList::count() const {
    return topLevelItemCount();
}

QString FileList::path(int position) const {
    if (position < 1 || position > count())
        throw outOfBounds();
    return topLevelItem(position - 1)->text(0);
}

void FileList::remove(int position) {
    if (position < 1 || position > count())
        throw outOfBounds();
    std::unique_ptr<QTreeWidgetItem> gone(takeTopLevelItem(position - 1));
}

void FileList::clear() {
    QTreeWidget::clear();
}

int FileList::selectedEntry() const {
    const QList<QTreeWidgetItem*> selected = selectedItems();
    return selected.isEmpty() ? 0 : indexOfTopLevelItem(selected.first()) + 1;
}

void FileList::removeSelectedQuietly() {
    try {
        if (const int position = selectedEntry())
            remove(position);
    } catch (...) {
        // Removal by the list's own events never reports a failure.
    }
}

void FileList::ListView1_DblClick() {
    removeSelectedQuietly();
}

void FileList::ListView1_KeyDown(int key, Qt::KeyboardModifiers) {
    if (key == Qt::Key_Delete)
        removeSelectedQuietly();
}

void FileList::mouseDoubleClickEvent(QMouseEvent* event) {
    QTreeWidget::mouseDoubleClickEvent(event);
    ListView1_DblClick();
}

void FileList::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Delete) {
        ListView1_KeyDown(event->key(), event->modifiers());
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void FileList::ListView1_OLEDragOver(QDragMoveEvent* event) {
    if (offersLocalFiles(event->mimeData())) {
        acceptAsCopy(event);
    } else {
        event->setDropAction(Qt::IgnoreAction);
        event->ignore();
    }
}

void FileList::dragEnterEvent(QDragEnterEvent* event) {
    ListView1_OLEDragOver(event);
}

void FileList::dragMoveEvent(QDragMoveEvent* event) {
    ListView1_OLEDragOver(event);
}

void FileList::dropEvent(QDropEvent* event) {
    ListView1_OLEDragDrop(event);
}

void FileList::ListView1_OLEDragDrop(QDropEvent* event) {
    if (!offersLocalFiles(event->mimeData())) {
        event->ignore();
        return;
    }
    QList<DroppedItem> items;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (!url.isLocalFile())
            continue;
        // toLocalFile() turns bytes that are not UTF-8 into U+FFFD, naming another file.
        const QByteArray bytes =
            QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
        const bool exact = QFile::encodeName(QFile::decodeName(bytes)) == bytes;
        items.append({exact ? url.toLocalFile() : escapedName(bytes), exact});
    }
    acceptAsCopy(event);
    // Qt's drag and drop goes on using the window once this event returns (it answers
    // the drag source through the native window), so nothing that yields runs inside
    // it: a close during a yield would destroy that window under it. The items are
    // added from the event loop instead, in order, as a handler that may see the close.
    QMetaObject::invokeMethod(
        this, [this, items] { runHandler([&] { appendDropped(items); }); }, Qt::QueuedConnection);
}

void FileList::appendDropped(const QList<DroppedItem>& items) {
    for (const DroppedItem& item : items) {
        if (!item.exact)
            reportUnusable(item.path);
        else if (IsVisibleFolder(item.path))
            appendFolderTree(item.path);
        else
            append(item.path);
    }
}

// The whole-folder expansion with the mask "*.*", without its error report boxes:
// a walk that fails leaves the folder alone in the list, and a folder that cannot
// be listed adds nothing, as in the guarded way; the drop then goes on. Only the
// names that are not UTF-8 are told, once the folder's files are in.
void FileList::appendFolderTree(const QString& folder) {
    QStringList folders{FolderEntry(folder)};
    QStringList unusable;
    try {
        CollectSubFolders(folders, true, &unusable);
    } catch (const AppError&) {
    }
    for (const QString& entry : folders) {
        const QString base = entry.chopped(1);
        QStringList names, unusableFiles;
        try {
            names = ListFolderFiles(base, QStringLiteral("*.*"), &unusableFiles);
        } catch (const AppError&) {
            continue;
        }
        for (const QString& name : names)
            if (!name.startsWith(QLatin1Char('~')))
                append(base + QLatin1Char('/') + name);
        for (const QString& name : unusableFiles)
            if (!name.startsWith(QLatin1Char('~')))
                unusable.append(base + QLatin1Char('/') + name);
    }
    for (const QString& path : unusable)
        reportUnusable(path);
}

} // namespace mf
