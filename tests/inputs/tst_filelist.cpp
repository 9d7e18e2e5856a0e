/*
 * Tests FileList itself: the column that addColumn creates, 1-based positions where path() and
 * remove() raise AppError outside the list, and removal by double click or Delete. It also covers
 * single selection without editing and the clear handler PushButton5_Click. init shows the list
 * and waits until it is exposed, so that visualItemRect gives real positions for the mouse clicks
 * that centreOf aims at. Each test starts with a fresh list and a fresh ScriptedUi; the ScriptedUi
 * is used to show that none of these actions opens a box.
 */
#include "AddingWays.h"
#include "AppError.h"
#include "FileList.h"
#include "ScriptedUi.h"
#include "TestEnv.h"

#include <QHeaderView>
#include <QLineEdit>
#include <memory>

using namespace mf;
using namespace mf::test;

// Registers the modifier flags so they can be used as a data column in
// deleteRemovesWhateverModifiers.
Q_DECLARE_METATYPE(Qt::KeyboardModifiers)

class FileListTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void columnComesAtLoad();
    void entriesKeepOrderAndDuplicates();
    void positionsOutsideTheListRaise();
    void removalMovesLaterEntriesUp();
    void doubleClickRemovesSecondOfThree();
    void doubleClickOnEmptySpaceRemovesSelected();
    void deleteRemovesWhateverModifiers_data();
    void deleteRemovesWhateverModifiers();
    void otherKeysRemoveNothing();
    void removalOnEmptyListIsSilent();
    void removalWithoutSelectionIsSilent();
    void oneSelectionNoEditing();
    void clearListEmptiesAtOnce();

private:
    QPoint centreOf(int position) const;
    void fill(const QStringList& paths);
    QStringList entries() const;

    std::unique_ptr<FileList> list_;
    std::unique_ptr<ScriptedUi> ui_;
};

void FileListTest::init() {
    ui_ = std::make_unique<ScriptedUi>();
    list_ = std::make_unique<FileList>();
    list_->setGeometry(0, 0, 520, 105);
    list_->addColumn();
    list_->show();
    QVERIFY(QTest::qWaitForWindowExposed(list_.get()));
}

void FileListTest::cleanup() {
    list_.reset();
    ui_.reset();
}

// Positions are 1-based like path(), while topLevelItem counts from 0, so position 2 maps to item
// 1.
QPoint FileListTest::centreOf(int position) const {
    return list_->visualItemRect(list_->topLevelItem(position - 1)).center();
}

void FileListTest::fill(const QStringList& paths) {
    for (const QString& p : paths)
        list_->append(p);
}

QStringList FileListTest::entries() const {
    QStringList out;
    for (int i = 1; i <= list_->count(); ++i)
        out << list_->path(i);
    return out;
}

// A freshly constructed list has no column; the header text and the width come only from
// addColumn. The header stays visible.
void FileListTest::columnComesAtLoad() {
    FileList fresh;
    QCOMPARE(fresh.columnCount(), 0);
    fresh.addColumn();
    QCOMPARE(fresh.columnCount(), 1);
    QCOMPARE(fresh.headerItem()->text(0), QStringLiteral("Photoshop File(s)"));
    QCOMPARE(fresh.columnWidth(0), 467);
    QVERIFY(!fresh.isHeaderHidden());
    // Wider than the list: the column keeps its width instead of stretching.
    fresh.resize(900, 200);
    fresh.show();
    QCOMPARE(fresh.columnWidth(0), 467);
}

// Duplicates and their order are kept, and a path of more than 400 characters is stored and shown
// in full.
void FileListTest::entriesKeepOrderAndDuplicates() {
    const QString longPath = "/very/" + QString(400, 'x') + ".psd";
    fill({"/b.psd", "/a.psd", "/b.psd", longPath});
    QCOMPARE(list_->count(), 4);
    QCOMPARE(entries(), (QStringList{"/b.psd", "/a.psd", "/b.psd", longPath}));
    QCOMPARE(list_->topLevelItem(3)->text(0), longPath);
}

// Position 0, one past the end (2 for a one-entry list) and a negative position each raise
// AppError carrying the IndexOutOfBounds number. remove() raises for them too, and the list keeps
// its entry.
void FileListTest::positionsOutsideTheListRaise() {
    fill({"/a.psd"});
    for (int position : {0, 2, -1}) {
        try {
            list_->path(position);
            QFAIL("path() should raise");
        } catch (const AppError& e) {
            QCOMPARE(e.number(), err::IndexOutOfBounds.number);
        }
        QVERIFY_THROWS_EXCEPTION(AppError, list_->remove(position));
    }
    QCOMPARE(list_->count(), 1);
}

// After remove(2), position 2 refers to what was the third entry.
void FileListTest::removalMovesLaterEntriesUp() {
    fill({"/1.psd", "/2.psd", "/3.psd"});
    list_->remove(2);
    QCOMPARE(entries(), (QStringList{"/1.psd", "/3.psd"}));
    QCOMPARE(list_->path(2), QStringLiteral("/3.psd"));
}

