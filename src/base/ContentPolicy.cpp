/*
 * Decides whether a content file may be used, by its signature and its version. admit() turns away
 * unusable settings, lets files through unchecked when no key is set, and otherwise verifies the
 * file, either into a private copy to run or into memory. The signed version is then held against
 * the floor from lowestAccepted() and recorded before the decision is returned. The record on disk
 * is the state that carries over between calls; the object's own members stay as constructed.
 */
#include "base/ContentPolicy.h"

#include "base/DeploymentSettings.h"
#include "base/Folders.h"
#include "platform/files/SafeFile.h"
#include "platform/signing/PrivateFolder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <cmath>

namespace base {

namespace {

// A record holding more than this is not one the host wrote.
constexpr qint64 kMaxRecordBytes = 1 << 20;
// Versions are whole numbers a JSON double holds exactly; anything beyond
// (1e300, say) is not a version some release had.
constexpr double kMaxVersion = 9007199254740992.0; // 2^53

// A file that is missing, unreadable or not a JSON object gives an empty object, which
// recordedVersion() reports as -1 for any name.
QJsonObject readRecord(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.read(kMaxRecordBytes)).object();
}

// The recorded version, or -1 for anything that is not a plausible one.
qint64 recordedVersion(const QJsonObject &record, const QString &name)
{
    // An absent name yields an undefined value, which is not a double and so gives -1.
    const QJsonValue value = record.value(name);
    if (!value.isDouble())
        return -1;
    const double number = value.toDouble();
    // Tested before the cast, since converting a double outside qint64's range is undefined
    // behaviour. 3.5 fails the floor comparison and gives -1; 0 is a valid version.
    if (!std::isfinite(number) || number < 0 || number > kMaxVersion || number != std::floor(number))
        return -1;
    return qint64(number);
}

// The defaults do the rest: not accepted, no path, no bytes, version -1.
ContentPolicy::Decision refusal(const QString &reason)
{
    ContentPolicy::Decision decision;
    decision.reason = reason;
    return decision;
}

} // namespace

ContentPolicy::Settings ContentPolicy::Settings::parse(const QString &publicKeys, const QString &requireSignatures)
{
    Settings settings;
    const QString keysText = publicKeys.trimmed();
    const QString requiredText = requireSignatures.trimmed();
    // Judged on the texts, not on what they parse to, so a setting with a mistake in it still
    // counts as configured.
    settings.configured = !keysText.isEmpty() || !requiredText.isEmpty();
    QStringList rejected;
    settings.publicKeys = platform::ContentSignature::parsePublicKeys(keysText, &rejected);
    QStringList problems;
    if (!rejected.isEmpty())
        problems << QStringLiteral("content/publicKeys holds %1 that is not a Base64 Ed25519 public key (\"%2\")")
                        .arg(rejected.size() == 1 ? QStringLiteral("an entry") : QStringLiteral("entries"),
                             rejected.join(QStringLiteral("\", \"")));
    // The last case skips lists with rejected entries: those are reported above, and a second
    // message about having no key would hide the real cause.
    if (!DeploymentSettings::parseBoolean(requiredText, &settings.requireSignatures))
        problems << QStringLiteral("content/requireSignatures is \"%1\", which is neither true nor false")
                        .arg(requiredText);
    else if (settings.requireSignatures && settings.publicKeys.isEmpty() && rejected.isEmpty())
        problems << QStringLiteral("content/requireSignatures is on but content/publicKeys names no key");
    // Problems are gathered rather than returned one at a time, so a single start names them all.
    // The error alone makes admit() refuse; requireSignatures is raised too, so that code reading
    // just that flag sees the strict setting.
    if (!problems.isEmpty()) {
        settings.error = problems.join(QStringLiteral("; "));
        settings.requireSignatures = true;
    }
    return settings;
}

