/*
 * Tests the three ways of adding entries to a FileList: the file dialog handler PushButton1_Click,
 * the folder-walking handler PushButton6_Click and the samples handler PushButton9_Click. init
 * resets the settings and builds a fresh ScriptedUi and a one-column FileList before every test.
 * Each test fills the ScriptedUi queues (fileChoices, inputs, folders, answers) before calling a
 * handler. It then checks the recorded calls and message boxes together with the list's entries.
 * An empty queue or a null string acts as a cancelled dialog, and the cancel tests rely on that.
 */
#include "AddingWays.h"
#include "FileList.h"
#include "ScriptedUi.h"
#include "Settings.h"
#include "TestEnv.h"
#include "TreeSupport.h"

#include <QScopeGuard>
#include <memory>

using namespace mf;
using namespace mf::test;

namespace {
// Compared exactly against the text of the recorded input call, so the wording and the "\r\r"
// breaks must match what the handler passes.
const QString kExtensionPrompt =
    "Enter file extension to load:\r\r(* for all files, txt for all txt files, doc for all doc "
    "files, etc.)";
// The yes/no question that follows the samples step; the tests expect it whether or not any sample
// files exist.
const QString kSampleQuestion =
    "Would you like this software to open the folder where these sample files are stored (so "
    "that you can view them before working with them)?";

QString report(const QString& description, const QString& handler, int step) {
    return description + "\r\nin Tessaly11/7/2013.Form1." + handler + " at line " +
           QString::number(step) + "\r\rPlease email screenshot of this message to " +
           "support@quorvane.example";
}
} // namespace

class AddingWaysTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void dialogAsksWithTitleAndFilter();
    void dialogOneFileIsTakenAsReturned();
    void dialogSeveralFilesKeepTheirOrder();
    void dialogFilesInTheRootGetOneSeparator();
    void dialogCancelledAddsNothing();
    void dialogTwiceGivesDuplicates();

    void folderWayAsksAndStores();
    void folderWayTakesChosenFolderFirst();
    void folderWayWithStarTakesEveryFile();
    void folderWayUsesExtensionAsTyped();
    void folderWayWithoutMatchesAddsNothing();
    void folderWayPickerCancelledStillStores();
    void folderWayPromptCancelledEndsAtOnce();
    void folderWayUnreadableSubFolder();
    void folderWayUnreadableChosenFolder();
    void folderWayLinkLoopEnds();
    void folderWayReportsNamesNotUtf8_data();
    void folderWayReportsNamesNotUtf8();

    void samplesAreAddedAndOffered();
    void samplesFolderOpensOnYes();
    void samplesEmptyOrMissingStillAsk_data();
    void samplesEmptyOrMissingStillAsk();

private:
    void runFolderWay(const QString& extension, const QString& folder);
    QStringList entries() const;
    QList<ScriptedUi::Call> callsOf(const QString& kind) const;

    std::unique_ptr<FileList> list_;
    std::unique_ptr<ScriptedUi> ui_;
    // Busy flags in the order the handler reported them. If it stays empty, the handler never
    // signalled that work started.
    QList<bool> busy_;
};

// Settings are reset first so that an "Extension" stored by an earlier test cannot leak in; the
// "?" fallback check in folderWayPromptCancelledEndsAtOnce depends on this.
void AddingWaysTest::init() {
    resetSettings();
    ui_ = std::make_unique<ScriptedUi>();
    list_ = std::make_unique<FileList>();
    // A FileList has no column until addColumn runs (columnComesAtLoad checks this), so every test
    // adds it here.
    list_->addColumn();
    // The same test object serves every test function, so the flags from the previous test must be
    // dropped.
    busy_.clear();
}

void AddingWaysTest::cleanup() {
    list_.reset();
    ui_.reset();
}

