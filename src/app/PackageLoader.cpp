#include "app/PackageLoader.h"

#include "app/Folders.h"
#include "bridge/FileServices.h"
#include "platform/files/RegularFile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QResource>
#include <QStandardPaths>

namespace app {

const QStringList &PackageLoader::packageNames()
{
    static const QStringList names{QStringLiteral("font.rcc"), QStringLiteral("music.rcc"),
                                   QStringLiteral("ui.rcc")};
    return names;
}

QString PackageLoader::applicationName(bool isDebug)
{
    return isDebug ? QStringLiteral("VuviZiri") : QStringLiteral("Rero");
}

bool PackageLoader::readFlag(const QString &flagsText, const QString &key)
{
    const QJsonObject flags = QJsonDocument::fromJson(flagsText.toUtf8()).object();
    return flags.value(key).toBool(false);
}

bool PackageLoader::registerPackage(const QString &path)
{
    // The resource system opens the file by name and reads it whole: a FIFO
    // would block the GUI thread and a device never end.
    if (!platform::RegularFile::isRegular(path))
        return false;
    return QResource::registerResource(path);
}

QString PackageLoader::registerAtStartup(const QString &name, const QString &dataFolder)
{
    const QString inData = dataFolder + QLatin1Char('/') + name;
    if (registerPackage(inData)) {
        qDebug().noquote() << (QStringLiteral("registerResource:") + inData + QStringLiteral(" success!"));
        return inData;
    }
    const QString inApp = Folders::applicationFolder() + QLatin1Char('/') + name;
    if (registerPackage(inApp)) {
        qDebug().noquote() << (QStringLiteral("registerResource:") + inApp + QStringLiteral(" success!"));
        return inApp;
    }
    const QString inDist = Folders::distFolder() + QLatin1Char('/') + name;
    if (registerPackage(inDist))
        return inDist;
    const QString inCocos = Folders::distCocosFolder() + QLatin1Char('/') + name;
    registerPackage(inCocos);
    return QString();
}

QString PackageLoader::swapUiPackage()
{
    const QString kestrinRoot =
        QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/.."));
    const QString flagsPath = kestrinRoot + QStringLiteral("/urls.txt");
    const QString flagsText = bridge::FileServices::readString(flagsPath);
    bool isDebug = false;
    if (!flagsText.isEmpty())
        isDebug = readFlag(flagsText, QStringLiteral("isDebug"));
    else
        bridge::FileServices::writeString(QStringLiteral("{\"isDebug\":false}"), flagsPath);

    const QString appName = applicationName(isDebug);
    QCoreApplication::setApplicationName(appName);
    QGuiApplication::setApplicationDisplayName(appName);

    const QString name = QStringLiteral("ui.rcc");
    const QStringList folders{QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
                              Folders::applicationFolder(), Folders::distFolder()};
    for (const QString &folder : folders) {
        const QString path = folder + QLatin1Char('/') + name;
        if (QResource::unregisterResource(path))
            qDebug().noquote() << (QStringLiteral("unload:") + path);
    }
    for (const QString &folder : folders) {
        const QString path = folder + QLatin1Char('/') + name;
        if (registerPackage(path)) {
            qDebug().noquote() << (QStringLiteral("reload:") + path + QStringLiteral(" success!"));
            break;
        }
    }
    return appName;
}

} // namespace app
