#include "base/Folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace base {

QString Folders::roamingRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString Folders::kestrinRoot(const QString &roamingRoot)
{
    return roamingRoot + QStringLiteral("/Kestrin");
}

QString Folders::dataFolder(const QString &roamingRoot, const QString &appName)
{
    return kestrinRoot(roamingRoot) + QLatin1Char('/') + appName;
}

QString Folders::writableDataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString Folders::localDataFolder()
{
    const QStringList locations = QStandardPaths::standardLocations(QStandardPaths::AppLocalDataLocation);
    return locations.isEmpty() ? QString() : locations.first();
}

QString Folders::homeFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
}

QString Folders::applicationFolder()
{
    if (QCoreApplication::instance())
        return QDir(QCoreApplication::applicationDirPath()).absolutePath();
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
}

QString Folders::distFolder()
{
    return homeFolder() + QStringLiteral("/vizedidid-qml/rcc/dist");
}

QString Folders::distCocosFolder()
{
    return homeFolder() + QStringLiteral("/vizedidid-qml/rcc/dist_cocos");
}

} // namespace base
