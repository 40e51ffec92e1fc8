import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// Title block at the top of every console page.
ColumnLayout {
    property string title
    property string subtitle
    property string description
    Layout.fillWidth: true
    spacing: 2
    Label { text: title; font.pixelSize: 24; font.bold: true; color: "#263238" }
    Label { text: subtitle; font.pixelSize: 12; color: "#78909c" }
    Label {
        visible: description.length > 0
        Layout.fillWidth: true
        Layout.topMargin: 6
        text: description
        wrapMode: Text.Wrap
        color: "#455a64"
    }
}
