#include "app/DeploymentSettings.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>

namespace app {

namespace {

QString executableFolder()
{
    // May run before the application object exists, so read /proc instead of
    // QCoreApplication::applicationDirPath().
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
}

} // namespace

QString DeploymentSettings::filePath()
{
    const QByteArray overridden = qgetenv("KESTRIN_SETTINGS");
    if (!overridden.isEmpty())
        return QString::fromLocal8Bit(overridden);
    return executableFolder() + QStringLiteral("/kestrin.ini");
}

QByteArray DeploymentSettings::environmentName(const QString &key)
{
    QString name = key.toUpper();
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return "KESTRIN_" + name.toLatin1();
}

QString DeploymentSettings::value(const QString &key)
{
    const QByteArray envName = environmentName(key);
    if (qEnvironmentVariableIsSet(envName.constData()))
        return qEnvironmentVariable(envName.constData());
    const QSettings settings(filePath(), QSettings::IniFormat);
    return settings.value(key).toString();
}

} // namespace app
