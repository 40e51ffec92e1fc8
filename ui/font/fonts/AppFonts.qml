import QtQuick 2.15

// The two fonts the host carries in its own resources. Instantiate once near
// the root; use .round for body text and .bold for headings.
QtObject {
    readonly property FontLoader roundLoader: FontLoader { source: "qrc:/font/fzzy.ttf" }
    readonly property FontLoader boldLoader: FontLoader { source: "qrc:/font/fzcyjt.ttf" }
    readonly property string round: roundLoader.status === FontLoader.Ready ? roundLoader.name : ""
    readonly property string bold: boldLoader.status === FontLoader.Ready ? boldLoader.name : ""
}
