#ifndef TESSEL_APP_INSPECT_HPP
#define TESSEL_APP_INSPECT_HPP

#include <JavaScriptCore/JavaScript.h>

#include <string>

namespace tessel::app {

// A script value as a developer reads it in a report, not as its string
// conversion: `{ message: "x", code: 3 }` where the conversion gives
// "[object Object]". Objects and arrays show their enumerable properties
// and elements, nested to a few levels; strings inside them are quoted;
// functions, errors, dates, symbols and cycles have a short form of their
// own. A top-level string is shown as it is. Reading a property that throws
// shows that instead of failing; the value is never changed.
std::string inspect(JSContextRef ctx, JSValueRef value);

// Whether the value is an instance of the global constructor of that name
// (false when there is none).
bool is_instance_of(JSContextRef ctx, JSValueRef value, const char* constructor_name);

// The engine's string conversion of a value, or a stand-in when the
// conversion throws.
std::string to_text(JSContextRef ctx, JSValueRef value);

} // namespace tessel::app

#endif // TESSEL_APP_INSPECT_HPP
