#pragma once

#include <QString>

namespace app {

// Runs an unpacked UI folder exactly as its packed "ui.rcc" would run: the
// folder is packed with Qt's own rcc (every file under it by its relative
// path, hidden files and .qrc files left out, as scripts/pack-ui.sh does) and
// the result is registered at the resource root. QML then sees a real
// resource tree, so implicit sibling types ("MyButton {}" beside
// MyButton.qml), relative folder imports and Qt.resolvedUrl behave as in the
// package. Each call packs again, replacing the previous registration only
// when the new one is in place.
class QmlFolderPackage final
{
public:
    // Packs and registers folder; on failure the registration in force stays
    // and *error says why. Blocks for at most ui/folderPackTimeoutSeconds.
    static bool registerFolder(const QString &folder, QString *error);

    // Qt's rcc: the one beside Qt's own tools, else the first on PATH; empty
    // when there is none.
    static QString rccProgram();

    // The resource file registered now (empty before the first success).
    static QString currentRegistration();
};

} // namespace app