// Queues one answer for the extension prompt and one for the folder picker, then runs the handler.
// The lambda appends each flag it reports to busy_.
void AddingWaysTest::runFolderWay(const QString& extension, const QString& folder) {
    ui_->inputs.enqueue(extension);
    ui_->folders.enqueue(folder);
    PushButton6_Click(*list_, [this](bool busy) { busy_ << busy; });
}

// Positions are 1-based, so the loop runs from 1 through count() inclusive.
QStringList AddingWaysTest::entries() const {
    QStringList out;
    for (int i = 1; i <= list_->count(); ++i)
        out << list_->path(i);
    return out;
}

// Keeps the recorded calls of one kind, such as "openUrl", in the order they were made.
QList<ScriptedUi::Call> AddingWaysTest::callsOf(const QString& kind) const {
    QList<ScriptedUi::Call> out;
    for (const auto& c : ui_->calls)
        if (c.kind == kind)
            out << c;
    return out;
}

// With nothing queued, the dialog is still asked for exactly once. The filter is a
// "description|pattern|" pair that ends with a bar.
void AddingWaysTest::dialogAsksWithTitleAndFilter() {
    PushButton1_Click(*list_);
    QCOMPARE(ui_->calls.size(), 1);
    QCOMPARE(ui_->calls[0].kind, QStringLiteral("openFiles"));
    QCOMPARE(ui_->calls[0].text,
             QStringLiteral("Add File(s) - Hold Ctrl to select multiple files"));
    QCOMPARE(ui_->calls[0].extra, QStringLiteral("Photoshop Files (*.psd)|*.psd|"));
}

void AddingWaysTest::dialogOneFileIsTakenAsReturned() {
    // A path with a space and an upper-case extension is expected back unchanged, with no trimming
    // or case change.
    ui_->fileChoices.enqueue({"/srv/In Box/Poster.PSD"});
    PushButton1_Click(*list_);
    QCOMPARE(entries(), QStringList{"/srv/In Box/Poster.PSD"});
}

// Each dialog's files keep the order it returned them and are appended after earlier entries. The
// second batch comes from two different folders.
void AddingWaysTest::dialogSeveralFilesKeepTheirOrder() {
    ui_->fileChoices.enqueue({"/srv/art/c.psd", "/srv/art/a.psd", "/srv/art/b.psd"});
    ui_->fileChoices.enqueue({"/srv/x/one.psd", "/srv/y/z/two.psd"});
    PushButton1_Click(*list_);
    PushButton1_Click(*list_);
    QCOMPARE(entries(), (QStringList{"/srv/art/c.psd", "/srv/art/a.psd", "/srv/art/b.psd",
                                     "/srv/x/one.psd", "/srv/y/z/two.psd"}));
    QVERIFY(ui_->messages().isEmpty());
}

// Files directly in the root must come out as "/a.psd", not with a doubled separator.
void AddingWaysTest::dialogFilesInTheRootGetOneSeparator() {
    ui_->fileChoices.enqueue({"/a.psd", "/b.psd", "/c.psd"});
    PushButton1_Click(*list_);
    QCOMPARE(entries(), (QStringList{"/a.psd", "/b.psd", "/c.psd"}));
}

// Nothing queued counts as a cancel: no entry and no message box.
void AddingWaysTest::dialogCancelledAddsNothing() {
    PushButton1_Click(*list_);
    QCOMPARE(list_->count(), 0);
    QVERIFY(ui_->messages().isEmpty());
}

// The same file chosen twice is added twice; the list does not remove duplicates.
void AddingWaysTest::dialogTwiceGivesDuplicates() {
    ui_->fileChoices.enqueue({"/srv/a.psd"});
    ui_->fileChoices.enqueue({"/srv/a.psd"});
    PushButton1_Click(*list_);
    PushButton1_Click(*list_);
    QCOMPARE(entries(), (QStringList{"/srv/a.psd", "/srv/a.psd"}));
}

