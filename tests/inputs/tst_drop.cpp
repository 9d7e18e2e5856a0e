/*
 * Tests dropping onto a FileList by sending drag and drop events straight to its viewport. drag()
 * sends enter and move events and reports whether a copy drop would be taken; drop() sends the
 * drop event and then delivers the posted meta calls. dropPaths turns local paths into file URLs
 * and requires the drag to be accepted before dropping. After each test, cleanup checks that the
 * ScriptedUi recorded no call at all. A test that expects error boxes must therefore clear it
 * itself.
 */
#include "FileList.h"
#include "ScriptedUi.h"
#include "TestEnv.h"
#include "TreeSupport.h"
#include "Yield.h"

#include <QMimeData>
#include <QScopeGuard>
#include <memory>

using namespace mf;
using namespace mf::test;

class DropTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void dragsWithoutLocalFilesAreRefused_data();
    void dragsWithoutLocalFilesAreRefused();
    void dragWithFilesIsAccepted();
    void twoFoldersExpandInOrder();
    void filesAreAddedUnchanged();
    void hiddenFolderIsAddedAsItself();
    void emptyFolderAddsNothing();
    void addressEndingInSeparatorIsTheFolder();
    void linkedFolderIsExpanded();
    void unreadableSubFolderKeepsTheRest();
    void onlyLocalItemsOfAMixedDropCount();
    void closingDuringExpansionStopsTheDrop();
    void namesNotUtf8AreReportedNotAdded();

private:
    bool drag(QMimeData& data); // enter and move; whether the drop would be taken
    void drop(QMimeData& data);
    void dropPaths(const QStringList& paths);
    QStringList entries() const;

    std::unique_ptr<FileList> list_;
    std::unique_ptr<ScriptedUi> ui_;
};

// The list is shown at a size where (40, 40), the point every drag and drop uses, lies inside the
// viewport.
void DropTest::init() {
    ui_ = std::make_unique<ScriptedUi>();
    list_ = std::make_unique<FileList>();
    list_->resize(520, 105);
    list_->addColumn();
    list_->show();
}

void DropTest::cleanup() {
    // The check runs before teardown, so namesNotUtf8AreReportedNotAdded clears ui_ after
    // inspecting its boxes.
    QVERIFY(ui_->calls.isEmpty()); // a drop never shows a box
    list_.reset();
    ui_.reset();
}

// Both the enter and the move event must be accepted, and the move must not end with IgnoreAction.
// An accepted drag must offer exactly CopyAction.
bool DropTest::drag(QMimeData& data) {
    const QPoint at(40, 40);
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(list_->viewport(), &enter);
    QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(list_->viewport(), &move);
    if (enter.isAccepted() && move.isAccepted())
        [&] { QCOMPARE(move.dropAction(), Qt::CopyAction); }();
    return enter.isAccepted() && move.isAccepted() && move.dropAction() != Qt::IgnoreAction;
}

void DropTest::drop(QMimeData& data) {
    // The drop is sent even for refused drags, so the tests can show that such a drop adds
    // nothing.
    QDropEvent event(QPointF(40, 40), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(list_->viewport(), &event);
    QCoreApplication::sendPostedEvents(list_.get(), QEvent::MetaCall); // the items follow
}

// Paths become file URLs whether or not they exist; filesAreAddedUnchanged drops a missing file
// this way.
void DropTest::dropPaths(const QStringList& paths) {
    QList<QUrl> urls;
    for (const QString& p : paths)
        urls << QUrl::fromLocalFile(p);
    QMimeData data;
    data.setUrls(urls);
    QVERIFY(drag(data));
    drop(data);
}

QStringList DropTest::entries() const {
    QStringList out;
    for (int i = 1; i <= list_->count(); ++i)
        out << list_->path(i);
    return out;
}

void DropTest::dragsWithoutLocalFilesAreRefused_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("text") << "text";
    QTest::newRow("web address") << "web";
    QTest::newRow("nothing") << "empty";
}

// Plain text that looks like a path, a web address and empty data are all refused. Dropping them
// anyway must leave the list empty.
void DropTest::dragsWithoutLocalFilesAreRefused() {
    QFETCH(QString, kind);
    QMimeData data;
    if (kind == "text")
        data.setText("/etc/hostname");
    else if (kind == "web")
        data.setUrls({QUrl("https://example.org/a.psd")});
    QVERIFY(!drag(data));
    drop(data);
    QCOMPARE(list_->count(), 0);
}

void DropTest::dragWithFilesIsAccepted() {
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/srv/a.psd")});
    QVERIFY(drag(data));
}

// Each dropped folder is expanded completely before the next one. A folder's own files come before
// its sub folders' files. Any extension is taken, but "~" names and the contents of dot-named
// folders are not.
void DropTest::twoFoldersExpandInOrder() {
    const QString root = freshDir();
    makeFile(root + "/F1/a.psd");
    makeFile(root + "/F1/~lock.psd");
    makeFile(root + "/F1/sub/notes.txt");
    makeFile(root + "/F1/sub/~x");
    makeFile(root + "/F1/.hid/skip.psd");
    makeFile(root + "/F2/c.psd");
    dropPaths({root + "/F1", root + "/F2"});
    QCOMPARE(entries(),
             (QStringList{root + "/F1/a.psd", root + "/F1/sub/notes.txt", root + "/F2/c.psd"}));
}

