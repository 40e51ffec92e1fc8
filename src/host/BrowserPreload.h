#pragma once

#include "platform/Result.h"

#include <QString>
#include <QStringList>

namespace host {

// Whether the embedded browser is started with the host, decided before the
// application object is created: the browser's libraries are large, and a
// UI without a web view should not pay for mapping them.
//
// With the setting browser/preload "auto" (the default) the host looks into
// the UI packages it may load (and the --qml-dir folder) for a QML file that
// imports QtWebEngine; "true" and "false" decide without looking. A UI that
// gets a web view later (a package swapped in by a restart, QML loaded at
// run time) still works: the browser's QML module loads its libraries then,
// with the shared OpenGL contexts the host always asks for.
class BrowserPreload final
{
public:
    enum class Mode { Auto, Always, Never };

    // The setting's text: "auto" or empty, a true or a false text. Unknown
    // text reads as "auto" with *known false.
    static Mode parseMode(const QString &text, bool *known = nullptr);

    // Whether a QML text imports the browser's module.
    static bool importsBrowser(const QByteArray &qml);

    // Whether any .qml file in a resource package file, or below a folder,
    // imports the browser's module.
    static bool packageUsesBrowser(const QString &rccPath);
    static bool folderUsesBrowser(const QString &folder);

    // Loads the browser's initialisation library from folder and runs it.
    static platform::Status initialise(const QString &folder);

    static QString libraryName();
};

} // namespace host
