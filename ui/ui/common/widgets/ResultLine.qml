import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// One "label: value" line whose value can be selected and copied. A long
// value (a path) wraps instead of being cut, so what shows is never a
// shortened path that looks like a real one.
RowLayout {
    property string label
    property string value
    Layout.fillWidth: true
    Label { text: label; Layout.preferredWidth: 150; Layout.alignment: Qt.AlignTop; topPadding: 6; color: "#607d8b" }
    TextArea {
        Layout.fillWidth: true
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.WrapAnywhere
        text: value
        background: null
    }
}
