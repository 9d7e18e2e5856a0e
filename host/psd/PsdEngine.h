#pragma once

#include <QStringList>

namespace mf::psd {

// The layers the documents hold, for a progress count; a document that cannot be read
// counts as one. The engine's Open takes over the documents read here (a bounded number)
// while their files stay unchanged, so a run reads each of them once.
qint64 countLayers(const QStringList& paths);

// Registers the built-in PSD engine as the host application under mf::kHostProgId.
void registerEngine();

} // namespace mf::psd
