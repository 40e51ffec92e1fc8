#include "app/DeploymentSettings.h"

#include "app/Folders.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSettings>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace app {

namespace {

// Sections of the host's own settings; a section that only the settings file
// names counts as well.
const char *const kKnownSections[] = {"APP", "OSS", "SPEECH", "CRASH", "LIVE", "FILES", "UNZIP"};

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

// The memory the kernel filled with the initial environment, which is what
// /proc/<pid>/environ shows and what sits above the main thread's stack.
bool originalEnvironmentBlock(quintptr *start, quintptr *end)
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The command name in parentheses may hold spaces; fields count on after it.
    const int close = text.lastIndexOf(')');
    if (close < 0)
        return false;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // env_start and env_end are fields 50 and 51 of proc(5); the list starts
    // at field 3.
    if (fields.size() < 49)
        return false;
    bool okStart = false;
    bool okEnd = false;
    *start = quintptr(fields.at(47).toULongLong(&okStart));
    *end = quintptr(fields.at(48).trimmed().toULongLong(&okEnd));
    return okStart && okEnd && *start < *end;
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
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return values;
    ::unlink(native.constData());
    struct stat info;
    QFile file;
    const bool trusted = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()
                         && (info.st_mode & 077) == 0
                         && QDateTime::currentSecsSinceEpoch() - qint64(info.st_mtime) <= kHandOverMaxAgeSeconds;
    if (!trusted || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return values;
    }
    const QJsonObject object = QJsonDocument::fromJson(file.read(1 << 20)).object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        values.insert(it.key().toLatin1(), it.value().toString());
    return values;
}

QString exposureWarning(const QString &path, const QHash<QString, QString> &file)
{
    bool holdsSecret = false;
    for (const char *key : kSecretKeys)
        holdsSecret = holdsSecret || !file.value(QLatin1String(key)).trimmed().isEmpty();
    struct stat info;
    if (!holdsSecret || ::stat(QFile::encodeName(path).constData(), &info) != 0 || (info.st_mode & 044) == 0)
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
        const auto overridden = snapshot->overrides.constFind(envName);
        if (overridden != snapshot->overrides.constEnd())
            return *overridden;
        // A section the snapshot did not know was left in the environment.
        if (qEnvironmentVariableIsSet(envName.constData()))
            return qEnvironmentVariable(envName.constData());
        return snapshot->file.value(key);
    }
    if (qEnvironmentVariableIsSet(envName.constData()))
        return qEnvironmentVariable(envName.constData());
    const QSettings settings(filePath(), QSettings::IniFormat);
    return settings.value(key).toString();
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
            snapshot->file.insert(key, settings.value(key).toString());
        const QStringList groups = settings.childGroups();
        for (const QString &group : groups)
            sections.insert(group.toUpper().toLatin1());
    }
    snapshot->overrides = takeHandOver(snapshot->handOverPath);
    snapshot->exposureWarning = exposureWarning(path, snapshot->file);

    // Collect the overrides first: unsetenv() reshuffles the array.
    QList<QByteArray> names;
    QList<char *> originals;
    for (char **entry = environ; entry && *entry; ++entry) {
        const char *equals = std::strchr(*entry, '=');
        if (!equals)
            continue;
        const QByteArray name(*entry, int(equals - *entry));
        if (!isOverrideName(name, sections))
            continue;
        names.append(name);
        originals.append(*entry);
        snapshot->overrides.insert(name, QString::fromLocal8Bit(equals + 1));
    }
    quintptr blockStart = 0;
    quintptr blockEnd = 0;
    const bool haveBlock = originalEnvironmentBlock(&blockStart, &blockEnd);
    for (int i = 0; i < names.size(); ++i) {
        ::unsetenv(names.at(i).constData());
        // Only the kernel's copy is overwritten: a string that setenv()
        // made belongs to the C library, which may still compare it.
        char *text = originals.at(i);
        const quintptr at = quintptr(text);
        if (haveBlock && at >= blockStart && at < blockEnd)
            std::memset(text, 0, qMin(std::strlen(text), std::size_t(blockEnd - at)));
    }
    g_snapshot.store(snapshot, std::memory_order_release);
}

bool DeploymentSettings::writeHandOver()
{
    const Snapshot *snapshot = g_snapshot.load(std::memory_order_acquire);
    const QString path = handOverPath();
    const QByteArray native = QFile::encodeName(path);
    if (!snapshot || snapshot->overrides.isEmpty()) {
        ::unlink(native.constData());
        return true;
    }
    QJsonObject object;
    for (auto it = snapshot->overrides.constBegin(); it != snapshot->overrides.constEnd(); ++it)
        object.insert(QString::fromLatin1(it.key()), it.value());
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // A link or a file of someone else at that name is removed, never
    // followed; the new file is the owner's alone from its first byte.
    ::unlink(native.constData());
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        qWarning().noquote() << "settings hand-over: cannot create" << path << ":" << std::strerror(errno);
        return false;
    }
    const bool written = ::write(fd, bytes.constData(), std::size_t(bytes.size())) == ssize_t(bytes.size());
    if (::close(fd) != 0 || !written) {
        qWarning().noquote() << "settings hand-over: cannot write" << path;
        ::unlink(native.constData());
        return false;
    }
    return true;
}

void DeploymentSettings::warnIfFileExposed()
{
    const Snapshot *snapshot = g_snapshot.load(std::memory_order_acquire);
    if (!snapshot || snapshot->exposureWarning.isEmpty() || g_warned.exchange(true))
        return;
    qWarning().noquote() << snapshot->exposureWarning;
}

} // namespace app
