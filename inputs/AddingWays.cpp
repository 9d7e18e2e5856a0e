/*
 * Holds the button handlers that fill or clear the file list: adding files picked in a dialog,
 * clearing the list, adding every file with a chosen extension from a folder tree, and adding the
 * bundled samples. Each handler wraps its actions in numbered Guard steps. A name that cannot be
 * added is raised as an error inside its own step, one step per name, after the listing that found
 * it.
 */
#include "AddingWays.h"

#include "AddFolder.h"
#include "FileList.h"
#include "Guard.h"
#include "ProgramFolder.h"
#include "Settings.h"
#include "Ui.h"

#include <QUrl>

namespace mf {

namespace {

// A root folder joined to a name gives "//name"; the separator is never doubled.
QString collapseRoot(QString path) {
    // For example, "/" + "/" + "a.psd" gives "//a.psd", which becomes "/a.psd".
    if (path.startsWith(QLatin1String("//")))
        path.remove(0, 1);
    return path;
}

QString parentFolder(const QString& path) {
    // "/a/b.psd" gives "/a"; "/a", with its slash at index 0, and a path with no slash both give
    // "/".
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

bool isBelow(const QString& path, const QString& folder) {
    // At the root every absolute path counts as below it; elsewhere the added "/" keeps "/ab" from
    // counting as below "/a".
    return folder == QLatin1String("/") ? path.startsWith(QLatin1Char('/'))
                                        : path.startsWith(folder + QLatin1Char('/'));
}

// The dialog's answer in the parts the steps work on: the one path alone, or the
// folder the picked files share followed by each file's name below it.
QStringList dialogParts(const QStringList& picked) {
    // With zero or one path, the list is returned unchanged; a single part tells the caller to add
    // it as it stands.
    if (picked.size() <= 1)
        return picked;
    QString folder = parentFolder(picked.first());
    auto holdsAll = [&] {
        for (const QString& path : picked)
            if (!isBelow(path, folder))
                return false;
        return true;
    };
    // The search climbs from the first file's folder until one folder holds every pick. For
    // example, "/x/a/1.psd" and "/x/b/2.psd" climb from "/x/a" to "/x" and give {"/x", "a/1.psd",
    // "b/2.psd"}.
    while (folder != QLatin1String("/") && !holdsAll())
        folder = parentFolder(folder);
    QStringList parts{folder};
    // The cut drops the folder and its slash; at the root only the leading slash goes, so "/1.psd"
    // gives "1.psd".
    const qsizetype cut = folder == QLatin1String("/") ? 1 : folder.size() + 1;
    for (const QString& path : picked)
        parts.append(path.mid(cut));
    return parts;
}

} // namespace

void PushButton1_Click(FileList& list) {
    Guard g(QStringLiteral("in Tessaly11/7/2013.Form1.PushButton1_Click "));
    // 104 to 110 set up the dialog: no file name, multiple selection, title, filter.
    QStringList picked;
    g.step(112, [&] {
        picked = ui().openFiles(QStringLiteral("Add File(s) - Hold Ctrl to select multiple files"),
                                QStringLiteral("Photoshop Files (*.psd)|*.psd|"));
    });
    if (picked.isEmpty()) // 114: cancelled
        return;
    QStringList parts;
    g.step(116, [&] { parts = dialogParts(picked); });
    if (parts.size() == 1) { // 118
        QString path;
        g.step(120, [&] { path = parts[0]; });
        g.step(122, [&] { list.append(path); });
        return;
    }
    if (parts.size() < 2) // 124
        return;
    const qsizetype first = 1;                  // 126
    const qsizetype last = parts.size() - 1;    // 128
    for (qsizetype i = first; i <= last; ++i) { // 134, 142
        QString path;
        // At the root this join gives "//name", which the next step collapses.
        g.step(136, [&] { path = parts[0] + QLatin1Char('/') + parts[i]; });
        g.step(138, [&] { path = collapseRoot(path); });
        g.step(140, [&] { list.append(path); });
    }
}

void PushButton5_Click(FileList& list) {
    Guard g(QStringLiteral("in Tessaly11/7/2013.Form1.PushButton5_Click "));
    g.step(100, [&] { list.clear(); });
}

void PushButton6_Click(FileList& list, const std::function<void(bool busy)>& setBusyPointer) {
    Guard g(QStringLiteral("in Tessaly11/7/2013.Form1.PushButton6_Click "));
    QString extension;
    g.step(100, [&] {
        extension = ui().inputBox(
            QStringLiteral("Enter file extension to load:\r\r(* for all files, txt for all txt "
                           "files, doc for all doc files, etc.)"),
            kAppTitle, QStringLiteral("psd"));
    });
    if (extension.isEmpty()) // 102
        return;
    // The extension is saved before the folder is asked for, so it is kept even when the folder
    // picker is cancelled.
    g.step(104, [&] { settings::write(QStringLiteral("Extension"), extension); });
    QString folder;
    g.step(106, [&] { folder = BrowseForFolder(QStringLiteral("Please select folder to add:")); });
    if (folder.isEmpty()) // 108
        return;

    g.step(114, [&] { setBusyPointer(true); });
    QStringList folders;
    // Each entry ends in one extra character, which chopped(1) removes below to give the folder
    // path.
    g.step(116, [&] { folders = QStringList{FolderEntry(folder)}; });
    QStringList unusable; // names the steps met but cannot add, reported one by one
    g.step(118, [&] { CollectSubFolders(folders, true, &unusable); });
    for (const QString& path : unusable)
        g.step(118, [&] { throw unusableNameError(path); });
    for (const QString& entry : folders) { // 120
        QString base;
        g.step(122, [&] { base = entry.chopped(1); });
        QStringList names, unusableFiles;
        g.step(124, [&] {
            names = ListFolderFiles(base, QStringLiteral("*.") + extension, &unusableFiles);
        });
        // Unusable names starting with "~" are not reported, just as usable "~" names are skipped
        // when adding.
        for (const QString& name : unusableFiles)
            if (!name.startsWith(QLatin1Char('~')))
                g.step(124, [&] { throw unusableNameError(base + QLatin1Char('/') + name); });
        for (const QString& name : names) { // 126, 136
            bool skip = false;
            g.step(128, [&] { skip = name.startsWith(QLatin1Char('~')); });
            if (skip)
                continue;
            QString path;
            g.step(130, [&] { path = base + QLatin1Char('/') + name; });
            g.step(134, [&] { list.append(path); });
        }
    }
    g.step(138, [&] { setBusyPointer(false); });
}

void PushButton9_Click(FileList& list) {
    Guard g(QStringLiteral("in Tessaly.Form1.PushButton9_Click "));
    QStringList names, unusable;
    g.step(100, [&] {
        // "*.*" asks for every file in the Samples folder.
        names = ListFolderFiles(programFolder() + QStringLiteral("/Samples"), QStringLiteral("*.*"),
                                &unusable);
    });
    for (const QString& name : unusable)
        g.step(100, [&] {
            throw unusableNameError(programFolder() + QStringLiteral("/Samples/") + name);
        });
    for (const QString& name : names) // 102
        g.step(104, [&] { list.append(programFolder() + QStringLiteral("/Samples/") + name); });
    MsgAnswer answer = MsgAnswer::No;
    g.step(106, [&] {
        answer = ui().messageBox(
            QStringLiteral("Would you like this software to open the folder where these sample "
                           "files are stored (so that you can view them before working with "
                           "them)?"),
            kAppTitle, MsgIcon::None, MsgButtons::YesNo);
    });
    // The answer starts as No, so the folder opens only when the message box step sets it to Yes.
    if (answer != MsgAnswer::Yes)
        return;
    g.step(108, [&] {
        ui().openUrl(QUrl::fromLocalFile(programFolder() + QStringLiteral("/Samples/")));
    });
}

} // namespace mf
