import QtQuick 2.15

// The two course fonts the host carries in its own resources. Instantiate
// once near the root; use .round for body text and .bold for headings.
// Where the system has the very same font installed (the build names the
// families in InstalledFonts.qml), the installed one is used: a font loaded
// from resources is held in memory twice (Qt keeps its bytes, and its font
// engine reads the resource again) and parsed again at every start, which
// costs a 5 MB CJK font about 10 MB and several milliseconds.
QtObject {
    readonly property InstalledFonts installedFonts: InstalledFonts {}
    readonly property var systemFamilies: Qt.fontFamilies()
    readonly property bool roundInstalled: installedFonts.round !== "" && systemFamilies.indexOf(installedFonts.round) >= 0
    readonly property bool boldInstalled: installedFonts.bold !== "" && systemFamilies.indexOf(installedFonts.bold) >= 0

    readonly property FontLoader roundLoader: FontLoader { source: roundInstalled ? "" : "qrc:/font/fzzy.ttf" }
    readonly property FontLoader boldLoader: FontLoader { source: boldInstalled ? "" : "qrc:/font/fzcyjt.ttf" }
    readonly property string round: roundInstalled ? installedFonts.round
                                                   : (roundLoader.status === FontLoader.Ready ? roundLoader.name : "")
    readonly property string bold: boldInstalled ? installedFonts.bold
                                                 : (boldLoader.status === FontLoader.Ready ? boldLoader.name : "")
}
