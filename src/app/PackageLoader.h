#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace app {

// Finds and registers the UI resource packages ("font.rcc", "music.rcc",
// "ui.rcc") and swaps "ui.rcc" for a reload. Packages are looked for in the
// data folder first (where downloaded updates go), then beside the
// executable, then in a UI developer's checkout under the home folder.
//
// Every start-up registration is described in one line naming each location
// tried and what was found there, so a missing, corrupt or wrongly packed
// package is visible instead of silently replaced by the next one.
class PackageLoader final
{
public:
    // What one location gave.
    enum class Outcome {
        Used,
        Missing,
        Unreadable,
        NotAPackage,     // Qt refused to register the file
        LacksEntryPoint, // "ui.rcc" registered, but no common/Main.qml in it
        Refused,         // not signed as the content policy requires
    };

    struct Attempt
    {
        QString path;
        Outcome outcome = Outcome::Missing;
        QString detail; // LacksEntryPoint: the package's top level; Refused: why
        qint64 version = -1; // Used: the signed version, -1 when unchecked
    };

    struct Result
    {
        QString name;
        QString usedPath; // empty when no location worked
        QList<Attempt> attempts;
        QString line; // the start-up report line, when the host made one
    };

    static const QStringList &packageNames();

    // The entry point as a resource path: ":/common/Main.qml".
    static QString entryResourcePath();

    // Registers name from the first start-up location that works. For
    // "ui.rcc" a package without the entry point is unregistered again and
    // the next location is tried.
    static Result registerAtStartup(const QString &name, const QString &dataFolder);

    // The report line of one registration, e.g.
    // "package ui.rcc: used fallback /opt/k/ui.rcc; tried /d/ui.rcc (not a resource package), /opt/k/ui.rcc (used)".
    static QString describe(const Result &result, const QString &dataFolder);
    static QString outcomeText(Outcome outcome);

    // An unpacked UI folder that replaces "ui.rcc" (empty: packages as usual).
    // While it is set, reloads leave "ui.rcc" alone.
    static void setUiFolder(const QString &folder);
    static QString uiFolder();

    // The package part of a reload: re-reads the flags file beside the data
    // folder, sets the application name it selects, unregisters "ui.rcc" from
    // the new name's folders and registers the first one found again. When
    // that one lies elsewhere than the registration in force, the latter is
    // unregistered too, since Qt would keep resolving the entry point to it.
    // Returns the application name now in force.
    // With content keys configured, a package that fails the content policy
    // is not swapped in: the registration in force stays, *refusal says why.
    static QString swapUiPackage(QString *refusal = nullptr);

    // A script's own registration: with content keys configured the package
    // must pass the content policy, and its verified copy is registered.
    static bool registerChecked(const QString &path);
    static bool unregisterChecked(const QString &path);

    // Registers the package file at path; false, without trying, when it is
    // not a regular file (a FIFO or device would block or never end).
    static bool registerPackage(const QString &path);

    // Reads "isDebug" out of the flags file text; false unless it is the JSON
    // boolean true.
    static bool readFlag(const QString &flagsText, const QString &key);

    static QString applicationName(bool isDebug);
};

} // namespace app
