#include "app/DeploymentSettings.h"

#include "app/Folders.h"

#include <QSettings>

namespace app {

QString DeploymentSettings::filePath()
{
    const QByteArray overridden = qgetenv("KESTRIN_SETTINGS");
    if (!overridden.isEmpty())
        return QString::fromLocal8Bit(overridden);
    // Read before the application object exists too; Folders copes with that.
    return Folders::applicationFolder() + QStringLiteral("/kestrin.ini");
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
