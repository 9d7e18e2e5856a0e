/*
 * Tests the folder walk and the file listing. CollectSubFolders appends a "/"-terminated entry,
 * breadth first, for each visible subfolder of the folders already in its list. ListFolderFiles
 * returns a folder's names that pass a mask, in the order the file system gives them. MatchesMask
 * applies the mask rules, and FolderEntry turns a folder into entry form. Each test builds its
 * tree under a fresh folder from freshDir. Where sibling order matters, it compares against
 * rawListing rather than a sorted order.
 */
#include "AppError.h"
#include "FolderListing.h"
#include "TestEnv.h"
#include "TreeSupport.h"

#include <QScopeGuard>
#include <QSet>
#include <climits>

using namespace mf;
using namespace mf::test;

namespace {
// Used where siblings come in file-system order, so the comparison ignores order; duplicates would
// collapse, so tests about repeats do not use it.
QSet<QString> asSet(const QStringList& names) {
    return QSet<QString>(names.begin(), names.end());
}
} // namespace

class AddFolderTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void walkIsBreadthFirst();
    void walkWithoutSubFoldersLeavesListAlone();
    void walkWithoutRecursionTakesOneLevel();
    void walkSkipsHiddenFoldersButNotOddNames();
    void walkVisitsRepeatedFoldersAgain();
    void walkEndsOnLinkLoops();
    void walkPassesOverPathsTooLong_data();
    void walkPassesOverPathsTooLong();
    void walkFailureLeavesListUntouched();
    void walkYieldsListingDoesNot();
    void walkOfRootNeverDoublesSeparator();
    void listingByMask_data();
    void listingByMask();
    void listingKeepsFileSystemOrder();
    void listingWithOrWithoutSeparatorAgrees();
    void listingOfMissingFolderIsEmpty();
    void listingOfUnreadableFolderRaises();
    void listingReturnsManyNames();
    void maskRules_data();
    void maskRules();
    void folderEntries_data();
    void folderEntries();
};

void AddFolderTest::walkIsBreadthFirst() {
    const QString a = freshDir() + "/A";
    makeDir(a + "/B/D");
    makeDir(a + "/C");
    makeFile(a + "/B/file.psd");
    QStringList folders{a + "/"};
    CollectSubFolders(folders, true);
    // B and C are taken in the order the raw listing gives them, since siblings are not sorted. D,
    // one level deeper, must come after both, which is what makes the walk breadth first.
    const QStringList level1 = rawListing(a).filter(QRegularExpression("^[BC]$"));
    QStringList expected{a + "/"};
    for (const QString& name : level1)
        expected << a + "/" + name + "/";
    expected << a + "/B/D/";
    QCOMPARE(folders, expected);
}

// A folder holding only files adds nothing; the list keeps its single starting entry.
void AddFolderTest::walkWithoutSubFoldersLeavesListAlone() {
    const QString a = freshDir();
    makeFile(a + "/only.psd");
    QStringList folders{a + "/"};
    CollectSubFolders(folders, true);
    QCOMPARE(folders, QStringList{a + "/"});
}

// Without recursion only the children of the starting entries are added, so B/D is never reached.
void AddFolderTest::walkWithoutRecursionTakesOneLevel() {
    const QString a = freshDir();
    makeDir(a + "/B/D");
    QStringList folders{a + "/"};
    CollectSubFolders(folders, false);
    QCOMPARE(folders, (QStringList{a + "/", a + "/B/"}));
}

// A folder whose name starts with a dot is skipped together with everything below it. Names with
// "?" or non-ASCII letters are kept exactly as they are.
void AddFolderTest::walkSkipsHiddenFoldersButNotOddNames() {
    const QString a = freshDir();
    makeDir(a + "/.hidden/inner");
    makeDir(a + "/what?");
    makeDir(a + QString::fromUtf8("/Ünïcødé ☃"));
    QStringList folders{a + "/"};
    CollectSubFolders(folders, true);
    QCOMPARE(asSet(folders),
             (QSet<QString>{a + "/", a + "/what?/", a + QString::fromUtf8("/Ünïcødé ☃/")}));
}

