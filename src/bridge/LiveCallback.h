#pragma once

#include <QJSValue>

namespace bridge {

// A script function the UI may keep on the bridge as its handler for live
// endpoint requests. Registered with the meta-type system under the name
// "LiveCallback" so that the scripts can read and write it as a property.
using LiveCallback = QJSValue;

} // namespace bridge
