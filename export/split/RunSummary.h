#pragma once

#include "Manifest.h"

#include <QString>
#include <map>
#include <utility>
#include <vector>

namespace mf::split {

// What a run did, as its closing lines tell it.
struct RunTally {
    qint64 written = 0; // files, manifests included
    qint64 failed = 0;
    std::map<Outcome, qint64> passedOver; // layers not written, by why
    render::RenderNotes notes;            // what merged pictures leave out or approximate
};

// "N files written, N layers passed over (...), N layers merged, N failures.", a line for each
// thing merged pictures leave out or approximate, and a line for each output saved under
// another name (the name it wanted, the one it got).
QString summaryText(const RunTally& tally, const std::vector<std::pair<QString, QString>>& renames);

} // namespace mf::split
