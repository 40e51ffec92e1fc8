#pragma once

#include <QString>

namespace base {

// The folders the host works in. All of them come from Qt's standard
// locations, so on Linux they follow the XDG variables and HOME:
//   roaming root  ~/.local/share
//   data folder   ~/.local/share/Kestrin/<application name>
//   local data    ~/.local/share/Kestrin/<application name> (holds "crashs")
class Folders final
{
public:
    // Writable AppDataLocation before any organisation or application name is
    // set. Must be called before the names are set (start-up does so first).
    static QString roamingRoot();

    // roaming root + "/Kestrin": where the flags file lives.
    static QString kestrinRoot(const QString &roamingRoot);

    // roaming root + "/Kestrin/" + appName.
    static QString dataFolder(const QString &roamingRoot, const QString &appName);

    // The data folder once the names are set: Qt's writable AppDataLocation,
    // which then resolves to dataFolder(roamingRoot(), application name).
    // Every service that stores files in the data folder asks here.
    static QString writableDataFolder();

    // The first AppLocalDataLocation once the names are set.
    static QString localDataFolder();

    static QString homeFolder();

    // Absolute path of the folder that holds the executable.
    static QString applicationFolder();

    // home + "/vizedidid-qml/rcc/dist": packages of a UI developer's checkout.
    static QString distFolder();
    static QString distCocosFolder();
};

} // namespace base