// On an empty folder the prompt comes first, with the app title, and offers "psd" as the default
// after the settings reset. The folder picker comes second. The typed extension is stored under
// "Extension", and busy is reported true then false even though nothing is found.
void AddingWaysTest::folderWayAsksAndStores() {
    const QString dir = freshDir();
    runFolderWay("psd", dir);
    QCOMPARE(ui_->calls.size(), 2);
    QCOMPARE(ui_->calls[0].kind, QStringLiteral("input"));
    QCOMPARE(ui_->calls[0].text, kExtensionPrompt);
    QCOMPARE(ui_->calls[0].title, kAppTitle);
    QCOMPARE(ui_->calls[0].extra, QStringLiteral("psd"));
    QCOMPARE(ui_->calls[1].kind, QStringLiteral("folder"));
    QCOMPARE(ui_->calls[1].text, QStringLiteral("Please select folder to add:"));
    QCOMPARE(settings::read("Extension", "?"), QStringLiteral("psd"));
    QCOMPARE(busy_, (QList<bool>{true, false}));
}

// The chosen folder's own file a.psd must come before sub/b.psd, even though it was created later.
// Names starting with "~" and other extensions are left out.
void AddingWaysTest::folderWayTakesChosenFolderFirst() {
    const QString dir = freshDir();
    makeFile(dir + "/sub/b.psd");
    makeFile(dir + "/a.psd");
    makeFile(dir + "/~temp.psd");
    makeFile(dir + "/notes.txt");
    runFolderWay("psd", dir);
    QCOMPARE(entries(), (QStringList{dir + "/a.psd", dir + "/sub/b.psd"}));
    QVERIFY(ui_->messages().isEmpty());
}

// With "*", files of any extension, files without one and dot-named files are taken. "~" names and
// anything inside a dot-named folder are left out. Order is only checked for the sub folder's file
// coming last.
void AddingWaysTest::folderWayWithStarTakesEveryFile() {
    const QString dir = freshDir();
    makeFile(dir + "/a.psd");
    makeFile(dir + "/README");
    makeFile(dir + "/.hidden.txt");
    makeFile(dir + "/~skip.txt");
    makeFile(dir + "/sub/c.jpg");
    makeFile(dir + "/.hid/never.psd");
    runFolderWay("*", dir);
    const QStringList got = entries();
    QCOMPARE(
        QSet<QString>(got.begin(), got.end()),
        (QSet<QString>{dir + "/a.psd", dir + "/README", dir + "/.hidden.txt", dir + "/sub/c.jpg"}));
    QCOMPARE(got.last(), dir + "/sub/c.jpg");
}

// "PSD" matches both a.psd and b.Psd, so matching ignores case, while the stored value keeps the
// typed case. " psd" is neither trimmed for matching nor for storing.
void AddingWaysTest::folderWayUsesExtensionAsTyped() {
    const QString dir = freshDir();
    makeFile(dir + "/a.psd");
    makeFile(dir + "/b.Psd");
    runFolderWay("PSD", dir);
    QCOMPARE(entries().size(), 2);
    QCOMPARE(settings::read("Extension", "?"), QStringLiteral("PSD"));
    list_->clear();
    runFolderWay(" psd", dir); // untrimmed: matches nothing
    QCOMPARE(list_->count(), 0);
    QCOMPARE(settings::read("Extension", "?"), QStringLiteral(" psd"));
}

// No match is not an error: no box, and the extension is stored anyway.
void AddingWaysTest::folderWayWithoutMatchesAddsNothing() {
    const QString dir = freshDir();
    makeFile(dir + "/a.psd");
    runFolderWay("tif", dir);
    QCOMPARE(list_->count(), 0);
    QVERIFY(ui_->messages().isEmpty());
    QCOMPARE(settings::read("Extension", "?"), QStringLiteral("tif"));
}

// A cancelled picker still leaves the extension stored. No busy flag is reported, so busy brackets
// only the walk that follows a chosen folder.
void AddingWaysTest::folderWayPickerCancelledStillStores() {
    runFolderWay("bmp", QString());
    QCOMPARE(list_->count(), 0);
    QCOMPARE(settings::read("Extension", "?"), QStringLiteral("bmp"));
    QVERIFY(busy_.isEmpty());
    QVERIFY(ui_->messages().isEmpty());
}

