#pragma once

#include "Automation.h"
#include "Renderer.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace mf::split {

// What became of a member of a document.
enum class Outcome { Pending, Written, Failed, NoPixels, Hidden, OutsideCanvas, Group, Merged };

struct MemberRecord {
    QStringList groups;
    qint64 position = 0;
    QString name;
    std::optional<MemberFacts> facts;
    Outcome outcome = Outcome::Pending;
    QString file;      // the file written, as a name in the output folder
    qint64 placeX = 0; // where the file's first pixel lies on the canvas
    qint64 placeY = 0;
    bool merged = false;       // a group or document written as one picture
    bool rendered = false;     // a layer written as the document draws it (--render)
    render::RenderNotes notes; // what that picture leaves out or approximates
};

struct DocumentRecord {
    QString path; // as the run was given it
    std::optional<DocumentFacts> facts;
    bool canvas = false; // files are canvas-sized
    std::vector<MemberRecord> members;
    std::optional<MemberRecord> picture; // the whole document as one picture (--merge 0)
};

// Why a layer was passed over, as the summary and the manifest say it; empty for others.
QString passedOverReason(Outcome outcome);

// The document's manifest, in the format docs/manifest.md describes.
QByteArray manifestJson(const DocumentRecord& document);

} // namespace mf::split
