#include "app/PackageLoader.h"

#include "base/ContentPolicy.h"
#include "base/Folders.h"
#include "app/QmlFolderPackage.h"
#include "services/files/FileServices.h"
#include "platform/files/RegularFile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QResource>
#include <QSet>

namespace app {

namespace {

const char kUiPackage[] = "ui.rcc";

// The "ui.rcc" file registered now (start-up or the last reload), so that a
// reload from another folder can take it off Qt's list.
QString &currentUiRegistration()
{
    static QString path;
    return path;
}

// Scripts' registrations that went through a verified copy: original path to
// the registration that Qt has.
QHash<QString, QString> &checkedRegistrations()
{
    static QHash<QString, QString> copies;
    return copies;
}

// Packages registered from the bytes that were verified, by the name that
// stands for their registration ("memory:<path>#<n>"). Qt reads them in
// place, so they live until they are unregistered; one that Qt still uses
// after that stays for the life of the process.
const QString kMemoryPrefix = QStringLiteral("memory:");

QHash<QString, QByteArray> &memoryPackages()
{
    static QHash<QString, QByteArray> packages;
    return packages;
}

QList<QByteArray> &retiredPackages()
{
    static QList<QByteArray> packages;
    return packages;
}

QString registerFromMemory(const QString &path, const QByteArray &bytes)
{
    static int serial = 0;
    const QString name = kMemoryPrefix + path + QLatin1Char('#') + QString::number(++serial);
    if (!QResource::registerResource(reinterpret_cast<const uchar *>(bytes.constData())))
        return QString();
    memoryPackages().insert(name, bytes);
    return name;
}

// Takes a registration off Qt's list, by path or by its memory name.
bool unregisterRegistration(const QString &registration)
{
    if (!registration.startsWith(kMemoryPrefix))
        return QResource::unregisterResource(registration);
    const QByteArray bytes = memoryPackages().take(registration);
    if (bytes.isEmpty())
        return false;
    const bool released = QResource::unregisterResource(reinterpret_cast<const uchar *>(bytes.constData()));
    if (!released)
        retiredPackages().append(bytes);
    return released;
}

// Registers what a content decision admitted: the verified bytes when there
// are some, the file otherwise. Returns the registration's name, empty when
// Qt refused it.
QString registerAdmitted(const base::ContentPolicy::Decision &decision)
{
    if (!decision.bytes.isEmpty())
        return registerFromMemory(decision.path, decision.bytes);
    return PackageLoader::registerPackage(decision.path) ? decision.path : QString();
}

base::ContentPolicy contentPolicy(const QString &dataFolder)
{
    return base::ContentPolicy(base::ContentPolicy::Settings::fromDeployment(), dataFolder);
}

QString &uiFolderOverride()
{
    static QString folder;
    return folder;
}

QStringList resourceTopLevel()
{
    return QDir(QStringLiteral(":/")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
}

// Tries one location; for "ui.rcc" the package must also bring the entry
// point, or it is taken off again.
PackageLoader::Attempt tryLocation(const QString &path, const QString &name, bool needsEntryPoint,
                                   const base::ContentPolicy &policy, QString *registeredPath)
{
    PackageLoader::Attempt attempt;
    attempt.path = path;
    const QFileInfo info(path);
    if (!info.exists()) {
        attempt.outcome = PackageLoader::Outcome::Missing;
        return attempt;
    }
    if (!info.isFile() || !info.isReadable()) {
        attempt.outcome = PackageLoader::Outcome::Unreadable;
        return attempt;
    }
    const base::ContentPolicy::Decision decision = policy.admit(path, name);
    if (!decision.accepted) {
        attempt.outcome = PackageLoader::Outcome::Refused;
        attempt.detail = decision.reason;
        return attempt;
    }
    if (!decision.reason.isEmpty())
        qWarning().noquote() << decision.reason;
    const QString entry = PackageLoader::entryResourcePath();
    // Another package already giving the entry point cannot be told apart
    // from this one, so the check only applies while there is none.
    const bool checkEntry = needsEntryPoint && !QFileInfo::exists(entry);
    const QStringList before = checkEntry ? resourceTopLevel() : QStringList();
    // Qt reads the package from the verified bytes when there are some.
    const QString source = registerAdmitted(decision);
    if (source.isEmpty()) {
        attempt.outcome = PackageLoader::Outcome::NotAPackage;
        return attempt;
    }
    *registeredPath = source;
    attempt.version = decision.version;
    if (checkEntry && !QFileInfo::exists(entry)) {
        QStringList added = resourceTopLevel();
        for (const QString &name : before)
            added.removeAll(name);
        attempt.outcome = PackageLoader::Outcome::LacksEntryPoint;
        attempt.detail = added.isEmpty() ? QStringLiteral("nothing new at its top level")
                                         : QStringLiteral("its top level holds ") + added.join(QStringLiteral(", "));
        unregisterRegistration(source);
        return attempt;
    }
    attempt.outcome = PackageLoader::Outcome::Used;
    return attempt;
}

} // namespace

const QStringList &PackageLoader::packageNames()
{
    static const QStringList names{QStringLiteral("font.rcc"), QStringLiteral("music.rcc"),
                                   QString::fromLatin1(kUiPackage)};
    return names;
}

QString PackageLoader::entryResourcePath()
{
    return QStringLiteral(":/common/Main.qml");
}

QString PackageLoader::applicationName(bool isDebug)
{
    return isDebug ? QStringLiteral("VuviZiri") : QStringLiteral("Rero");
}

bool PackageLoader::readFlag(const QString &flagsText, const QString &key)
{
    const QJsonObject flags = QJsonDocument::fromJson(flagsText.toUtf8()).object();
    return flags.value(key).toBool(false);
}

void PackageLoader::setUiFolder(const QString &folder)
{
    uiFolderOverride() = folder;
}

QString PackageLoader::uiFolder()
{
    return uiFolderOverride();
}

QString PackageLoader::outcomeText(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Used:
        return QStringLiteral("used");
    case Outcome::Missing:
        return QStringLiteral("missing");
    case Outcome::Unreadable:
        return QStringLiteral("cannot be read");
    case Outcome::NotAPackage:
        return QStringLiteral("not a resource package");
    case Outcome::LacksEntryPoint:
        return QStringLiteral("registered but lacks common/Main.qml");
    case Outcome::Refused:
        return QStringLiteral("refused");
    }
    return QString();
}

bool PackageLoader::registerPackage(const QString &path)
{
    // The resource system opens the file by name and reads it whole: a FIFO
    // would block the GUI thread and a device never end.
    if (!platform::RegularFile::isRegular(path))
        return false;
    return QResource::registerResource(path);
}

PackageLoader::Result PackageLoader::registerAtStartup(const QString &name, const QString &dataFolder)
{
    Result result;
    result.name = name;
    const bool isUi = name == QLatin1String(kUiPackage);
    const QStringList folders{dataFolder, base::Folders::applicationFolder(), base::Folders::distFolder(),
                              base::Folders::distCocosFolder()};
    const base::ContentPolicy policy = contentPolicy(dataFolder);
    QString registered;
    for (int i = 0; i < folders.size(); ++i) {
        const Attempt attempt = tryLocation(folders.at(i) + QLatin1Char('/') + name, name, isUi, policy, &registered);
        result.attempts.append(attempt);
        if (attempt.outcome != Outcome::Used)
            continue;
        // Only the data and application folders announce their package.
        if (i < 2)
            qDebug().noquote() << (QStringLiteral("registerResource:") + attempt.path + QStringLiteral(" success!"));
        result.usedPath = attempt.path;
        break;
    }
    if (isUi)
        currentUiRegistration() = result.usedPath.isEmpty() ? QString() : registered;
    return result;
}

QString PackageLoader::describe(const Result &result, const QString &dataFolder)
{
    QStringList tried;
    for (const Attempt &attempt : result.attempts) {
        QString text = attempt.path + QStringLiteral(" (") + outcomeText(attempt.outcome);
        if (!attempt.detail.isEmpty())
            text += QStringLiteral(": ") + attempt.detail;
        tried << text + QLatin1Char(')');
    }
    QString summary;
    const Attempt *first = result.attempts.isEmpty() ? nullptr : &result.attempts.constFirst();
    const bool dataCopyRejected = first && QFileInfo(first->path).absolutePath() == QDir(dataFolder).absolutePath()
                                  && first->outcome != Outcome::Missing && first->outcome != Outcome::Used;
    if (result.usedPath.isEmpty()) {
        summary = QStringLiteral("no usable package");
    } else if (first && first->path == result.usedPath) {
        summary = QStringLiteral("used ") + result.usedPath;
    } else {
        summary = QStringLiteral("used fallback ") + result.usedPath;
    }
    if (dataCopyRejected)
        summary += QStringLiteral("; the data folder's copy was rejected: ") + outcomeText(first->outcome);
    return QStringLiteral("package %1: %2; tried %3").arg(result.name, summary, tried.join(QStringLiteral(", ")));
}

namespace {

// The older registration (another application name's data folder, or a
// fallback folder) would still answer for the entry point: it goes once the
// new one is in.
void replaceRegistration(QString &current, const QString &registered)
{
    if (!current.isEmpty() && current != registered) {
        if (unregisterRegistration(current))
            qDebug().noquote() << (QStringLiteral("unload:") + current);
        qDebug().noquote() << (QStringLiteral("replaced package:") + current);
    }
    current = registered;
}

} // namespace

QString PackageLoader::swapUiPackage(QString *refusal)
{
    const QString kestrinRoot =
        QDir::cleanPath(base::Folders::writableDataFolder() + QStringLiteral("/.."));
    const QString flagsPath = kestrinRoot + QStringLiteral("/urls.txt");
    const QString flagsText = files::FileServices::readString(flagsPath);
    bool isDebug = false;
    if (!flagsText.isEmpty())
        isDebug = readFlag(flagsText, QStringLiteral("isDebug"));
    else
        files::FileServices::writeString(QStringLiteral("{\"isDebug\":false}"), flagsPath);
    // As at start-up: while signatures are required the flags file does not
    // choose the application name.
    const base::ContentPolicy::Settings trust = base::ContentPolicy::Settings::fromDeployment();
    if (isDebug && trust.configured && trust.requireSignatures) {
        isDebug = false;
        qWarning().noquote() << QStringLiteral("flags file: \"isDebug\" is ignored while signatures are required");
    }

    const QString appName = applicationName(isDebug);
    QCoreApplication::setApplicationName(appName);
    QGuiApplication::setApplicationDisplayName(appName);

    if (!uiFolder().isEmpty()) {
        qDebug().noquote() << (QStringLiteral("reload:") + uiFolder() + QStringLiteral(" (unpacked folder)"));
        // Packed again so that the reload sees the folder as it is now; when
        // packing was never possible the folder is served file by file.
        QString error;
        if (!QmlFolderPackage::currentRegistration().isEmpty() && !QmlFolderPackage::registerFolder(uiFolder(), &error)) {
            const QString text = QStringLiteral("reload refused: cannot pack %1: %2").arg(uiFolder(), error);
            qWarning().noquote() << text;
            if (refusal)
                *refusal = text;
        }
        return appName;
    }

    const QString name = QString::fromLatin1(kUiPackage);
    QString &current = currentUiRegistration();
    const QString dataFolder = base::Folders::writableDataFolder();
    const QStringList folders{dataFolder, base::Folders::applicationFolder(), base::Folders::distFolder()};

    const base::ContentPolicy policy = contentPolicy(dataFolder);
    if (policy.checksSignatures()) {
        // The package that would be swapped in is checked before anything is
        // taken off Qt's list, so a refused one leaves the running UI whole.
        for (const QString &folder : folders) {
            const QString path = folder + QLatin1Char('/') + name;
            if (!QFileInfo(path).isFile())
                continue;
            const base::ContentPolicy::Decision decision = policy.admit(path, name);
            if (!decision.accepted) {
                const QString text = QStringLiteral("reload refused: ") + decision.reason;
                qWarning().noquote() << text;
                if (refusal)
                    *refusal = text;
                return appName;
            }
            if (!decision.reason.isEmpty())
                qWarning().noquote() << decision.reason;
            const QString registered = registerAdmitted(decision);
            if (registered.isEmpty())
                continue;
            qDebug().noquote() << (QStringLiteral("reload:") + path + QStringLiteral(" success!"));
            replaceRegistration(current, registered);
            return appName;
        }
        return appName;
    }

    for (const QString &folder : folders) {
        const QString path = folder + QLatin1Char('/') + name;
        // Qt takes a registered file off its list even when it reports false
        // (its data is still in use), so this registration is gone either way.
        if (QResource::unregisterResource(path))
            qDebug().noquote() << (QStringLiteral("unload:") + path);
        if (path == current)
            current.clear();
    }
    for (const QString &folder : folders) {
        const QString path = folder + QLatin1Char('/') + name;
        if (registerPackage(path)) {
            qDebug().noquote() << (QStringLiteral("reload:") + path + QStringLiteral(" success!"));
            replaceRegistration(current, path);
            break;
        }
    }
    return appName;
}

bool PackageLoader::registerChecked(const QString &path)
{
    const base::ContentPolicy policy = contentPolicy(base::Folders::writableDataFolder());
    if (!policy.checksSignatures())
        return registerPackage(path);
    const base::ContentPolicy::Decision decision = policy.admit(path, QFileInfo(path).fileName());
    if (!decision.accepted) {
        qWarning().noquote() << QStringLiteral("registerRcc refused: ") + decision.reason;
        return false;
    }
    if (!decision.reason.isEmpty())
        qWarning().noquote() << decision.reason;
    const QString registered = registerAdmitted(decision);
    if (registered.isEmpty())
        return false;
    if (registered != path)
        checkedRegistrations().insert(path, registered);
    return true;
}

bool PackageLoader::unregisterChecked(const QString &path)
{
    const QString registered = checkedRegistrations().take(path);
    return unregisterRegistration(registered.isEmpty() ? path : registered);
}

} // namespace app