// Cancelling the prompt ends the handler before the picker: nothing is stored, so read returns the
// "?" fallback, and busy is never reported.
void AddingWaysTest::folderWayPromptCancelledEndsAtOnce() {
    runFolderWay(QString(), freshDir());
    QCOMPARE(ui_->calls.size(), 1); // no folder asked for
    QCOMPARE(settings::read("Extension", "?"), QStringLiteral("?"));
    QVERIFY(busy_.isEmpty());
}

// One locked sub folder gives a single exclamation box with the "Application Error" title from
// step 118. Only a.psd is expected, so open/b.psd is not added either. Busy still ends with false.
void AddingWaysTest::folderWayUnreadableSubFolder() {
    const QString dir = freshDir();
    makeFile(dir + "/a.psd");
    makeFile(dir + "/open/b.psd");
    makeFile(dir + "/shut/c.psd");
    LockedFolder lock(dir + "/shut");
    MF_REQUIRE_LOCKED(lock);
    runFolderWay("psd", dir);
    const auto boxes = ui_->messages();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, report("Permission denied", "PushButton6_Click", 118));
    QCOMPARE(boxes[0].title, QStringLiteral("Application Error"));
    QCOMPARE(boxes[0].icon, MsgIcon::Exclamation);
    QCOMPARE(entries(), QStringList{dir + "/a.psd"});
    QCOMPARE(busy_, (QList<bool>{true, false}));
}

// When the chosen folder itself is locked, two boxes come from two different steps, 118 then 124,
// nothing is added, and busy is still reported true then false.
void AddingWaysTest::folderWayUnreadableChosenFolder() {
    const QString dir = freshDir() + "/chosen";
    makeFile(dir + "/a.psd");
    LockedFolder lock(dir);
    MF_REQUIRE_LOCKED(lock);
    runFolderWay("psd", dir);
    const auto boxes = ui_->messages();
    QCOMPARE(boxes.size(), 2);
    QCOMPARE(boxes[0].text, report("Permission denied", "PushButton6_Click", 118));
    QCOMPARE(boxes[1].text, report("Permission denied", "PushButton6_Click", 124));
    QCOMPARE(list_->count(), 0);
    QCOMPARE(busy_, (QList<bool>{true, false}));
}

// The link makes dir reachable again from inside sub. The walk must end, and the link adds no
// further entries.
void AddingWaysTest::folderWayLinkLoopEnds() {
    const QString dir = freshDir();
    makeFile(dir + "/a.psd");
    makeFile(dir + "/sub/b.psd");
    QVERIFY(makeLink(dir, dir + "/sub/again"));
    runFolderWay("psd", dir);
    QCOMPARE(entries(), (QStringList{dir + "/a.psd", dir + "/sub/b.psd"}));
}

// Each row pairs raw name bytes with how the name must appear in the report. Bytes that form no
// valid UTF-8 sequence are shown as lower-case "\x" hex escapes, while a valid sequence in the
// same name is kept, as the "utf-8 kept" row shows. Overlong, surrogate and cut-short sequences
// are escaped byte by byte.
void AddingWaysTest::folderWayReportsNamesNotUtf8_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("latin-1") << QByteArray("caf\xe9") << "caf\\xe9";
    QTest::newRow("utf-8 kept") << QByteArray("\xc3\xa9t\xe9")
                                << QString::fromUtf8("\xc3\xa9t\\xe9");
    QTest::newRow("overlong") << QByteArray("\xc0\xaf") << "\\xc0\\xaf";
    QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << "\\xed\\xa0\\x80";
    QTest::newRow("cut short") << QByteArray("\xe2\x82") << "\\xe2\\x82";
}

