#pragma once

#include <QTreeWidget>

class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QKeyEvent;
class QMouseEvent;

namespace mf {

// The file list ListView1: the ordered input documents, one full path per entry,
// shown in a details view with one column. Positions count from 1; duplicates are
// allowed. One entry is selected at a time and entries cannot be edited in place.
class FileList : public QTreeWidget {
    Q_OBJECT
public:
    explicit FileList(QWidget* parent = nullptr);

    // The "Photoshop File(s)" column, 7000 twips wide; added once, at load.
    void addColumn();

    void append(const QString& path);
    int count() const;
    // Raise AppError err::IndexOutOfBounds outside 1..count().
    QString path(int position) const;
    void remove(int position);
    void clear();
    // Position of the selected entry, 0 when none is selected.
    int selectedEntry() const;

    // Removal of the selected entry; silent when there is none or anything fails.
    void ListView1_DblClick();
    void ListView1_KeyDown(int key, Qt::KeyboardModifiers shift);

    // Drag and drop of local files and folders; a folder adds every file of its
    // tree (names starting with "~" skipped). The drop takes the items at once and
    // adds them as soon as the event loop runs again.
    void ListView1_OLEDragOver(QDragMoveEvent* event);
    void ListView1_OLEDragDrop(QDropEvent* event);

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // A dropped path, or when it is not valid UTF-8 its escaped form (not `exact`).
    struct DroppedItem {
        QString path;
        bool exact;
    };

    void removeSelectedQuietly();
    void appendDropped(const QList<DroppedItem>& items);
    void appendFolderTree(const QString& folder);
};

} // namespace mf
