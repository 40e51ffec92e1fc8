#include "base/DeploymentSettings.h"

#include "base/Folders.h"
#include "platform/files/PrivateFile.h"
#include "platform/process/ProcessFacts.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QSet>
#include <QSettings>
#include <QVariant>

#include <atomic>
#include <string>

namespace base {

namespace {

// Sections of the host's own settings; a section that only the settings file
// names counts as well.
const char *const kKnownSections[] = {"APP",  "OSS",    "SPEECH", "CRASH",    "LIVE",      "FILES",   "UNZIP",
                                      "CONTENT", "SERVER", "LOG", "DIAG", "RECORDER", "ANALYTICS", "BROWSER", "UI"};

// Names under KESTRIN_ that are switches of the host or its tests, not
// settings: they stay in the environment and are not read as settings.
const char *const kSwitchPrefixes[] = {"KESTRIN_SETTINGS", "KESTRIN_TRACE_", "KESTRIN_TEST_", "KESTRIN_FAULT_",
                                       "KESTRIN_HOST_", "KESTRIN_TOOLS_", "KESTRIN_BUILD_", "KESTRIN_IN_"};

// Keys whose values must not be readable by other users.
const char *const kSecretKeys[] = {"oss/keySecret", "crash/webhook"};

// A hand-over older than this was left by a relaunch that never started.
constexpr qint64 kHandOverMaxAgeSeconds = 120;

struct Snapshot
{
    QHash<QString, QString> file;          // "section/key" -> value
    QHash<QByteArray, QString> overrides;  // variable name -> value
    QString handOverPath;
    QString exposureWarning;
};

std::atomic<const Snapshot *> g_snapshot{nullptr};
std::atomic<bool> g_warned{false};

bool isSwitchName(const QByteArray &name)
{
    for (const char *prefix : kSwitchPrefixes) {
        if (name.startsWith(prefix))
            return true;
    }
    return false;
}

// Qt's INI reader turns an unquoted "a,b" into a list; a setting is text,
// so a list reads back as the text it was written as.
QString settingText(const QVariant &value)
{
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

bool isOverrideName(const QByteArray &name, const QSet<QByteArray> &sections)
{
    if (!name.startsWith("KESTRIN_"))
        return false;
    const int underscore = name.indexOf('_', 8);
    if (underscore <= 8 || underscore == name.size() - 1)
        return false;
    return sections.contains(name.mid(8, underscore - 8));
}

// Reads and deletes the hand-over file; only a recent one that this user
// alone can read is believed.
QHash<QByteArray, QString> takeHandOver(const QString &path)
{
    QHash<QByteArray, QString> values;
    const platform::Result<QByteArray> bytes = platform::PrivateFile::take(path, kHandOverMaxAgeSeconds, 1 << 20);
    if (!bytes)
        return values;
    const QJsonObject object = QJsonDocument::fromJson(bytes.value()).object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        values.insert(it.key().toLatin1(), it.value().toString());
    return values;
}

QString exposureWarning(const QString &path, const QHash<QString, QString> &file)
{
    bool holdsSecret = false;
    for (const char *key : kSecretKeys)
        holdsSecret = holdsSecret || !file.value(QLatin1String(key)).trimmed().isEmpty();
    if (!holdsSecret || !platform::PrivateFile::othersMayRead(path))
        return QString();
    return QStringLiteral("the settings file %1 holds a secret and other users may read it; "
                          "make it private with: chmod 600 %1")
        .arg(path);
}

} // namespace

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
    const Snapshot *snapshot = g_snapshot.load(std::memory_order_acquire);
    if (snapshot) {
        // Only the snapshot: whatever sets a variable after it (the
        // environment file, a script) cannot change a setting.
        const auto overridden = snapshot->overrides.constFind(envName);
        if (overridden != snapshot->overrides.constEnd())
            return *overridden;
        return snapshot->file.value(key);
    }
    if (qEnvironmentVariableIsSet(envName.constData()))
        return qEnvironmentVariable(envName.constData());
    const QSettings settings(filePath(), QSettings::IniFormat);
    return settingText(settings.value(key));
}

qint64 DeploymentSettings::number(const QString &key, qint64 fallback, qint64 minimum, qint64 maximum)
{
    const QString text = value(key).trimmed();
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    const qint64 result = text.toLongLong(&ok);
    if (!ok || result < minimum || result > maximum) {
        qWarning().noquote() << QStringLiteral("setting %1: \"%2\" is not a whole number from %3 to %4; %5 is used")
                                    .arg(key, text)
                                    .arg(minimum)
                                    .arg(maximum)
                                    .arg(fallback);
        return fallback;
    }
    return result;
}

bool DeploymentSettings::parseBoolean(const QString &text, bool *value)
{
    const QString word = text.trimmed().toLower();
    if (word == QLatin1String("true") || word == QLatin1String("1") || word == QLatin1String("yes")
        || word == QLatin1String("on")) {
        *value = true;
        return true;
    }
    if (word.isEmpty() || word == QLatin1String("false") || word == QLatin1String("0") || word == QLatin1String("no")
        || word == QLatin1String("off")) {
        *value = false;
        return true;
    }
    return false;
}

bool DeploymentSettings::flag(const QString &key, bool fallback)
{
    const QString text = value(key).trimmed();
    if (text.isEmpty())
        return fallback;
    bool result = fallback;
    if (!parseBoolean(text, &result)) {
        qWarning().noquote() << QStringLiteral("setting %1: \"%2\" is not true or false; %3 is used")
                                    .arg(key, text, fallback ? QStringLiteral("true") : QStringLiteral("false"));
        return fallback;
    }
    return result;
}

QString DeploymentSettings::handOverPath()
{
    if (const Snapshot *snapshot = g_snapshot.load(std::memory_order_acquire))
        return snapshot->handOverPath;
    return Folders::kestrinRoot(Folders::roamingRoot()) + QStringLiteral("/.settings-handover");
}

void DeploymentSettings::load()
{
    static std::atomic<bool> started{false};
    if (started.exchange(true))
        return;

    auto *snapshot = new Snapshot; // lives as long as the process
    snapshot->handOverPath = handOverPath();
    const QString path = filePath();
    QSet<QByteArray> sections;
    for (const char *section : kKnownSections)
        sections.insert(QByteArray(section));
    {
        const QSettings settings(path, QSettings::IniFormat);
        const QStringList keys = settings.allKeys();
        for (const QString &key : keys)
            snapshot->file.insert(key, settingText(settings.value(key)));
        const QStringList groups = settings.childGroups();
        for (const QString &group : groups)
            sections.insert(group.toUpper().toLatin1());
    }
    snapshot->overrides = takeHandOver(snapshot->handOverPath);
    snapshot->exposureWarning = exposureWarning(path, snapshot->file);

    // Taken out of the environment, and wiped from the memory other
    // processes of this user can read.
    const auto taken = platform::takeEnvironmentVariables(
        [&sections](const std::string &name) { return isOverrideName(QByteArray::fromStdString(name), sections); });
    for (const auto &[name, value] : taken)
        snapshot->overrides.insert(QByteArray::fromStdString(name), QString::fromLocal8Bit(value.c_str()));
    // A section of settings this list does not know yet is read now and left
    // where it is; later changes to it are not seen.
    const QStringList environment = QProcessEnvironment::systemEnvironment().keys();
    for (const QString &variable : environment) {
        const QByteArray name = variable.toLocal8Bit();
        if (name.startsWith("KESTRIN_") && !isSwitchName(name) && !snapshot->overrides.contains(name))
            snapshot->overrides.insert(name, qEnvironmentVariable(name.constData()));
    }
    g_snapshot.store(snapshot, std::memory_order_release);
}

bool DeploymentSettings::writeHandOver()
{
    const Snapshot *snapshot = g_snapshot.load(std::memory_order_acquire);
    const QString path = handOverPath();
    if (!snapshot || snapshot->overrides.isEmpty()) {
        QFile::remove(path);
        return true;
    }
    QJsonObject object;
    for (auto it = snapshot->overrides.constBegin(); it != snapshot->overrides.constEnd(); ++it)
        object.insert(QString::fromLatin1(it.key()), it.value());
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // A link or a file of someone else at that name is removed, never
    // followed; the new file is the owner's alone from its first byte.
    const platform::Status written = platform::PrivateFile::write(path, bytes);
    if (!written)
        qWarning().noquote() << "settings hand-over:" << written.errorText();
    return written.ok();
}

void DeploymentSettings::warnIfFileExposed()
{
    const Snapshot *snapshot = g_snapshot.load(std::memory_order_acquire);
    if (!snapshot || snapshot->exposureWarning.isEmpty() || g_warned.exchange(true))
        return;
    qWarning().noquote() << snapshot->exposureWarning;
}

} // namespace base
