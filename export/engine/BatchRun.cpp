/*
 * Drives the batch run: runBatch walks the window's list, opens each document in the host through
 * invoke, hands it to walkTopLevel, then closes it, and at the end quits the host and shows
 * "Done.". Each numbered step goes through Guard, which reports a failure and lets the run go on,
 * and g.value gives the value to use when a test fails. The file-level flag is set by ActiveRun
 * for the length of a run, so a start made from inside one of the run's yields returns an
 * unstarted outcome. Groups go to walkGroup, and single layers go either to a direct export or
 * through Copy and the clipboard to exportLayer.
 */
#include "BatchRun.h"

#include "Automation.h"
#include "Guard.h"
#include "LayerWalk.h"
#include "ReplacingFile.h"
#include "Ui.h"

#include <QStringList>
#include <algorithm>

namespace mf {

namespace {

// True only while a runBatch call is under way; runActive reports it, and runBatch returns at once
// while it is set.
bool active = false;

// Scoped setter of the flag: its destructor clears it even when ProgramClosing or another
// exception leaves runBatch.
class ActiveRun {
public:
    ActiveRun() { active = true; }
    ~ActiveRun() { active = false; }
    ActiveRun(const ActiveRun&) = delete;
    ActiveRun& operator=(const ActiveRun&) = delete;
};

// Position / count x 100, rounded to the nearest whole number with halves up.
// Integer arithmetic keeps exact halves such as 12.5 from drifting either way.
int progressValue(qint64 position, qint64 count) {
    // The caller passes the live entry count, read again after each yield, so zero is not ruled
    // out; it becomes a reported failure of that step.
    if (count == 0)
        throw err::DivisionByZero.error();
    // Adding count before halving rounds halves up: position 1 of 8 gives (200 + 8) / 16 = 13 for
    // 12.5, and 1 of 3 gives 203 / 6 = 33; the clamp keeps a position past a shrunken count at
    // 100.
    const qint64 value = (200 * position + count) / (2 * count);
    return int(std::clamp<qint64>(value, 0, 100));
}

// Steps 134 to 174.
void walkTopLevel(Guard& g, RunWindow& window, const ObjectRef& host, const ObjectRef& document,
                  const QString& base) {
    qint32 count = 0;
    // If the count cannot be read, no member is visited; the caller still closes the document.
    const bool counted = g.step(134, [&] {
        count =
            invoke(invoke(document, QStringLiteral("layers")).toObject(), QStringLiteral("Count"))
                .toInt();
    });
    if (!counted)
        return;
    // Lets the export helpers run their steps through the same Guard, so their failures are
    // reported and counted with the run's.
    const StepRunner guarded = [&g](int number, const std::function<void()>& action) {
        return g.step(number, action);
    };
    const NamePath names(base);
    for (qint64 position = 1; position <= count; ++position) {
        ObjectRef member;
        // True by default: when step 136 fails the member is taken as a group, and step 138 then
        // fails on the unset member instead of a copy being tried.
        bool isGroup = true;
        g.step(136, [&] {
            member = invoke(document, QStringLiteral("layers"), {Value::int32(qint32(position))})
                         .toObject();
            isGroup =
                invoke(member, QStringLiteral("TypeName")).toText() == QStringLiteral("LayerSet");
        });
        if (isGroup) {
            g.step(138, [&] {
                const QString name = invoke(member, QStringLiteral("name")).toText();
                visitMember(window, names, position, name, true, member);
                walkGroup(names.within(name), member, host, window);
            });
            continue;
        }
        // Stays empty when step 140 fails, so the direct export is skipped and exportLayer reads
        // the name itself when it first needs it.
        std::optional<QString> name;
        bool wanted = true;
        g.step(140, [&] {
            name = invoke(member, QStringLiteral("name")).toText();
            wanted = visitMember(window, names, position, *name, false, member);
            if (wanted)
                window.setProgressText(QStringLiteral("Saving ") + *name);
        });
        if (!wanted)
            continue;
        if (name && exportDirectly(guarded, window, names, position, member, *name))
            continue;
        // Without a copy the clipboard holds nothing of this layer to save.
        if (!g.step(142, [&] { invoke(member, QStringLiteral("Copy")); }))
            continue;
        // Read right after the Copy step, so it holds what the host just copied of this layer.
        const QImage picture = clipboardPicture();
        if (picture.isNull())
            continue; // no pixels (an adjustment layer, say): nothing to write
        exportLayer(guarded, window, host, names, position, member, name, picture);
    }
}

} // namespace

bool runActive() {
    return active;
}

// The same split as steps 114 to 130 of runBatch, without the steps: pieces before the final "."
// are joined back with dots and the trailing one chopped, so ".psd" gives "." then "".
QString baseName(const QString& path) {
    const QString fileName = path.split(QLatin1Char('/')).last();
    const QStringList pieces = fileName.split(QLatin1Char('.'));
    QString base;
    for (qsizetype i = 0; i + 1 < pieces.size(); ++i)
        base += pieces[i] + QLatin1Char('.');
    if (!base.isEmpty())
        base.chop(1);
    return base;
}

RunOutcome runBatch(RunWindow& window) {
    // A start made from inside a yield of a running batch lands here and does nothing.
    if (active)
        return {};
    const ActiveRun run;
    // While this lives, heldStem holds the folder of every output stem.
    const OutputFolderHold outputFolder;
    Guard g(kRunLocation);
    QString path; // the current document, shown on every report's "file: " line
    g.setFile(path);

    // True when the count cannot be read, so a failing window is treated as having no files.
    const bool empty = g.value(
        100, [&] { return window.entryCount() == 0; }, true);
    if (empty) {
        g.step(194, [] {
            ui().messageBox(QStringLiteral("No files added."), kAppTitle, MsgIcon::Exclamation,
                            MsgButtons::Ok);
        });
        return {true, g.failures()};
    }
    g.step(102, [&] { window.setBusy(true); });
    forgetSweptFolders(); // what a run killed since the last one is cleared again
    ObjectRef host;
    // If creation fails, host stays null and every later invoke on it raises ObjectNotSet,
    // reported step by step.
    g.step(104, [&] { host = AutomationRegistry::create(kHostProgId); });
    qint32 bound = 0;
    // The bound is read once, so entries added during the run are not reached, while the divisor
    // of the progress value is read again on every pass.
    if (g.step(106, [&] { bound = window.entryCount(); })) {
        for (qint64 position = 1; position <= bound; ++position) {
            // A second start or a close can arrive during this yield; ProgramClosing passes
            // through the run.
            g.step(108, [&] { window.yield(); });
            g.step(110,
                   [&] { window.setProgressValue(progressValue(position, window.entryCount())); });
            g.step(112, [&] { path = window.entryText(int(position)); });
            // If step 112 failed, path still names the previous document, and reports carry that
            // name.
            g.setFile(path);

            QStringList parts;
            QString fileName;
            QStringList pieces;
            QString base;
            g.step(114, [&] { parts = path.split(QLatin1Char('/')); });
            g.step(116, [&] { fileName = parts.last(); });
            g.step(118, [&] { pieces = fileName.split(QLatin1Char('.')); });
            g.step(120, [&] { base.clear(); });
            // The loop itself is not a step; each append is its own step 124.
            for (qsizetype i = 0; i + 1 < pieces.size(); ++i)
                g.step(124, [&] { base += pieces[i] + QLatin1Char('.'); });
            // True when the test fails, so the chop is still tried.
            if (g.value(
                    128, [&] { return !base.isEmpty(); }, true))
                g.step(130, [&] { base.chop(1); });

            ObjectRef document;
            g.step(132, [&] {
                document = invoke(host, QStringLiteral("Open"), {Value(path)}).toObject();
            });
            // The direct export learns of a document only when it opened; a null one is not passed
            // on.
            if (DirectExport* direct = window.directExport(); direct && document)
                direct->documentOpened(document);
            walkTopLevel(g, window, host, document, base);
            g.step(176, [&] { invoke(document, QStringLiteral("Close"), {Value::int16(2)}); });
            // Drops this document's reference before the next one is opened.
            g.step(178, [&] { document.reset(); });
        }
    }
    g.step(182, [&] { invoke(host, QStringLiteral("quit")); });
    g.step(184, [&] { host.reset(); });
    // Input held during the last document's work is delivered here, as the run's other
    // yields deliver it, rather than after the box, where it would act on an ended run.
    window.yield();
    // Puts back the bar's idle label.
    g.step(186, [&] { window.setProgressText(QStringLiteral("Progress Bar")); });
    g.step(188, [] {
        ui().messageBox(QStringLiteral("Done."), kAppTitle, MsgIcon::None, MsgButtons::Ok);
    });
    g.step(190, [&] { window.setBusy(false); });
    g.step(192, [&] { window.setProgressValue(0); });
    return {true, g.failures()};
}

} // namespace mf
