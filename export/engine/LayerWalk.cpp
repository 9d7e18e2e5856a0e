/*
 * Walks and exports the layers of an open document: walkGroup recurses through groups, naming each
 * output from a NamePath chain of enclosing groups. Each pixel layer goes either to the window's
 * direct export or, through Copy and the clipboard, to exportLayer, which writes PSD or JPG
 * through a temporary bitmap and writes BMP directly. outputStem refuses names holding "/" or NUL
 * and joins folder, prefix, position and name. While an OutputFolderHold lives, heldStem holds the
 * folder of every stem through the file-level runFolder.
 */
#include "LayerWalk.h"

#include "AppError.h"
#include "BitmapFile.h"
#include "HeldFolder.h"
#include "SaveAsJPG.h"
#include "TempBitmap.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <algorithm>
#include <limits>
#include <utility>

namespace mf {

namespace {

// Type name the host gives a group.
const QString kGroupType = QStringLiteral("LayerSet");

// Why `name` cannot be part of a file name in the output folder, or empty.
QString unsafeReason(const QString& name) {
    // An empty result means the name is usable, including an empty name.
    if (name.contains(QLatin1Char('/')))
        return QStringLiteral("\"/\", which would place the file outside the output folder");
    if (name.contains(QChar(0)))
        return QStringLiteral("a NUL character, which no file name can hold");
    return {};
}

// Copy for messages only, with each NUL shown as "\0".
QString shown(QString name) {
    return name.replace(QChar(0), QStringLiteral("\\0"));
}

// Empty outside a run, and then heldStem holds nothing.
std::optional<HeldFolder> runFolder; // while an OutputFolderHold lives

} // namespace

// Returns stem unchanged; its work is holding the stem's folder, the part before the last "/".
QString heldStem(QString stem) {
    if (runFolder)
        runFolder->hold(QFileInfo(stem).path());
    return stem;
}

// Collects group names from this level outward and then reverses them, so the outermost group
// comes first; the root level, with no outer_, adds none.
QStringList NamePath::groups() const {
    QStringList names;
    const NamePath* level = this;
    for (; level->outer_; level = level->outer_)
        names.append(level->group_);
    std::reverse(names.begin(), names.end());
    return names;
}

// Base name "doc" with groups "A" then "B" gives "doc_A_B".
QString NamePath::prefix() const {
    const NamePath* root = this;
    while (root->outer_)
        root = root->outer_;
    QString p = root->baseName_;
    for (const QString& g : groups())
        p += QLatin1Char('_') + g;
    return p;
}

QString outputStem(const QString& folder, const NamePath& names, qint64 position,
                   const QString& layerName) {
    QString reason = unsafeReason(layerName);
    if (!reason.isEmpty())
        throw err::InvalidCall.saying(QStringLiteral("Cannot save the layer \"%1\": its name "
                                                     "holds %2.")
                                          .arg(shown(layerName), reason));
    for (const QString& group : names.groups()) {
        reason = unsafeReason(group);
        if (!reason.isEmpty())
            throw err::InvalidCall.saying(
                QStringLiteral("Cannot save the layer \"%1\": the name of its group "
                               "\"%2\" holds %3.")
                    .arg(shown(layerName), shown(group), reason));
    }
    // Folder "/out/", prefix "doc_A", position 3 and layer "Sky" give "/out/doc_A_3_Sky"; no
    // separator is added after the folder.
    return folder + names.prefix() + QLatin1Char('_') + QString::number(position) +
           QLatin1Char('_') + layerName;
}

OutputFolderHold::OutputFolderHold() {
    runFolder.emplace();
}

OutputFolderHold::~OutputFolderHold() {
    runFolder.reset();
}

// Every host call goes through here, so a null object left by an earlier failed step raises
// ObjectNotSet inside the current step.
Value invoke(const ObjectRef& object, const QString& member, const Args& args) {
    if (!object)
        throw err::ObjectNotSet.error();
    return object->call(member, args);
}

QImage clipboardPicture() {
    return QGuiApplication::clipboard()->image();
}

void exportLayer(const StepRunner& step, RunWindow& window, const ObjectRef& host,
                 const NamePath& names, qint64 position, const ObjectRef& layer,
                 std::optional<QString> layerName, const QImage& picture) {
    // Reads the name at most once, on first need, and stores it in layerName, so later stems reuse
    // it.
    const auto stem = [&] {
        if (!layerName)
            layerName = invoke(layer, QStringLiteral("name")).toText();
        return heldStem(outputStem(window.outputFolder(), names, position, *layerName));
    };
    // The bitmap S.bmp goes beside the output, named for the layer.
    const auto writeTemp = [&](TempBitmap& temp) {
        // stem() has to run first: it fills layerName, which the next line dereferences.
        const QString s = stem();
        temp.write(picture, s, *layerName);
    };
    // A failed format test goes on with the branch it governs, as every failed test does.
    const auto selected = [&](int number, OutputFormat format) {
        bool chosen = true;
        step(number, [&] { chosen = window.selectedFormat() == format; });
        return chosen;
    };

    if (selected(144, OutputFormat::Psd)) {
        TempBitmap temp;
        ObjectRef document;
        step(146, [&] { writeTemp(temp); });
        step(148, [&] {
            document = invoke(host, QStringLiteral("Open"), {Value(temp.path())}).toObject();
        });
        step(150, [&] {
            const QString target = stem() + QStringLiteral(".psd");
            invoke(document, QStringLiteral("SaveAs"), {Value(target)});
        });
        step(152, [&] { invoke(document, QStringLiteral("Close")); });
        // True by default, so the temporary bitmap is still discarded when the test fails.
        bool exists = true;
        step(154, [&] { exists = temp.exists(); });
        if (exists)
            step(156, [&] { temp.discard(); });
    } else if (selected(158, OutputFormat::Jpg)) {
        TempBitmap temp;
        QImage creator; // stands in for the picture box the picture passes through
        step(160, [&] { writeTemp(temp); });
        step(162, [&] { creator = temp.load(); });
        step(164, [&] {
            const QString target = stem() + QStringLiteral(".jpg");
            // The loaded picture is handed over, not kept.
            SavePictureAsJPG(std::move(creator), target, 100);
        });
        bool exists = true;
        step(166, [&] { exists = temp.exists(); });
        if (exists)
            step(168, [&] { temp.discard(); });
    } else if (selected(170, OutputFormat::Bmp)) {
        // BMP needs no temporary: the clipboard picture is written directly.
        step(172, [&] { saveBitmapFile(picture, stem() + QStringLiteral(".bmp")); });
    }
}

bool visitMember(RunWindow& window, const NamePath& names, qint64 position, const QString& name,
                 bool group, const ObjectRef& member) {
    DirectExport* direct = window.directExport();
    // With no direct export, every member is wanted.
    return !direct || direct->visit({names.groups(), position, name, group, member});
}

bool exportDirectly(const StepRunner& step, RunWindow& window, const NamePath& names,
                    qint64 position, const ObjectRef& layer, const QString& layerName) {
    DirectExport* direct = window.directExport();
    // Only when the window has a direct export and the layer object offers pixels is the clipboard
    // skipped; false sends the caller on to Copy.
    auto* provider = dynamic_cast<PixelProvider*>(layer.get());
    if (!direct || !provider)
        return false;
    PixelSource pixels;
    // Uses the same number as the Copy step; a failed read also returns true, so the layer is not
    // tried again through the clipboard.
    if (!step(142, [&] { pixels = provider->pixels(); }) || pixels.isEmpty())
        return true; // no pixels (an adjustment layer, say): nothing to write
    const OutputFormat format = window.selectedFormat();
    const FormatEntry* entry = formatEntry(format);
    // An unlisted format saves nothing, yet still returns true.
    if (entry)
        step(entry->saveStep, [&] {
            const QString path =
                heldStem(outputStem(window.outputFolder(), names, position, layerName)) +
                entry->extension;
            direct->exportLayer(entry->saveStep, pixels, path, format, layerName);
        });
    return true;
}

void walkGroup(const NamePath& prefix, const ObjectRef& group, const ObjectRef& host,
               RunWindow& window) {
    // Yields once at each group entered; ProgramClosing raised here leaves the whole walk.
    window.yield();
    const qint32 count =
        invoke(invoke(group, QStringLiteral("layers")).toObject(), QStringLiteral("Count")).toInt();
    // Positions go to the host as 16-bit values below, so a count above 32767 is refused before
    // any member is read.
    if (count > std::numeric_limits<qint16>::max())
        throw err::Overflow.error();
    // Runs each action bare, so inside a group a failure leaves the whole group walk and is
    // reported by the caller's step.
    const StepRunner direct = [](int, const std::function<void()>& action) {
        action();
        return true;
    };
    for (qint32 position = 1; position <= count; ++position) {
        const ObjectRef member =
            invoke(group, QStringLiteral("layers"), {Value::int16(qint16(position))}).toObject();
        if (invoke(member, QStringLiteral("TypeName")).toText() == kGroupType) {
            const QString name = invoke(member, QStringLiteral("name")).toText();
            // A group's visit result is ignored: groups are always descended into.
            visitMember(window, prefix, position, name, true, member);
            walkGroup(prefix.within(name), member, host, window);
            continue;
        }
        const QString name = invoke(member, QStringLiteral("name")).toText();
        if (!visitMember(window, prefix, position, name, false, member))
            continue;
        window.setProgressText(QStringLiteral("Saving ") + name);
        if (exportDirectly(direct, window, prefix, position, member, name))
            continue;
        invoke(member, QStringLiteral("Copy"));
        const QImage picture = clipboardPicture();
        if (picture.isNull())
            continue;
        exportLayer(direct, window, host, prefix, position, member, name, picture);
    }
}

} // namespace mf
