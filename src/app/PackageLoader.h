#pragma once

#include <QString>
#include <QStringList>

namespace app {

// Finds and registers the UI resource packages ("font.rcc", "music.rcc",
// "ui.rcc") and swaps "ui.rcc" for a reload. Packages are looked for in the
// data folder first (where downloaded updates go), then beside the
// executable, then in a UI developer's checkout under the home folder.
class PackageLoader final
{
public:
    static const QStringList &packageNames();

    // Registers name from the first start-up location that works; returns the
    // path registered, or "" when none did.
    static QString registerAtStartup(const QString &name, const QString &dataFolder);

    // Registers the package file at path; false, without trying, when it is
    // not a regular file (a FIFO or device would block or never end).
    static bool registerPackage(const QString &path);

    // The package part of a reload: re-reads the flags file beside dataFolder,
    // sets the application name it selects, unregisters "ui.rcc" from the new
    // name's folders and registers the first one found again. Returns the
    // application name now in force.
    static QString swapUiPackage();

    // Reads "isDebug" out of the flags file text; false unless it is the JSON
    // boolean true.
    static bool readFlag(const QString &flagsText, const QString &key);

    static QString applicationName(bool isDebug);
};

} // namespace app
