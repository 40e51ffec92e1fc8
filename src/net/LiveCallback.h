#pragma once

#include <QJSValue>

namespace net {

// A script function the UI may keep on the bridge as its handler for live
// endpoint requests. Registered with the meta-type system under the name
// "LiveCallback" so that the scripts can read and write it as a property.
using LiveCallback = QJSValue;

} // namespace net