// Each starting entry is walked separately, so two copies of A give B twice; the given entries are
// not deduplicated.
void AddFolderTest::walkVisitsRepeatedFoldersAgain() {
    const QString a = freshDir();
    makeDir(a + "/B");
    QStringList folders{a + "/", a + "/"};
    CollectSubFolders(folders, true);
    QCOMPARE(folders, (QStringList{a + "/", a + "/", a + "/B/", a + "/B/"}));
}

// The walk must not re-enter a folder it has already entered through a link. The up, self and both
// side links lead back to A, B or C. The link to itself cannot be read and is passed over.
void AddFolderTest::walkEndsOnLinkLoops() {
    const QString a = freshDir();
    makeDir(a + "/B");
    makeDir(a + "/C");
    QVERIFY(makeLink(a, a + "/B/up"));          // back to an ancestor
    QVERIFY(makeLink(".", a + "/B/self"));      // to the folder itself
    QVERIFY(makeLink(a + "/B", a + "/C/side")); // sideways, both ways: each entered once
    QVERIFY(makeLink("knot", a + "/knot"));     // a link to itself cannot be read
    QVERIFY(makeLink(a + "/C", a + "/B/side"));
    // A folder outside, reached by two links, is entered through the first one met.
    const QString outside = freshDir();
    makeDir(outside + "/O");
    QVERIFY(makeLink(outside, a + "/B/out") && makeLink(outside, a + "/C/out"));
    QStringList folders{a + "/"};
    CollectSubFolders(folders, true);
    // The five entries are A, B and C in listing order, then the outside folder through one "out"
    // link, then its child O.
    QCOMPARE(folders.size(), 5);
    QCOMPARE(asSet(folders.mid(0, 3)), (QSet<QString>{a + "/", a + "/B/", a + "/C/"}));
    // Whether the out entry lies under B or C depends on which of them is listed first, so only
    // its ending is checked.
    QVERIFY(folders[3].endsWith("/out/") && folders[4] == folders[3] + "O/");
}

// deepest is the length of the last entry including its final "/". For the PATH_MAX row the name
// itself fits, but the entry reaches PATH_MAX and must be left out.
void AddFolderTest::walkPassesOverPathsTooLong_data() {
    QTest::addColumn<int>("deepest"); // the deepest folder's entry, final "/" included
    QTest::newRow("its final separator too many") << PATH_MAX;
    QTest::newRow("far too long") << PATH_MAX + 900;
}

void AddFolderTest::walkPassesOverPathsTooLong() {
    QFETCH(int, deepest);
    const QString root = freshDir();
    const auto removal = qScopeGuard([&] { removeTree(root); });
    makeDir(root + "/keep");
    QSet<QString> expected{root + "/", root + "/keep/"};
    // Each folder is made from inside its parent: no path that long can be given whole.
    int fd = ::open(QFile::encodeName(root), O_DIRECTORY);
    // While more than 256 characters remain, a 200-character level is added. Otherwise the name is
    // exactly the rest minus one, so that name plus "/" ends the entry at deepest. Example: with
    // 250 left the name has 249 characters.
    for (QString entry = root + "/"; entry.size() < deepest;) {
        const QByteArray name(deepest - entry.size() > 256 ? 200 : deepest - entry.size() - 1, 'd');
        QVERIFY(::mkdirat(fd, name, 0755) == 0);
        // fd moves to the new child and the parent's descriptor is closed, so each mkdirat gets
        // only a short relative name.
        const int parent = std::exchange(fd, ::openat(fd, name, O_DIRECTORY));
        ::close(parent);
        entry += name + '/';
        if (entry.size() < PATH_MAX)
            expected << entry;
    }
    ::close(fd);
    QStringList folders{root + "/"};
    try {
        CollectSubFolders(folders, true);
    } catch (const AppError& e) {
        QFAIL(qPrintable(e.description()));
    }
    QCOMPARE(asSet(folders), expected);
}

