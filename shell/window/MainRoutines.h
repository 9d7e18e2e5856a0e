#pragma once

#include <QString>

class QWidget;

namespace mf {

// Places the window in the middle of the screen, by its outer size.
void CenterForm(QWidget& window);
// True when the file system reports the path's last-modified date without error.
bool FileExists(const QString& path);
// The user's desktop folder (the home folder when there is none), without a final "/".
QString DesktopFolder();
void MaybeOpenHomePage();
// Creates the host once and sends it "quit"; says so when it cannot be created.
void CheckHostInstalled();

} // namespace mf
