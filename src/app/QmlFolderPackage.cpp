/*
 * Packs an unpacked UI folder into a binary Qt resource file and swaps it in for the one
 * registered before. registerFolder() finds rcc, lists the folder in a temporary .qrc, runs rcc on
 * that list as a child process and registers the result. A step that fails sets *error and returns
 * ahead of the swap, so the earlier registration stays in force. The path behind registration() is
 * the state kept between calls; the temporary folder goes when registerFolder() returns.
 */
#include "app/QmlFolderPackage.h"

#include "base/DeploymentSettings.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QProcess>
#include <QResource>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QXmlStreamWriter>

namespace app {

namespace {

constexpr int kDefaultPackTimeoutSeconds = 60;

// Built on first use, so it is ready even for a caller that runs during static initialization.
// registerFolder() writes through the reference.
QString &registration()
{
    static QString path;
    return path;
}

// An unset, non-numeric, zero or negative setting falls back to 60 seconds, giving 60000 ms; a
// setting of 90 gives 90000.
int packTimeoutMs()
{
    bool ok = false;
    const int seconds = base::DeploymentSettings::value(QStringLiteral("ui/folderPackTimeoutSeconds")).toInt(&ok);
    return (ok && seconds > 0 ? seconds : kDefaultPackTimeoutSeconds) * 1000;
}

// The .qrc that lists every file of the folder under its relative path.
bool writeCollection(const QString &folder, const QString &qrcPath, QString *error)
{
    QStringList files;
    // Without QDir::Hidden the iterator neither returns hidden files nor enters hidden folders.
    QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    const QDir root(folder);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String(".qrc")))
            continue;
        files << root.relativeFilePath(path);
    }
    // The iterator's order is up to the file system; sorting gives the same list for the same
    // files.
    files.sort();
    QSaveFile out(qrcPath);
    if (!out.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(qrcPath, out.errorString());
        return false;
    }
    QXmlStreamWriter xml(&out);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeDTD(QStringLiteral("<!DOCTYPE RCC>"));
    xml.writeStartElement(QStringLiteral("RCC"));
    xml.writeAttribute(QStringLiteral("version"), QStringLiteral("1.0"));
    xml.writeStartElement(QStringLiteral("qresource"));
    xml.writeAttribute(QStringLiteral("prefix"), QStringLiteral("/"));
    for (const QString &file : qAsConst(files)) {
        xml.writeStartElement(QStringLiteral("file"));
        // The alias becomes the path under qrc:/, so "common/Main.qml" is found as
        // qrc:/common/Main.qml. The element's text is absolute because rcc resolves relative names
        // against the folder of the .qrc, here the temporary one.
        xml.writeAttribute(QStringLiteral("alias"), file);
        xml.writeCharacters(root.absoluteFilePath(file));
        xml.writeEndElement();
    }
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    // QSaveFile puts the file in place on commit(), so an XML error caught first leaves no partial
    // .qrc behind.
    if (xml.hasError() || !out.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(qrcPath, out.errorString());
        return false;
    }
    return true;
}

} // namespace

QString QmlFolderPackage::rccProgram()
{
    const QString beside = QLibraryInfo::location(QLibraryInfo::BinariesPath) + QStringLiteral("/rcc");
    if (QFileInfo(beside).isExecutable())
        return beside;
    return QStandardPaths::findExecutable(QStringLiteral("rcc"));
}

QString QmlFolderPackage::currentRegistration()
{
    return registration();
}

bool QmlFolderPackage::registerFolder(const QString &folder, QString *error)
{
    const QString rcc = rccProgram();
    if (rcc.isEmpty()) {
        *error = QStringLiteral("Qt's rcc is missing (Debian package qtbase5-dev-tools)");
        return false;
    }
    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/kestrin-ui-XXXXXX"));
    if (!work.isValid()) {
        *error = QStringLiteral("cannot make a temporary folder: ") + work.errorString();
        return false;
    }
    const QString qrcPath = work.filePath(QStringLiteral("ui.qrc"));
    // The package file outlives the folder: Qt maps it, and the name is the
    // key its registration is later taken off by.
    const QString rccPath = work.filePath(QStringLiteral("ui.rcc"));
    if (!writeCollection(folder, qrcPath, error))
        return false;

    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(rcc, {QStringLiteral("-binary"), qrcPath, QStringLiteral("-o"), rccPath});
    if (!process.waitForStarted(packTimeoutMs())) {
        *error = QStringLiteral("cannot run %1: %2").arg(rcc, process.errorString());
        return false;
    }
    if (!process.waitForFinished(packTimeoutMs())) {
        process.kill();
        process.waitForFinished(1000);
        *error = QStringLiteral("%1 did not finish within ui/folderPackTimeoutSeconds").arg(rcc);
        return false;
    }
    // The exit code means nothing after a crash, so the exit status is tested first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("%1 failed: %2")
                     .arg(rcc, QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
        return false;
    }
    if (!QResource::registerResource(rccPath)) {
        *error = QStringLiteral("Qt did not register the packed folder");
        return false;
    }
    // Registered (Qt has mapped it): the file itself can go with the folder.
    QString &current = registration();
    // Taken off after the new one is registered, so the resources are never without a UI in
    // between. Each temporary folder has its own name, so the old path cannot match the new
    // package.
    if (!current.isEmpty())
        QResource::unregisterResource(current);
    current = rccPath;
    return true;
}

} // namespace app