// Dropped files are added exactly as given, including "~" names and a path that does not exist.
void DropTest::filesAreAddedUnchanged() {
    const QString root = freshDir();
    makeFile(root + "/read me.txt");
    makeFile(root + "/~tilde.psd");
    dropPaths({root + "/read me.txt", root + "/~tilde.psd", root + "/missing.psd"});
    QCOMPARE(entries(),
             (QStringList{root + "/read me.txt", root + "/~tilde.psd", root + "/missing.psd"}));
}

// A dot-named folder dropped on its own is not expanded; its path becomes the entry.
void DropTest::hiddenFolderIsAddedAsItself() {
    const QString root = freshDir();
    makeFile(root + "/.secret/a.psd");
    dropPaths({root + "/.secret"});
    QCOMPARE(entries(), QStringList{root + "/.secret"});
}

// A folder holding only an empty sub folder yields no entry.
void DropTest::emptyFolderAddsNothing() {
    const QString root = freshDir();
    makeDir(root + "/empty/inner");
    dropPaths({root + "/empty"});
    QCOMPARE(list_->count(), 0);
}

// "F/" is expanded, and its entries carry one separator. ".H/" is kept as given, trailing
// separator included.
void DropTest::addressEndingInSeparatorIsTheFolder() {
    const QString root = freshDir();
    makeFile(root + "/F/a.psd");
    makeFile(root + "/.H/b.psd");
    dropPaths({root + "/F/", root + "/.H/"});
    QCOMPARE(entries(), (QStringList{root + "/F/a.psd", root + "/.H/"}));
}

// Entries keep the dropped link path rather than the resolved one. The loop below the link adds
// nothing further.
void DropTest::linkedFolderIsExpanded() {
    const QString root = freshDir();
    makeFile(root + "/real/a.psd");
    QVERIFY(makeLink(root + "/real", root + "/link"));
    QVERIFY(makeLink(root + "/link", root + "/real/back")); // a loop below the drop
    dropPaths({root + "/link"});
    QCOMPARE(entries(), QStringList{root + "/link/a.psd"});
}

// The locked sub folder is skipped without a box (cleanup checks this), and the rest of F and all
// of G are still added.
void DropTest::unreadableSubFolderKeepsTheRest() {
    const QString root = freshDir();
    makeFile(root + "/F/a.psd");
    makeFile(root + "/F/locked/b.psd");
    makeFile(root + "/G/c.psd");
    LockedFolder lock(root + "/F/locked");
    MF_REQUIRE_LOCKED(lock);
    dropPaths({root + "/F", root + "/G"});
    QCOMPARE(entries(), (QStringList{root + "/F/a.psd", root + "/G/c.psd"}));
}

// The drag is accepted because one local item is present. Only that item is added; the web address
// is dropped silently.
void DropTest::onlyLocalItemsOfAMixedDropCount() {
    QMimeData data;
    data.setUrls({QUrl("https://example.org/x.psd"), QUrl::fromLocalFile("/srv/y.psd")});
    QVERIFY(drag(data));
    drop(data);
    QCOMPARE(entries(), QStringList{"/srv/y.psd"});
}

void DropTest::closingDuringExpansionStopsTheDrop() {
    const QString root = freshDir();
    makeFile(root + "/F/sub/a.psd");
    // Closing is begun before the drop. Neither the folder nor the loose file is added, and
    // resetClosingForTest restores the state before the checks.
    beginClosing();
    dropPaths({root + "/F", root + "/loose.psd"}); // must not throw out of the event
    resetClosingForTest();
    QCOMPARE(list_->count(), 0);
}

// One bad name is found while expanding F; the other is dropped directly as a percent-encoded file
// URL. Both are reported under the "Application Error" title with their bytes escaped, neither is
// added, and ok.psd still is.
void DropTest::namesNotUtf8AreReportedNotAdded() {
    const QString root = freshDir();
    const auto removal = qScopeGuard([&] { removeTree(root); });
    makeFile(root + "/F/ok.psd");
    QVERIFY(makeRaw(QFile::encodeName(root) + "/F/caf\xe9.psd"));
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(root + "/F"),
                  QUrl::fromEncoded("file://" + QFile::encodeName(root) + "/%FE.psd")});
    QVERIFY(drag(data));
    drop(data);
    QCOMPARE(entries(), QStringList{root + "/F/ok.psd"});
    QStringList reported;
    for (const auto& box : ui_->messages())
        reported << box.title + ": " + box.text;
    const QString bad = "Application Error: Bad file name (not valid UTF-8): " + root;
    QCOMPARE(reported, (QStringList{bad + "/F/caf\\xe9.psd", bad + "/\\xfe.psd"}));
    // Clears the recorded boxes so that the no-call check in cleanup passes.
    ui_->clear();
}

MF_TEST_MAIN(DropTest)
#include "tst_drop.moc"
