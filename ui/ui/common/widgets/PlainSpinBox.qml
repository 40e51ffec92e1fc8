import QtQuick 2.15
import QtQuick.Controls 2.15

// A spin box that shows its number as digits only: the locale's grouping
// would show a port as "18,080".
SpinBox {
    editable: true
    textFromValue: function(value) { return String(value) }
    valueFromText: function(text) { return parseInt(text, 10) }
    validator: IntValidator { bottom: Math.min(from, to); top: Math.max(from, to) }
}
