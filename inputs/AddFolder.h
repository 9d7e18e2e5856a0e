#pragma once

#include "FolderListing.h"

#include <QString>

namespace mf {

// The folder picker: the chosen folder without a final "/" (the root as "/"), or
// empty when the user cancelled.
QString BrowseForFolder(const QString& prompt);

} // namespace mf
