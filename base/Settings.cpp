#include "Settings.h"

#include <QSettings>

namespace mf::settings {

namespace {
// A fresh object per access: two windows, or two copies of the program, then see
// each other's writes, and nothing is cached between a write and the disk.
struct Store {
    QSettings s{QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Quorvane"),
                QStringLiteral("Quorvane")};
    Store() { s.beginGroup(QStringLiteral("Marrowfield")); }
};
} // namespace

QString read(const QString& key, const QString& defaultText) {
    Store store;
    const QVariant v = store.s.value(key);
    return v.isValid() ? v.toString() : defaultText;
}

void write(const QString& key, const QString& text) {
    Store store;
    store.s.setValue(key, text);
    store.s.sync();
}

} // namespace mf::settings