void AddingWaysTest::folderWayReportsNamesNotUtf8() {
    QFETCH(QByteArray, name);
    QFETCH(QString, shown);
    const QString dir = freshDir();
    // Removes the folder when the function returns, including when a check fails and returns
    // early.
    const auto removal = qScopeGuard([&] { removeTree(dir); });
    makeFile(dir + "/ok.psd");
    // The folder path is turned into its local byte form so the raw name bytes can be appended
    // without any conversion.
    const QByteArray raw = QFile::encodeName(dir) + "/";
    // The bad name is used for a plain file, a "~" file, a folder and a file inside that folder.
    for (const QByteArray& path : {raw + name + ".psd", raw + "~" + name + ".psd", raw + name + "/",
                                   raw + name + "/inner.psd"})
        QVERIFY(makeRaw(path));
    runFolderWay("psd", dir);
    QCOMPARE(entries(), QStringList{dir + "/ok.psd"});
    const QString bad = "Bad file name (not valid UTF-8): " + dir + "/" + shown;
    const auto boxes = ui_->messages();
    // Exactly two reports are expected: the folder name from step 118 and the plain file with
    // ".psd" from step 124. The "~" file and inner.psd produce none.
    QCOMPARE(boxes.size(), 2);
    QCOMPARE(boxes[0].text, report(bad, "PushButton6_Click", 118));
    QCOMPARE(boxes[1].text, report(bad + ".psd", "PushButton6_Click", 124));
}

// Every plain file in programDir()/Samples is added, including "~" and dot names, but the nested
// folder is not. One yes/no question with no icon follows. Nothing is queued in answers, so
// nothing gets opened.
void AddingWaysTest::samplesAreAddedAndOffered() {
    const QString samples = programDir() + "/Samples";
    makeFile(samples + "/Poster.psd");
    makeFile(samples + "/~draft.psd");
    makeFile(samples + "/.keep");
    makeDir(samples + "/nested");
    PushButton9_Click(*list_);
    const QStringList got = entries();
    QCOMPARE(QSet<QString>(got.begin(), got.end()),
             (QSet<QString>{samples + "/Poster.psd", samples + "/~draft.psd", samples + "/.keep"}));
    const auto boxes = ui_->messages();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, kSampleQuestion);
    QCOMPARE(boxes[0].title, kAppTitle);
    QCOMPARE(boxes[0].icon, MsgIcon::None);
    QCOMPARE(boxes[0].buttons, MsgButtons::YesNo);
    QVERIFY(callsOf("openUrl").isEmpty()); // answered No
}

// A Yes answer opens the Samples folder as a file URL with a trailing separator. Both sides are
// compared as QUrl rather than as text.
void AddingWaysTest::samplesFolderOpensOnYes() {
    makeFile(programDir() + "/Samples/a.psd");
    ui_->answers.enqueue(MsgAnswer::Yes);
    PushButton9_Click(*list_);
    const auto opened = callsOf("openUrl");
    QCOMPARE(opened.size(), 1);
    QCOMPARE(QUrl(opened[0].text), QUrl::fromLocalFile(programDir() + "/Samples/"));
}

// The rows cover an existing but empty Samples folder and none at all.
void AddingWaysTest::samplesEmptyOrMissingStillAsk_data() {
    QTest::addColumn<bool>("folderExists");
    QTest::newRow("empty") << true;
    QTest::newRow("missing") << false;
}

// In both cases nothing is added, yet the question is still asked once and Yes still opens the
// folder.
void AddingWaysTest::samplesEmptyOrMissingStillAsk() {
    QFETCH(bool, folderExists);
    if (folderExists)
        makeDir(programDir() + "/Samples");
    ui_->answers.enqueue(MsgAnswer::Yes);
    PushButton9_Click(*list_);
    QCOMPARE(list_->count(), 0);
    QCOMPARE(ui_->messages().size(), 1);
    QCOMPARE(ui_->messages()[0].text, kSampleQuestion);
    QCOMPARE(callsOf("openUrl").size(), 1);
}

MF_TEST_MAIN(AddingWaysTest)
#include "tst_addingways.moc"
