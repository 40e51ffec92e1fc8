import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// One "label: value" line whose value can be selected and copied.
RowLayout {
    property string label
    property string value
    Layout.fillWidth: true
    Label { text: label; Layout.preferredWidth: 150; color: "#607d8b" }
    TextField {
        Layout.fillWidth: true
        readOnly: true
        selectByMouse: true
        text: value
        background: null
    }
}
