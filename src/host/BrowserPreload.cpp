#include "host/BrowserPreload.h"

#include "base/DeploymentSettings.h"

#include <QDirIterator>
#include <QFile>
#include <QLibrary>
#include <QRegularExpression>
#include <QResource>
#include <QUuid>

namespace host {

namespace {

// A .qml file larger than this is not looked into (no UI source is).
constexpr qint64 kMaxQmlBytes = 4 << 20;

bool anyFileImportsBrowser(const QString &root)
{
    QDirIterator files(root, {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.size() > kMaxQmlBytes || !file.open(QIODevice::ReadOnly))
            continue;
        if (BrowserPreload::importsBrowser(file.readAll()))
            return true;
    }
    return false;
}

} // namespace

BrowserPreload::Mode BrowserPreload::parseMode(const QString &text, bool *known)
{
    const QString trimmed = text.trimmed();
    if (known)
        *known = true;
    if (trimmed.isEmpty() || trimmed.compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0)
        return Mode::Auto;
    bool on = false;
    if (base::DeploymentSettings::parseBoolean(trimmed, &on))
        return on ? Mode::Always : Mode::Never;
    if (known)
        *known = false;
    return Mode::Auto;
}

bool BrowserPreload::importsBrowser(const QByteArray &qml)
{
    // "import QtWebEngine 1.10" (or any of its submodules) at a line's start.
    static const QRegularExpression importLine(QStringLiteral("(^|[\\n;])\\s*import\\s+QtWebEngine\\b"));
    return qml.contains("QtWebEngine") && importLine.match(QString::fromUtf8(qml)).hasMatch();
}

bool BrowserPreload::packageUsesBrowser(const QString &rccPath)
{
    // Mapped under a root of its own for the look and unmapped at once: no
    // QML runs from it, and the package is registered later as usual.
    const QString root = QStringLiteral("/kestrin-browser-look-") + QUuid::createUuid().toString(QUuid::Id128);
    if (!QResource::registerResource(rccPath, root))
        return false;
    const bool uses = anyFileImportsBrowser(QLatin1Char(':') + root);
    QResource::unregisterResource(rccPath, root);
    return uses;
}

bool BrowserPreload::folderUsesBrowser(const QString &folder)
{
    return !folder.isEmpty() && anyFileImportsBrowser(folder);
}

QString BrowserPreload::libraryName()
{
    return QStringLiteral("kestrin_browser");
}

platform::Status BrowserPreload::initialise(const QString &folder)
{
    QLibrary library(folder + QLatin1Char('/') + libraryName());
    using Initialise = void (*)();
    const auto initialiseBrowser = reinterpret_cast<Initialise>(library.resolve("kestrinInitialiseBrowser"));
    if (!initialiseBrowser)
        return platform::failure(library.errorString());
    // The library stays loaded for the process's life: the browser's
    // libraries it brought in are used from then on.
    initialiseBrowser();
    return {};
}

} // namespace host