ContentPolicy::Settings ContentPolicy::Settings::fromDeployment()
{
    Settings settings = parse(DeploymentSettings::value(QStringLiteral("content/publicKeys")),
                              DeploymentSettings::value(QStringLiteral("content/requireSignatures")));
    // One record above the application names' data folders, so that
    // switching names does not start from an empty one.
    settings.versionsFile = Folders::kestrinRoot(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                            + QStringLiteral("/content-versions.json");
    settings.shippedFolder = Folders::applicationFolder();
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
    if (!m_settings.versionsFile.isEmpty())
        return m_settings.versionsFile;
    return m_dataFolder + QStringLiteral("/content-versions.json");
}

qint64 ContentPolicy::highestVersion(const QString &name) const
{
    qint64 highest = recordedVersion(readRecord(versionsFile()), name);
    // Hosts of earlier releases kept a record per data folder; it can only
    // raise the floor.
    const QString legacy = m_dataFolder + QStringLiteral("/content-versions.json");
    // Skipped when both paths are the same file. A missing record counts as -1 and so loses to any
    // real version: 4 here and 7 in the older record give 7.
    if (legacy != versionsFile())
        highest = qMax(highest, recordedVersion(readRecord(legacy), name));
    return highest;
}

qint64 ContentPolicy::shippedVersion(const QString &name) const
{
    // Without a key no manifest can be verified, so there is no shipped floor.
    if (m_settings.shippedFolder.isEmpty() || m_settings.publicKeys.isEmpty())
        return -1;
    const QString signatureFile =
        platform::ContentSignature::signaturePath(m_settings.shippedFolder + QLatin1Char('/') + name);
    if (!QFileInfo::exists(signatureFile))
        return -1;
    // The manifest's signature is enough: a version we signed for this name
    // was released, whatever the file beside it holds now.
    const platform::ContentSignature::Verdict verdict =
        platform::ContentSignature::readManifest(signatureFile, name, m_settings.publicKeys);
    return verdict.ok() ? verdict.manifest.version : -1;
}

qint64 ContentPolicy::lowestAccepted(const QString &name) const
{
    // Recorded 3 and shipped 5 give 5. With neither, the result is -1 and any version from 0 up
    // passes.
    return qMax(highestVersion(name), shippedVersion(name));
}

bool ContentPolicy::recordVersion(const QString &name, qint64 version, QString *error) const
{
    QJsonObject versions = readRecord(versionsFile());
    // Accepting the same version again writes nothing, and a recorded version is never lowered
    // here.
    if (recordedVersion(versions, name) >= version)
        return true;
    // Inserted into the object just read, so the entries of other names are kept.
    versions.insert(name, double(version));
    QDir().mkpath(QFileInfo(versionsFile()).absolutePath());
    if (const platform::Status written = platform::SafeFile::replace(versionsFile(), QJsonDocument(versions).toJson());
        !written) {
        *error = written.errorText();
        return false;
    }
    return true;
}

ContentPolicy::Decision ContentPolicy::copyForRunning(const QString &path, const QString &name) const
{
    const platform::Result<int> folder = platform::PrivateFolder::open(copyFolder());
    if (!folder)
        return refusal(folder.errorText());
    // A new name for each copy: an earlier one may still be running.
    const QString stamp = QString::number(QDateTime::currentMSecsSinceEpoch());
    QString copyName;
    platform::Result<int> created = platform::failure(QString());
    // Another attempt is made just when the name is taken (EEXIST), giving for example
    // "setup.run.1700000000000-0" and then "-1"; a different error ends the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        copyName = QStringLiteral("%1.%2-%3").arg(name, stamp).arg(attempt);
        created = platform::PrivateFolder::createFile(*folder, copyName, true);
        if (created || created.errorCode() != EEXIST)
            break;
    }
    platform::PrivateFolder::close(*folder);
    if (!created)
        return refusal(created.errorText());
    const QString copy = copyFolder() + QLatin1Char('/') + copyName;
    QFile output;
    // Once open() succeeds, QFile owns the descriptor and closes it. Until then it belongs to this
    // method, so the failure path closes it and removes the empty file.
    if (!output.open(*created, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        platform::PrivateFolder::close(*created);
        QFile::remove(copy);
        return refusal(QStringLiteral("cannot write %1: %2").arg(copy, output.errorString()));
    }
    const platform::ContentSignature::Verdict verdict = platform::ContentSignature::copyVerified(
        path, platform::ContentSignature::signaturePath(path), name, m_settings.publicKeys, output);
    // The result is kept because close() returns none: a full disk may show up only when the
    // buffered end is written. The file is closed before it is handed on, since Linux does not run
    // a file that is still open for writing.
    const bool flushed = output.flush();
    output.close();
    if (!verdict.ok() || !flushed) {
        QFile::remove(copy);
        return refusal(verdict.ok() ? QStringLiteral("cannot write %1").arg(copy) : verdict.error);
    }
    Decision decision;
    decision.accepted = true;
    decision.path = copy;
    decision.version = verdict.manifest.version;
    return decision;
}

ContentPolicy::Decision ContentPolicy::admit(const QString &path, const QString &name, bool executable) const
{
    Decision decision;
    if (!m_settings.error.isEmpty())
        return refusal(QStringLiteral("the content settings cannot be used: ") + m_settings.error);
    // checksSignatures() is also true for unusable settings, but those have returned above, so
    // from here on at least one key exists.
    if (!checksSignatures()) {
        decision.accepted = true;
        decision.path = path;
        return decision;
    }
    const QString signatureFile = platform::ContentSignature::signaturePath(path);
    if (!QFileInfo::exists(signatureFile)) {
        if (m_settings.requireSignatures)
            return refusal(QStringLiteral("%1 has no signature (%2)").arg(path, signatureFile));
        decision.accepted = true;
        decision.path = path;
        decision.reason = QStringLiteral("%1 has no signature; used unchecked because signatures are not required")
                              .arg(path);
        return decision;
    }

    if (executable) {
        decision = copyForRunning(path, name);
    } else {
        // The bytes go straight into the decision. A failed check returns a fresh refusal instead,
        // so bytes that did not pass are not handed out.
        const platform::ContentSignature::Verdict verdict = platform::ContentSignature::readVerified(
            path, signatureFile, name, m_settings.publicKeys, &decision.bytes);
        if (!verdict.ok())
            return refusal(verdict.error);
        decision.accepted = true;
        decision.path = path;
        decision.version = verdict.manifest.version;
    }
    if (!decision.accepted)
        return decision;

    // Compared after verification, because the version comes from the signed manifest. With a
    // floor of 5, version 4 is refused and 5 is accepted again.
    const qint64 lowest = lowestAccepted(name);
    if (decision.version < lowest) {
        if (executable)
            QFile::remove(decision.path);
        return refusal(QStringLiteral("%1 is version %2, older than version %3 already accepted or shipped")
                           .arg(path)
                           .arg(decision.version)
                           .arg(lowest));
    }
    QString error;
    // A version that cannot be recorded is refused: accepting it would leave the floor too low to
    // turn an older one away later.
    if (!recordVersion(name, decision.version, &error)) {
        if (executable)
            QFile::remove(decision.path);
        return refusal(error);
    }
    // Done last, so a refused file leaves the earlier copies in place. On Linux a program that is
    // still running keeps its removed file until it ends.
    if (executable) {
        // Earlier copies of this name go.
        const QStringList earlier = QDir(copyFolder()).entryList({name + QStringLiteral(".*")}, QDir::Files);
        for (const QString &old : earlier) {
            // Built the same way as the path in copyForRunning(), so the text comparison spares
            // the new copy.
            const QString oldPath = copyFolder() + QLatin1Char('/') + old;
            if (oldPath != decision.path)
                QFile::remove(oldPath);
        }
    }
    return decision;
}

} // namespace base