// If any folder is unreadable, the walk raises PermissionDenied and adds nothing at all, not even
// the readable B.
void AddFolderTest::walkFailureLeavesListUntouched() {
    const QString a = freshDir();
    makeDir(a + "/B");
    makeDir(a + "/C/locked");
    LockedFolder lock(a + "/C/locked");
    MF_REQUIRE_LOCKED(lock);
    QStringList folders{a + "/"};
    try {
        CollectSubFolders(folders, true);
        QFAIL("the walk should fail");
    } catch (const AppError& e) {
        QCOMPARE(e.number(), err::PermissionDenied);
        QCOMPARE(e.description(), QStringLiteral("Permission denied"));
    }
    QCOMPARE(folders, QStringList{a + "/"});
}

// The queued lambda runs only when events are processed. The listing leaves it pending, while the
// walk must let it run.
void AddFolderTest::walkYieldsListingDoesNot() {
    const QString a = freshDir();
    makeDir(a + "/B");
    makeFile(a + "/f.psd");
    bool ran = false;
    QMetaObject::invokeMethod(
        qApp, [&] { ran = true; }, Qt::QueuedConnection);
    ListFolderFiles(a, "*.*");
    QVERIFY(!ran);
    QStringList folders{a + "/"};
    CollectSubFolders(folders, true);
    QVERIFY(ran);
}

// The children of "/" must be written with a single leading and a single trailing separator, never
// as "//name/". The test needs at least one folder under the root.
void AddFolderTest::walkOfRootNeverDoublesSeparator() {
    QStringList folders{"/"};
    CollectSubFolders(folders, false);
    QVERIFY(folders.size() > 1);
    for (const QString& f : folders.mid(1)) {
        QVERIFY2(f.startsWith('/') && !f.startsWith("//") && f.endsWith('/') && !f.endsWith("//"),
                 qPrintable(f));
    }
}

void AddFolderTest::listingByMask_data() {
    QTest::addColumn<QString>("mask");
    QTest::addColumn<QStringList>("expected");
    // The listing includes hidden files, unlike the walk, and also a link that points nowhere. It
    // leaves out folder.psd and the link to it. The mask is case-insensitive.
    const QStringList psd{"a.psd", "B.PSD", ".hidden.psd", "dangling.psd"};
    const QStringList all = psd + QStringList{"README", "c.psd.bak", "d.txt", "~t.psd"};
    QTest::newRow("psd") << "*.psd" << (psd + QStringList{"~t.psd"});
    QTest::newRow("case") << "*.PsD" << (psd + QStringList{"~t.psd"});
    QTest::newRow("star-dot-star") << "*.*" << all;
    // "*" and "*.*" give the same result, so dotless README passes both.
    QTest::newRow("star") << "*" << all;
    QTest::newRow("question") << "?.psd" << QStringList{"a.psd", "B.PSD"};
    QTest::newRow("none") << "*.jpg" << QStringList{};
}

void AddFolderTest::listingByMask() {
    QFETCH(QString, mask);
    QFETCH(QStringList, expected);
    const QString dir = freshDir();
    for (const char* name :
         {"a.psd", "B.PSD", ".hidden.psd", "README", "c.psd.bak", "d.txt", "~t.psd"})
        makeFile(dir + "/" + name);
    makeDir(dir + "/folder.psd");
    QVERIFY(makeLink(dir + "/folder.psd", dir + "/linked.psd"));
    QVERIFY(makeLink(dir + "/nowhere", dir + "/dangling.psd"));
    // Compared as sets because the listing keeps file-system order.
    QCOMPARE(asSet(ListFolderFiles(dir, mask)), asSet(expected));
}

void AddFolderTest::listingKeepsFileSystemOrder() {
    const QString dir = freshDir();
    for (int i = 0; i < 30; ++i)
        makeFile(dir + QString("/n%1.psd").arg(i * 7919 % 101));
    QCOMPARE(ListFolderFiles(dir, "*.psd"), rawListing(dir));
}

