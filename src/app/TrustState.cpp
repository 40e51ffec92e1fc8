/*
 * Holds one process-wide record of start-up's trust decisions and renders it as log lines or as a
 * map for scripts.
 */
#include "app/TrustState.h"

namespace app {

TrustState &TrustState::current()
{
    static TrustState state;
    return state;
}

QStringList TrustState::logLines() const
{
    // Two keys with signatures required give "content checks: on, 2 key(s), signatures required".
    // A settings error replaces that summary, while refusals and notes are added even without
    // keys. The package verdicts are not logged here; toVariantMap() carries them.
    QStringList lines;
    // Without content keys the start-up report stays as it always was.
    if (keysConfigured && !settingsError.isEmpty())
        lines << QStringLiteral("content checks: the content settings cannot be used: ") + settingsError;
    else if (keysConfigured)
        lines << QStringLiteral("content checks: on, %1 key(s), signatures %2")
                     .arg(keyCount)
                     .arg(signaturesRequired ? QStringLiteral("required") : QStringLiteral("not required"));
    for (const QString &line : refused)
        lines << QStringLiteral("environment file line refused: ") + line;
    for (const QString &note : notes)
        lines << note;
    return lines;
}

QVariantMap TrustState::toVariantMap() const
{
    // The keys are what scripts look up, so renaming one breaks them. The map holds copies: later
    // changes to the record do not show in it.
    return {{QStringLiteral("keysConfigured"), keysConfigured},
            {QStringLiteral("keyCount"), keyCount},
            {QStringLiteral("signaturesRequired"), signaturesRequired},
            {QStringLiteral("settingsError"), settingsError},
            {QStringLiteral("packages"), packages},
            {QStringLiteral("refused"), refused},
            {QStringLiteral("notes"), notes}};
}

} // namespace app
