import QtQuick 2.15
import QtQuick.Controls 2.15

// A part of the sample UI in a file of its own: Main.qml beside it uses it
// as StatusLine {} without an import, packed or with --qml-dir.
Label {
    color: "dimgray"
}
