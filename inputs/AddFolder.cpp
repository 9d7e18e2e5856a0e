/*
 * Passes the prompt straight to the user interface's folder picker.
 */
#include "AddFolder.h"

#include "Ui.h"

namespace mf {

QString BrowseForFolder(const QString& prompt) {
    return ui().browseForFolder(prompt);
}

} // namespace mf
