#pragma once

#include <QApplication>
#include <QPalette>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

namespace mf::test {

// Points settings, the program's folder and Qt at private, headless places. Call it
// before the QApplication exists; each test process gets folders of its own.
void prepareEnvironment();
// The temporary folder that stands for the folder beside the program.
QString programDir();
// The settings file the store writes, for tests that look at it directly.
QString settingsFile();
// A fresh, empty settings store and program folder, between test cases.
void resetSettings();
// A new empty temporary folder that lives until the process ends.
QString freshDir(const QString& label = QStringLiteral("t"));
QString testdata(const QString& relative); // tests/data/...
// Puts something that is not a regular file at path: "fifo" a named pipe, "socket" a UNIX
// socket, "device" a symbolic link to the character device /dev/null. False on failure.
bool makeSpecialFile(const QString& kind, const QString& path);
// A desktop whose colours are dark throughout: light text on dark surfaces.
QPalette darkDesktopPalette();
// Pixels of `area` in `w` dark enough to read on white.
int darkPixels(QWidget* w, const QRect& area);

} // namespace mf::test

#define MF_TEST_MAIN(TestObject)                                                                   \
    int main(int argc, char** argv) {                                                              \
        mf::test::prepareEnvironment();                                                            \
        QApplication app(argc, argv);                                                              \
        TestObject tc;                                                                             \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
