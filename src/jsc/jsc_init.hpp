#ifndef TESSEL_JSC_INIT_HPP
#define TESSEL_JSC_INIT_HPP

#include <JavaScriptCore/JavaScript.h>

namespace tessel::js {

// Installs the global "Tessel" in a new script context, on the thread that
// will run its scripts (which becomes the script thread). Throws the engine
// adapter's Exception when the engine refuses a property.
void initialize_in_context(JSContextRef ctx);

} // namespace tessel::js

#endif // TESSEL_JSC_INIT_HPP
