/*
 * Turns a document's record into indented JSON. manifestJson() writes the document's facts and one
 * object per member in record order, each built by member(), plus the whole-document picture when
 * there is one. Optional facts add their keys only when present. QJsonObject sorts its keys, so
 * the order they are set in does not reach the output.
 */
#include "Manifest.h"

#include "OutputNames.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace mf::split {

namespace {

QJsonObject member(const MemberRecord& m) {
    QJsonObject o;
    // Only a written member names a file and a place; every other outcome gets a null file and a
    // "why".
    o[QStringLiteral("file")] =
        m.outcome == Outcome::Written ? QJsonValue(asWritten(m.file)) : QJsonValue();
    if (m.outcome == Outcome::Written)
        o[QStringLiteral("place")] =
            QJsonObject{{QStringLiteral("left"), m.placeX}, {QStringLiteral("top"), m.placeY}};
    else
        o[QStringLiteral("why")] = m.outcome == Outcome::Group    ? QStringLiteral("group")
                                   : m.outcome == Outcome::Failed ? QStringLiteral("failed")
                                                                  : passedOverReason(m.outcome);
    if (m.merged || m.rendered) {
        // When both flags are set, only "merged" is written; the notes follow either way.
        o[m.merged ? QStringLiteral("merged") : QStringLiteral("rendered")] = true;
        const auto list = [](const QMap<QString, int>& notes) {
            QJsonArray a;
            for (auto it = notes.begin(); it != notes.end(); ++it)
                a.append(QStringLiteral("%1 %2").arg(it.value()).arg(it.key()));
            return a;
        };
        o[QStringLiteral("notDrawn")] = list(m.notes.notDrawn);
        o[QStringLiteral("approximated")] = list(m.notes.approximated);
    }
    QJsonArray groups; // strict JSON readers refuse lone surrogates' escapes
    for (const QString& g : m.groups)
        groups.append(asWritten(g));
    o[QStringLiteral("groups")] = groups;
    o[QStringLiteral("position")] = m.position;
    o[QStringLiteral("name")] = asWritten(m.name);
    if (const auto& f = m.facts) {
        o[QStringLiteral("kind")] = model::memberKindName(f->kind);
        o[QStringLiteral("visible")] = f->visible;
        o[QStringLiteral("opacity")] = f->opacity;
        o[QStringLiteral("fillOpacity")] = f->fillOpacity;
        o[QStringLiteral("blendMode")] = model::blendModeName(f->blendMode, f->blendKey);
        o[QStringLiteral("clipping")] = f->clipping;
        o[QStringLiteral("bounds")] = QJsonObject{{QStringLiteral("left"), f->left},
                                                  {QStringLiteral("top"), f->top},
                                                  {QStringLiteral("right"), f->right},
                                                  {QStringLiteral("bottom"), f->bottom}};
    }
    return o;
}

} // namespace

QString passedOverReason(Outcome outcome) {
    switch (outcome) {
    case Outcome::NoPixels:
        return QStringLiteral("no pixels");
    case Outcome::Hidden:
        return QStringLiteral("hidden");
    case Outcome::OutsideCanvas:
        return QStringLiteral("outside the canvas");
    case Outcome::Merged:
        return QStringLiteral("merged");
    // Written, Failed, Group and Pending have no reason here and give an empty string.
    default:
        return {};
    }
}

QByteArray manifestJson(const DocumentRecord& document) {
    QJsonObject o;
    o[QStringLiteral("manifest")] = 1;
    o[QStringLiteral("document")] = asWritten(document.path);
    if (const auto& f = document.facts) {
        o[QStringLiteral("width")] = f->width;
        o[QStringLiteral("height")] = f->height;
        o[QStringLiteral("colourMode")] = model::colourModeName(f->colourMode);
        o[QStringLiteral("depth")] = f->depth;
    }
    // Written for every document: true when the files are canvas-sized.
    o[QStringLiteral("canvas")] = document.canvas;
    QJsonArray members;
    for (const MemberRecord& m : document.members)
        members.append(member(m));
    o[QStringLiteral("members")] = members;
    // Present only when the run produced the whole-document picture; otherwise the key is absent.
    if (document.picture)
        o[QStringLiteral("picture")] = member(*document.picture);
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

} // namespace mf::split