// A trailing separator on the folder changes nothing, and a non-ASCII name comes back intact.
void AddFolderTest::listingWithOrWithoutSeparatorAgrees() {
    const QString dir = freshDir();
    makeFile(dir + QString::fromUtf8("/Ğrüße.psd"));
    makeFile(dir + "/b.psd");
    const QStringList plain = ListFolderFiles(dir, "*.psd");
    QCOMPARE(plain.size(), 2);
    QVERIFY(plain.contains(QString::fromUtf8("Ğrüße.psd")));
    QCOMPARE(ListFolderFiles(dir + "/", "*.psd"), plain);
}

void AddFolderTest::listingOfMissingFolderIsEmpty() {
    // A missing folder gives an empty list rather than an error, unlike the unreadable folder
    // below.
    QVERIFY(ListFolderFiles(freshDir() + "/missing", "*.*").isEmpty());
}

void AddFolderTest::listingOfUnreadableFolderRaises() {
    const QString dir = freshDir();
    makeFile(dir + "/a.psd");
    LockedFolder lock(dir);
    MF_REQUIRE_LOCKED(lock);
    try {
        ListFolderFiles(dir, "*.*");
        QFAIL("the listing should fail");
    } catch (const AppError& e) {
        QCOMPARE(e.number(), err::PermissionDenied);
    }
}

void AddFolderTest::listingReturnsManyNames() {
    const QString dir = freshDir();
    for (int i = 0; i < 240; ++i)
        makeFile(dir + QString("/f%1.psd").arg(i));
    // All 240 names come back, so a long listing is not cut short.
    QCOMPARE(ListFolderFiles(dir, "*.psd").size(), 240);
}

void AddFolderTest::maskRules_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("mask");
    QTest::addColumn<bool>("matches");
    // "*.*" also matches names without a dot, as a prefix before ".*" does for "abc". An extension
    // must match to its end.
    QTest::newRow("dotless by star-dot-star") << "Makefile"
                                              << "*.*" << true;
    QTest::newRow("dotless by prefix-dot-star") << "abc"
                                                << "a*.*" << true;
    QTest::newRow("longer extension") << "a.psdx"
                                      << "*.psd" << false;
    QTest::newRow("inner dot") << "a.b.psd"
                               << "*.psd" << true;
    // Case folding covers non-ASCII letters, and "?" stands for exactly one character, including
    // "é" but not an empty one.
    QTest::newRow("unicode case") << QString::fromUtf8("ÄRGER.PSD") << QString::fromUtf8("ä*.psd")
                                  << true;
    QTest::newRow("question is one char") << QString::fromUtf8("é.psd") << "?.psd" << true;
    QTest::newRow("question needs a char") << ".psd"
                                           << "?.psd" << false;
    QTest::newRow("brackets are literal") << "[a].psd"
                                          << "[a].psd" << true;
    // The star has to retry: its first try stops at "abc", and only the later "abd" completes the
    // match.
    QTest::newRow("star backtracks") << "abcabd"
                                     << "*abd" << true;
}

void AddFolderTest::maskRules() {
    QFETCH(QString, name);
    QFETCH(QString, mask);
    QFETCH(bool, matches);
    QCOMPARE(MatchesMask(name, mask), matches);
}

void AddFolderTest::folderEntries_data() {
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("entry");
    // FolderEntry appends "/" unless the folder already ends with one, so the root stays "/".
    QTest::newRow("root") << "/"
                          << "/";
    QTest::newRow("folder") << "/srv/images"
                            << "/srv/images/";
    QTest::newRow("already ending") << "/srv/images/"
                                    << "/srv/images/";
}

void AddFolderTest::folderEntries() {
    QFETCH(QString, folder);
    QFETCH(QString, entry);
    QCOMPARE(FolderEntry(folder), entry);
}

MF_TEST_MAIN(AddFolderTest)
#include "tst_folderlisting.moc"
