#include "app/EnvironmentFile.h"

#include <QRegularExpression>

namespace app {

namespace {

const char kFlagsVariable[] = "QTWEBENGINE_CHROMIUM_FLAGS";
const char *const kTakenWhenRestricted[] = {"QT_OPENGL", "QT_ANGLE_PLATFORM", kFlagsVariable};

const char *const kAllowedFlags[] = {
    "--ignore-gpu-blacklist", "--ignore-gpu-blocklist", "--autoplay-policy=no-user-gesture-required",
    "--disable-web-security", "--enable-quic", "--disable-gpu", "--disable-gpu-compositing",
    "--disable-gpu-rasterization", "--enable-gpu-rasterization", "--enable-webgl-software-rendering",
    "--disable-software-rasterizer"};

const char kDisableWebSecurity[] = "--disable-web-security";

QStringList flagsOf(const QString &line)
{
    return line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// The value of "NAME:value" for the browser flags in text, or a null string.
QString flagsLineOf(const QString &text)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QStringList parts = line.split(QLatin1Char(':'));
        if (parts.size() == 2 && parts.at(0) == QLatin1String(kFlagsVariable))
            return parts.at(1);
    }
    return QString();
}

} // namespace

bool EnvironmentFile::flagAllowed(const QString &flag, bool runsAsRoot)
{
    for (const char *allowed : kAllowedFlags) {
        if (flag == QLatin1String(allowed))
            return true;
    }
    if (flag == QLatin1String("--no-sandbox"))
        return runsAsRoot;
    static const QRegularExpression named(QStringLiteral("^--(use-gl|use-angle)=[a-z0-9-]{1,32}$"));
    static const QRegularExpression scale(QStringLiteral("^--force-device-scale-factor=[0-9]{1,2}(\\.[0-9]{1,3})?$"));
    return named.match(flag).hasMatch() || scale.match(flag).hasMatch();
}

QString EnvironmentFile::withWebSecurity(const QString &flags)
{
    QStringList kept = flagsOf(flags);
    kept.removeAll(QLatin1String(kDisableWebSecurity));
    return kept.join(QLatin1Char(' '));
}

EnvironmentFile::Outcome EnvironmentFile::read(const QString &text, const QString &defaultText, const Rules &rules)
{
    Outcome outcome;
    bool flagsRefused = false;
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (const QString &line : lines) {
        if (line.isEmpty())
            continue;
        const QStringList parts = line.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        if (parts.size() != 2) {
            if (rules.restricted)
                outcome.refused << QStringLiteral("%1 (not one NAME:value)").arg(line);
            continue;
        }
        const QString &name = parts.at(0);
        QString value = parts.at(1);
        if (rules.restricted) {
            bool taken = false;
            for (const char *allowed : kTakenWhenRestricted)
                taken = taken || name == QLatin1String(allowed);
            if (!taken) {
                outcome.refused << QStringLiteral("%1 (only QT_OPENGL, QT_ANGLE_PLATFORM and %2 are taken while "
                                                  "content keys are configured)")
                                       .arg(line, QLatin1String(kFlagsVariable));
                continue;
            }
            if (name == QLatin1String(kFlagsVariable)) {
                QStringList unknown;
                for (const QString &flag : flagsOf(value)) {
                    if (!flagAllowed(flag, rules.runsAsRoot))
                        unknown << flag;
                }
                if (!unknown.isEmpty()) {
                    outcome.refused << QStringLiteral("%1 (flags not on the allow-list: %2; the default flags apply)")
                                           .arg(line, unknown.join(QLatin1Char(' ')));
                    flagsRefused = true;
                    continue;
                }
            }
        }
        if (name == QLatin1String(kFlagsVariable) && rules.webSecurity) {
            const QString secured = withWebSecurity(value);
            if (secured != value.trimmed() && flagsOf(secured) != flagsOf(value))
                outcome.notes << QStringLiteral("%1 taken without %2 (browser/webSecurity is on)")
                                     .arg(QLatin1String(kFlagsVariable), QLatin1String(kDisableWebSecurity));
            value = secured;
        }
        outcome.variables.append({name.toLocal8Bit(), value.toLocal8Bit()});
    }
    if (flagsRefused) {
        QString flags = flagsLineOf(defaultText);
        if (rules.webSecurity)
            flags = withWebSecurity(flags);
        outcome.variables.append({QByteArray(kFlagsVariable), flags.toLocal8Bit()});
    }
    return outcome;
}

} // namespace app