// A click sets the 1-based selectedEntry, and a double click on that row removes it without any
// box.
void FileListTest::doubleClickRemovesSecondOfThree() {
    fill({"/1.psd", "/2.psd", "/3.psd"});
    QTest::mouseClick(list_->viewport(), Qt::LeftButton, {}, centreOf(2));
    QCOMPARE(list_->selectedEntry(), 2);
    QTest::mouseDClick(list_->viewport(), Qt::LeftButton, {}, centreOf(2));
    QCOMPARE(entries(), (QStringList{"/1.psd", "/3.psd"}));
    QVERIFY(ui_->calls.isEmpty());
}

// A double click on empty space below the rows still removes the selected entry, so removal
// follows the selection rather than the point clicked. The itemAt check makes sure the point
// really has no row.
void FileListTest::doubleClickOnEmptySpaceRemovesSelected() {
    fill({"/1.psd", "/2.psd"});
    QTest::mouseClick(list_->viewport(), Qt::LeftButton, {}, centreOf(2));
    const QPoint below(20, list_->viewport()->height() - 3);
    QVERIFY(!list_->itemAt(below));
    QTest::mouseDClick(list_->viewport(), Qt::LeftButton, {}, below);
    QCOMPARE(entries(), QStringList{"/1.psd"});
}

void FileListTest::deleteRemovesWhateverModifiers_data() {
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::newRow("none") << Qt::KeyboardModifiers();
    QTest::newRow("shift") << Qt::KeyboardModifiers(Qt::ShiftModifier);
    QTest::newRow("ctrl") << Qt::KeyboardModifiers(Qt::ControlModifier);
    QTest::newRow("alt") << Qt::KeyboardModifiers(Qt::AltModifier);
    QTest::newRow("keypad") << Qt::KeyboardModifiers(Qt::KeypadModifier);
}

// Delete removes the selected first entry with no modifier, with Shift, Ctrl or Alt, and with the
// keypad flag.
void FileListTest::deleteRemovesWhateverModifiers() {
    QFETCH(Qt::KeyboardModifiers, modifiers);
    fill({"/1.psd", "/2.psd", "/3.psd"});
    QTest::mouseClick(list_->viewport(), Qt::LeftButton, {}, centreOf(1));
    QTest::keyClick(list_.get(), Qt::Key_Delete, modifiers);
    QCOMPARE(entries(), (QStringList{"/2.psd", "/3.psd"}));
}

// Backspace, Insert and D remove nothing.
void FileListTest::otherKeysRemoveNothing() {
    fill({"/1.psd", "/2.psd"});
    QTest::mouseClick(list_->viewport(), Qt::LeftButton, {}, centreOf(1));
    for (Qt::Key key : {Qt::Key_Backspace, Qt::Key_Insert, Qt::Key_D, Qt::Key_Down})
        QTest::keyClick(list_.get(), key);
    QCOMPARE(list_->count(), 2);
    QCOMPARE(list_->selectedEntry(), 2); // the arrow key still moves the selection
}

// On an empty list, Delete, a double click and a direct handler call all do nothing and open no
// box.
void FileListTest::removalOnEmptyListIsSilent() {
    QTest::keyClick(list_.get(), Qt::Key_Delete);
    QTest::mouseDClick(list_->viewport(), Qt::LeftButton, {}, QPoint(30, 30));
    list_->ListView1_DblClick();
    QCOMPARE(list_->count(), 0);
    QVERIFY(ui_->calls.isEmpty());
}

// With focus but no click, selectedEntry is 0, meaning no selection. The key and double-click
// handlers, called directly, then remove nothing.
void FileListTest::removalWithoutSelectionIsSilent() {
    fill({"/1.psd", "/2.psd"});
    list_->setFocus();
    QCOMPARE(list_->selectedEntry(), 0);
    list_->ListView1_KeyDown(Qt::Key_Delete, Qt::NoModifier);
    list_->ListView1_DblClick();
    QCOMPARE(list_->count(), 2);
    QVERIFY(ui_->calls.isEmpty());
}

// Ctrl and Shift clicks still leave exactly one selected row. Neither F2 nor a double click opens
// an editor, and items lack the editable flag.
void FileListTest::oneSelectionNoEditing() {
    fill({"/1.psd", "/2.psd", "/3.psd"});
    QTest::mouseClick(list_->viewport(), Qt::LeftButton, {}, centreOf(1));
    QTest::mouseClick(list_->viewport(), Qt::LeftButton, Qt::ControlModifier, centreOf(3));
    QTest::mouseClick(list_->viewport(), Qt::LeftButton, Qt::ShiftModifier, centreOf(2));
    QCOMPARE(list_->selectedItems().size(), 1);
    QTest::keyClick(list_.get(), Qt::Key_F2);
    QTest::mouseDClick(list_->viewport(), Qt::LeftButton, {}, centreOf(1));
    QVERIFY(!list_->findChild<QLineEdit*>());
    QVERIFY(!(list_->topLevelItem(0)->flags() & Qt::ItemIsEditable));
}

// Clearing an empty list is fine, and clearing removes duplicates as well. The column survives the
// clear and no box is shown.
void FileListTest::clearListEmptiesAtOnce() {
    PushButton5_Click(*list_);
    QCOMPARE(list_->count(), 0);
    fill({"/1.psd", "/1.psd", "/2.psd"});
    PushButton5_Click(*list_);
    QCOMPARE(list_->count(), 0);
    QCOMPARE(list_->columnCount(), 1);
    QVERIFY(ui_->calls.isEmpty());
}

MF_TEST_MAIN(FileListTest)
#include "tst_filelist.moc"
