#include "app/ContentPolicy.h"

#include "app/DeploymentSettings.h"
#include "platform/files/RegularFile.h"
#include "platform/files/SafeFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>


namespace app {

namespace {

constexpr qint64 kCopyBlockBytes = 1 << 20;

// Copies a regular file (never a FIFO or device: opened without blocking and
// checked) to target through a temporary file, 0600 or 0700.
bool privateCopy(const QString &source, const QString &target, bool executable, QString *error)
{
    QFile input;
    if (const platform::Status opened = platform::RegularFile::openForReading(input, source); !opened) {
        *error = opened.errorText();
        return false;
    }
    QSaveFile output(target);
    if (!output.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(target, output.errorString());
        return false;
    }
    output.setPermissions(executable ? QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                     : QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QByteArray block(int(kCopyBlockBytes), Qt::Uninitialized);
    for (;;) {
        const qint64 read = input.read(block.data(), block.size());
        if (read < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(source, input.errorString());
            return false;
        }
        if (read == 0)
            break;
        if (output.write(block.constData(), read) != read) {
            *error = QStringLiteral("cannot write %1: %2").arg(target, output.errorString());
            return false;
        }
    }
    if (!output.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(target, output.errorString());
        return false;
    }
    return true;
}

} // namespace

ContentPolicy::Settings ContentPolicy::Settings::fromDeployment()
{
    Settings settings;
    settings.publicKeys =
        platform::ContentSignature::parsePublicKeys(DeploymentSettings::value(QStringLiteral("content/publicKeys")));
    const QString required = DeploymentSettings::value(QStringLiteral("content/requireSignatures")).trimmed();
    settings.requireSignatures = required.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0
                                 || required == QLatin1String("1");
    return settings;
}

ContentPolicy::ContentPolicy(Settings settings, QString dataFolder)
    : m_settings(std::move(settings))
    , m_dataFolder(std::move(dataFolder))
{
}

QString ContentPolicy::copyFolder() const
{
    return m_dataFolder + QStringLiteral("/verified");
}

QString ContentPolicy::versionsFile() const
{
    return m_dataFolder + QStringLiteral("/content-versions.json");
}

qint64 ContentPolicy::highestVersion(const QString &name) const
{
    QFile file(versionsFile());
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QJsonObject versions = QJsonDocument::fromJson(file.read(1 << 20)).object();
    return qint64(versions.value(name).toDouble(-1));
}

bool ContentPolicy::recordVersion(const QString &name, qint64 version, QString *error) const
{
    QJsonObject versions;
    {
        QFile file(versionsFile());
        if (file.open(QIODevice::ReadOnly))
            versions = QJsonDocument::fromJson(file.read(1 << 20)).object();
    }
    if (qint64(versions.value(name).toDouble(-1)) >= version)
        return true;
    versions.insert(name, double(version));
    if (const platform::Status written = platform::SafeFile::replace(versionsFile(), QJsonDocument(versions).toJson());
        !written) {
        *error = written.errorText();
        return false;
    }
    return true;
}

ContentPolicy::Decision ContentPolicy::admit(const QString &path, const QString &name, bool executable) const
{
    Decision decision;
    if (!checksSignatures()) {
        decision.accepted = true;
        decision.path = path;
        return decision;
    }
    const QString signatureFile = platform::ContentSignature::signaturePath(path);
    if (!QFileInfo::exists(signatureFile)) {
        if (m_settings.requireSignatures) {
            decision.reason = QStringLiteral("%1 has no signature (%2)").arg(path, signatureFile);
            return decision;
        }
        decision.accepted = true;
        decision.path = path;
        decision.reason = QStringLiteral("%1 has no signature; used unchecked because signatures are not required")
                              .arg(path);
        return decision;
    }

    QString error;
    if (!QDir().mkpath(copyFolder())) {
        decision.reason = QStringLiteral("cannot make %1").arg(copyFolder());
        return decision;
    }
    QFile::setPermissions(copyFolder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // A new name for each copy: the copy admitted before may still be in use
    // (a registered package), and its path is how it is unregistered.
    QString copy;
    for (int attempt = 0; copy.isEmpty() || QFileInfo::exists(copy); ++attempt)
        copy = QStringLiteral("%1/%2.%3-%4")
                   .arg(copyFolder(), name)
                   .arg(QDateTime::currentMSecsSinceEpoch())
                   .arg(attempt);
    if (!privateCopy(path, copy, executable, &error)) {
        decision.reason = error;
        return decision;
    }
    const platform::ContentSignature::Verdict verdict =
        platform::ContentSignature::verifyFile(copy, signatureFile, name, m_settings.publicKeys);
    if (!verdict.ok()) {
        QFile::remove(copy);
        decision.reason = verdict.error;
        return decision;
    }
    const qint64 highest = highestVersion(name);
    if (verdict.manifest.version < highest) {
        QFile::remove(copy);
        decision.reason = QStringLiteral("%1 is version %2, older than version %3 already accepted")
                              .arg(path)
                              .arg(verdict.manifest.version)
                              .arg(highest);
        return decision;
    }
    if (!recordVersion(name, verdict.manifest.version, &error)) {
        QFile::remove(copy);
        decision.reason = error;
        return decision;
    }
    // Earlier copies of this name go: on Linux a package still registered
    // from one keeps its open mapping.
    const QStringList earlier = QDir(copyFolder()).entryList({name + QStringLiteral(".*")}, QDir::Files);
    for (const QString &old : earlier) {
        const QString oldPath = copyFolder() + QLatin1Char('/') + old;
        if (oldPath != copy)
            QFile::remove(oldPath);
    }
    decision.accepted = true;
    decision.path = copy;
    return decision;
}

} // namespace app
