#pragma once

#include <QString>

namespace mf::settings {

// Per-user store: INI file Quorvane/Quorvane.ini in the XDG configuration folder,
// section [Marrowfield]. Every value is text; a read never creates a key and a
// write is on disk when it returns.
QString read(const QString& key, const QString& defaultText);
void write(const QString& key, const QString& text);

} // namespace mf::settings
