#pragma once

#include "platform/signing/ContentSignature.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace app {

// Which content files (UI packages, installers) the host may use, as the
// deployment settings say:
//   content/publicKeys         comma-separated Base64 raw Ed25519 public keys
//                              (more than one while keys are rotated)
//   content/requireSignatures  true: a file without a valid signature is refused
// With no key set every file is used as it is, unchecked. With keys, a file
// is checked as a private copy in the data folder, and it is that copy the
// caller then uses: the bytes that were verified are the bytes that run.
// The highest version accepted per file name is kept in the data folder
// ("content-versions.json"), and an older one is refused.
class ContentPolicy final
{
public:
    struct Settings
    {
        QList<QByteArray> publicKeys;
        bool requireSignatures = false;
        static Settings fromDeployment();
    };

    struct Decision
    {
        bool accepted = false;
        // The file to use: the verified private copy, or the file itself
        // when no key is configured or an unsigned file is let through.
        QString path;
        // Why it was refused, or the warning it was accepted with.
        QString reason;
    };

    ContentPolicy(Settings settings, QString dataFolder);

    bool checksSignatures() const { return !m_settings.publicKeys.isEmpty(); }

    // Decides on path, whose signature file is path + ".sig", to be used as
    // name (its file name). executable: the private copy may be run.
    Decision admit(const QString &path, const QString &name, bool executable = false) const;

    // The private copies' folder and the version record.
    QString copyFolder() const;
    QString versionsFile() const;
    qint64 highestVersion(const QString &name) const;

private:
    bool recordVersion(const QString &name, qint64 version, QString *error) const;

    Settings m_settings;
    QString m_dataFolder;
};

} // namespace app
