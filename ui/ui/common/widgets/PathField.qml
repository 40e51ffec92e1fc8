import QtQuick 2.15
import QtQuick.Controls 2.15

// A text field for a path. While it is not being edited, a path too long for
// the field is shown shortened in the middle with "…", so a clipped path is
// never mistaken for a real, shorter one; editing shows it whole.
TextField {
    id: field
    selectByMouse: true
    readonly property bool shortened: !activeFocus && shortLabel.truncated
    color: shortened ? "transparent" : palette.text

    Label {
        id: shortLabel
        anchors.fill: parent
        leftPadding: field.leftPadding
        rightPadding: field.rightPadding
        topPadding: field.topPadding
        bottomPadding: field.bottomPadding
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: field.font.pixelSize
        // The course font has no "…" glyph, and Qt then elides without one.
        font.family: root.elideFont
        text: field.text
        elide: Text.ElideMiddle
        visible: field.shortened
    }
}
