/*
 * Drives one command-line run. It creates and holds the output folder, expands the given paths
 * into documents, gives them to a SplitRun driven by runBatch, and turns all failures into the
 * exit status. collectDocuments walks folders with the folder-listing helpers, and it counts each
 * folder that cannot be listed and each unusable name as one failure. A stop signal arrives as
 * ProgramClosing and ends the run through reportStopped.
 */
#include "SplitCommand.h"

#include "AppError.h"
#include "BatchRun.h"
#include "FolderListing.h"
#include "HeldFolder.h"
#include "PsdEngine.h"
#include "SplitRun.h"
#include "StopReport.h"
#include "StopSignals.h"
#include "Terminal.h"

#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

namespace mf::split {

namespace {

// Creates `folder` and its parents where missing: 0, or the errno of the failure.
int makeFolder(const QString& folder) {
    // Each prefix is created in turn, so "a/b/c" tries "a/", then "a/b/", then "a/b/c/". The empty
    // first part of an absolute path only contributes the leading "/".
    QString path;
    for (const QString& part : folder.split(QLatin1Char('/'))) {
        path += part + QLatin1Char('/');
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        // EEXIST is passed over, even when the existing entry is a file. The isDir check at the
        // end catches that case as ENOTDIR.
        if (::mkdir(QFile::encodeName(path).constData(), 0777) != 0 && errno != EEXIST)
            return errno;
    }
    return QFileInfo(folder).isDir() ? 0 : ENOTDIR;
}

} // namespace

QStringList collectDocuments(const QStringList& paths, const QStringList& extensions,
                             int& failures) {
    QStringList documents;
    // A "*" anywhere in the list takes every file, whatever the other entries are.
    const bool any = extensions.contains(QStringLiteral("*"));
    const auto wanted = [&](const QString& name) {
        if (name.startsWith(QLatin1Char('~')))
            return false;
        return any || std::any_of(extensions.begin(), extensions.end(), [&](const QString& e) {
                   // The name must end in "." plus the extension, with case ignored. So "x.PSD"
                   // matches psd, but a file named just "psd" does not.
                   return name.endsWith(QLatin1Char('.') + e, Qt::CaseInsensitive);
               });
    };
    for (const QString& path : paths) {
        // Any path that is not a folder, including one that does not exist, goes into the list as
        // it is.
        if (!QFileInfo(path).isDir()) {
            documents.append(path);
            continue;
        }
        try {
            QStringList folders{FolderEntry(path)};
            QStringList unusable; // names that cannot be added: each is a failure
            CollectSubFolders(folders, true, &unusable);
            for (const QString& folder : folders) {
                QStringList unusableFiles;
                for (const QString& name :
                     ListFolderFiles(folder, QStringLiteral("*"), &unusableFiles))
                    if (wanted(name))
                        documents.append(folder + name);
                // Unusable names are filtered by the extensions as well, so only names that would
                // have been documents count as failures.
                for (const QString& name : unusableFiles)
                    if (wanted(name))
                        unusable.append(folder + name);
            }
            for (const QString& name : unusable) {
                ++failures;
                print(stderr, unusableNameError(name).description() + QLatin1Char('\n'));
            }
        } catch (const AppError& e) {
            ++failures;
            print(stderr, QStringLiteral("%1: %2\n").arg(escaped(path), escaped(e.description())));
        }
    }
    return documents;
}

int run(const Options& options) {
    catchStopSignals();
    ProgressLine progress;
    OrderedOutput output(progress);
    int collectFailures = 0;
    // Every file of the run goes into this folder, even should its path lead elsewhere later.
    HeldFolder outputFolder;
    try {
        // The folder is created before it is held. A failure of either step is printed with the
        // system's reason and ends the run with status 1, before any document is collected.
        int error = makeFolder(options.output);
        if (!error)
            error = outputFolder.hold(options.output);
        if (error) {
            print(stderr, QStringLiteral("%1: cannot create the folder %2: %3\n")
                              .arg(kProgram, escaped(options.output), systemReason(error)));
            return 1;
        }
        const QStringList documents =
            collectDocuments(options.paths, options.extensions, collectFailures);
        // Layers are counted ahead only when the progress line is shown.
        if (progress.enabled())
            progress.setTotal(psd::countLayers(documents));
        SplitRun split(options, documents, progress, output);
        const RunOutcome outcome = runBatch(split);
        // finish must run after runBatch. It waits for the queued writes and remaining manifests,
        // so the summary counts are complete.
        const int writeFailures = split.finish();
        progress.clear();
        if (!documents.isEmpty())
            print(stderr, split.summary(collectFailures));
        // Any failure, or an empty document list, gives 1. For example, five documents with no
        // failure of any kind give 0.
        return collectFailures + writeFailures + outcome.failures > 0 || documents.isEmpty() ? 1
                                                                                             : 0;
    } catch (const ProgramClosing&) {
        progress.clear();
        return reportStopped();
    }
}

} // namespace mf::split
