#pragma once

#include "platform/signing/ContentSignature.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace base {

// Which content files (UI packages, installers) the host may use, as the
// deployment settings say:
//   content/publicKeys         comma-separated Base64 raw Ed25519 public keys
//                              (more than one while keys are rotated)
//   content/requireSignatures  true: a file without a valid signature is refused
// With nothing set under content/ every file is used as it is, unchecked.
// These settings are read strictly: a key that is not one, a text that is
// not a boolean, or signatures required without a key make the settings
// unusable (Settings::error), and then nothing is admitted at all.
//
// With keys, a package is read once into memory and those bytes are checked
// and then registered; an installer is copied into a private folder while
// its bytes are hashed, and that copy runs. Versions only go up: the floor
// for a name is the highest of the signed version shipped beside the
// executable and the version recorded as accepted, one record for every
// application name.
class ContentPolicy final
{
public:
    struct Settings
    {
        QList<QByteArray> publicKeys;
        bool requireSignatures = false;
        // Something is set under content/: the deployment wants its content
        // checked, even when what it set is unusable.
        bool configured = false;
        // Why the content settings cannot be used; empty when they can.
        QString error;
        // The version record (empty: "content-versions.json" in the data
        // folder) and the folder of the shipped packages (empty: no shipped
        // floor).
        QString versionsFile;
        QString shippedFolder;

        // The deployment settings, with the host's record and shipped folder.
        static Settings fromDeployment();
        // The two settings' texts, read strictly.
        static Settings parse(const QString &publicKeys, const QString &requireSignatures);
    };

    struct Decision
    {
        bool accepted = false;
        // The file to use: for an installer its verified private copy, or
        // the file itself when no key is configured or an unsigned file is
        // let through.
        QString path;
        // A package that was verified: its bytes as checked, to be used from
        // memory rather than by reading the file again.
        QByteArray bytes;
        // Why it was refused, or the warning it was accepted with.
        QString reason;
        // The signed version, -1 when unsigned.
        qint64 version = -1;
    };

    ContentPolicy(Settings settings, QString dataFolder);

    bool checksSignatures() const { return !m_settings.publicKeys.isEmpty() || !m_settings.error.isEmpty(); }
    const Settings &settings() const { return m_settings; }

    // Decides on path, whose signature file is path + ".sig", to be used as
    // name (its file name). executable: a private copy is made to be run;
    // otherwise the verified bytes come back in the decision.
    Decision admit(const QString &path, const QString &name, bool executable = false) const;

    // The private copies' folder and the version record.
    QString copyFolder() const;
    QString versionsFile() const;
    // The version recorded as accepted for name: -1 when there is no
    // record, or it cannot be read, or it is not a plausible version.
    qint64 highestVersion(const QString &name) const;
    // The signed version of name beside the executable, -1 when there is none.
    qint64 shippedVersion(const QString &name) const;
    // The lowest version admitted for name.
    qint64 lowestAccepted(const QString &name) const;

private:
    bool recordVersion(const QString &name, qint64 version, QString *error) const;
    Decision copyForRunning(const QString &path, const QString &name) const;

    Settings m_settings;
    QString m_dataFolder;
};

} // namespace base
