#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace app {

// What start-up decided about trusting the data folder, for the log and the
// console's trust page: whether content keys are configured and signatures
// required, each package's verdict, and what of the data folder's
// configuration was refused or ignored.
class TrustState final
{
public:
    int keyCount = 0;
    bool keysConfigured = false;
    bool signaturesRequired = false;
    QString settingsError;
    QStringList packages; // "name: verdict"
    QStringList refused;  // environment lines not taken, each with why
    QStringList notes;    // other things start-up ignored or changed

    // The one record of this process (start-up fills it in).
    static TrustState &current();

    // The lines the start-up logs: one summary, then one per refusal.
    QStringList logLines() const;
    // For scripts: keysConfigured, keyCount, signaturesRequired,
    // settingsError, packages, refused, notes.
    QVariantMap toVariantMap() const;
};

} // namespace app
