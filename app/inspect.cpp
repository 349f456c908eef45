/*
 * Turns a JavaScriptCore value into readable text for a report. A top-level string is returned as
 * it is; anything else goes to an Inspector, whose value() picks a form by type and whose object()
 * calls back into value() for nested properties, one level deeper each time. The objects open on
 * the way down are kept in a path shared by these calls, so the walk ends at a cycle, and limits
 * on depth and item count bound the output. What script code throws while it is being read becomes
 * text or a fallback.
 */
#include "inspect.hpp"

#include <jsc/jsc_types.hpp>

#include <cctype>
#include <cstdio>
#include <vector>

namespace tessel::app {

namespace {

// Deeper than this an object or array shows only its kind: a report wants
// the shape of a value, not a dump of a whole graph.
constexpr int max_depth = 3;
// Elements and properties shown of one array or object.
constexpr std::size_t max_items = 100;

std::string quote(const std::string& text)
{
    std::string out = "\"";
    // Read as unsigned: bytes from 0x80 up, as in UTF-8 text, would be negative in a signed char
    // and fall under the 0x20 test below.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                }
                else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

// Decides whether a key can be shown bare. "user_id" can; an empty key, "2nd" and "my-key" cannot,
// and the caller quotes them.
bool is_identifier(const std::string& name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (unsigned char c : name) {
        if (!(std::isalnum(c) || c == '_' || c == '$'))
            return false;
    }
    return true;
}

class Inspector {
public:
    explicit Inspector(JSContextRef ctx)
        : m_ctx(ctx)
    {
    }

    // The depth is 0 for the value given to inspect() and grows by one with each property entered.
    std::string value(JSValueRef value, int depth)
    {
        switch (JSValueGetType(m_ctx, value)) {
            case kJSTypeUndefined:
                return "undefined";
            case kJSTypeNull:
                return "null";
            case kJSTypeString:
                return quote(to_text(m_ctx, value));
            case kJSTypeSymbol:
                return symbol(value);
            case kJSTypeObject:
                return object(JSValueToObject(m_ctx, value, nullptr), depth);
            default:
                return to_text(m_ctx, value);
        }
    }

private:
    JSContextRef m_ctx;
    // The objects being shown, outermost first: one met again is a cycle.
    std::vector<JSObjectRef> m_path;

    // A property's value; what its getter threw, shown, when it throws.
    std::string property(JSObjectRef object, JSStringRef name, int depth)
    {
        JSValueRef exception = nullptr;
        JSValueRef value = JSObjectGetProperty(m_ctx, object, name, &exception);
        // The thrown value is shown by its string conversion and is not walked in turn.
        if (exception)
            return "[Thrown: " + to_text(m_ctx, exception) + "]";
        return this->value(value, depth);
    }

    // Null when the read throws, so callers test the pointer before they use the value.
    JSValueRef get(JSObjectRef object, const char* name)
    {
        JSValueRef exception = nullptr;
        JSValueRef value = JSObjectGetProperty(m_ctx, object, jsc::String(name), &exception);
        return exception ? nullptr : value;
    }

    // A missing property, one that throws and one that is not a string all give an empty string.
    std::string string_property(JSObjectRef object, const char* name)
    {
        JSValueRef value = get(object, name);
        return value && JSValueIsString(m_ctx, value) ? to_text(m_ctx, value) : std::string();
    }

    std::string symbol(JSValueRef value)
    {
        // Boxed into an object so that its description can be read as a property.
        JSObjectRef boxed = JSValueToObject(m_ctx, value, nullptr);
        std::string description = boxed ? string_property(boxed, "description") : std::string();
        return "Symbol(" + description + ")";
    }

    std::string object(JSObjectRef object, int depth)
    {
        if (!object)
            return "(unprintable value)";
        if (JSObjectIsFunction(m_ctx, object)) {
            std::string name = string_property(object, "name");
            return name.empty() ? "[Function (anonymous)]" : "[Function: " + name + "]";
        }
        // The path holds ancestors only, since each object is popped when done: one reached
        // through two sibling properties is printed twice, not marked as circular.
        for (JSObjectRef seen : m_path) {
            if (JSValueIsStrictEqual(m_ctx, seen, object))
                return "[Circular]";
        }
        if (JSValueIsDate(m_ctx, object)) {
            // toISOString throws for an invalid date; the plain string conversion is then used.
            JSValueRef iso = get(object, "toISOString");
            JSValueRef exception = nullptr;
            JSValueRef text = iso && JSValueIsObject(m_ctx, iso)
                                  ? JSObjectCallAsFunction(m_ctx, JSValueToObject(m_ctx, iso, nullptr), object, 0,
                                                           nullptr, &exception)
                                  : nullptr;
            return text && !exception ? to_text(m_ctx, text) : to_text(m_ctx, object);
        }
        if (is_instance_of(m_ctx, object, "RegExp"))
            return to_text(m_ctx, object);
        // An error reads as its name and message; what an app added to it
        // (a code, say) follows as an object's properties do.
        std::string prefix;
        bool error = is_instance_of(m_ctx, object, "Error");
        if (error) {
            prefix = "[" + to_text(m_ctx, object) + "]";
        }
        else {
            // The constructor's name goes in front, as in "Point { x: 1 }", except for plain
            // objects.
            JSValueRef constructor = get(object, "constructor");
            if (constructor && JSValueIsObject(m_ctx, constructor)) {
                std::string name = string_property(JSValueToObject(m_ctx, constructor, nullptr), "name");
                if (name != "Object")
                    prefix = name;
            }
        }
        bool array = JSValueIsArray(m_ctx, object);
        // Depths 0 to 3 are opened: in { a: { b: { c: { d: {} } } } } the value of d is at depth 4
        // and shows as [Object]. Returning before the push below keeps the path balanced.
        if (depth > max_depth)
            return error ? prefix : array ? "[Array]" : "[" + (prefix.empty() ? std::string("Object") : prefix) + "]";

        std::vector<std::string> items;
        std::size_t more = 0;
        m_path.push_back(object);
        JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(m_ctx, object);
        std::size_t count = JSPropertyNameArrayGetCount(names);
        for (std::size_t i = 0; i < count; ++i) {
            // With 150 elements the loop stops at i = 100, so more is 50.
            if (items.size() == max_items) {
                more = count - i;
                break;
            }
            JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i);
            std::string key = jsc::String(name).str();
            // An array's elements are listed by value alone.
            bool element = array && !key.empty() && key.find_first_not_of("0123456789") == std::string::npos;
            std::string shown = property(object, name, depth + 1);
            items.push_back(element ? shown : (is_identifier(key) ? key : quote(key)) + ": " + shown);
        }
        JSPropertyNameArrayRelease(names);
        m_path.pop_back();
        if (more)
            items.push_back("... " + std::to_string(more) + " more items");

        std::string body;
        // The first item brings a leading space and the later ones a comma: 1 and 2 give " 1, 2",
        // then "[ 1, 2 ]" with the brackets.
        for (const std::string& item : items)
            body += (body.empty() ? " " : ", ") + item;
        // The brackets already tell an array; a subclass keeps its name in front.
        if (array && prefix == "Array")
            prefix.clear();
        const char* open = array ? "[" : "{";
        const char* close = array ? "]" : "}";
        std::string shown = body.empty() ? std::string(open) + close : open + body + " " + close;
        if (error)
            return body.empty() ? prefix : prefix + " " + shown;
        return prefix.empty() ? shown : prefix + " " + shown;
    }
};

} // namespace

bool is_instance_of(JSContextRef ctx, JSValueRef value, const char* constructor_name)
{
    JSValueRef exception = nullptr;
    JSValueRef constructor =
        JSObjectGetProperty(ctx, JSContextGetGlobalObject(ctx), jsc::String(constructor_name), &exception);
    // The name is looked up in the global object at each call, so script may have removed or
    // replaced it.
    if (exception || !constructor || !JSValueIsObject(ctx, constructor))
        return false;
    JSObjectRef c = JSValueToObject(ctx, constructor, nullptr);
    return JSObjectIsConstructor(ctx, c) && JSValueIsInstanceOfConstructor(ctx, value, c, nullptr);
}

std::string to_text(JSContextRef ctx, JSValueRef value)
{
    // Null when the conversion throws, as with an object whose toString throws.
    JSStringRef str = JSValueToStringCopy(ctx, value, nullptr);
    return str ? jsc::String::adopt(str).str() : "(unprintable value)";
}

std::string inspect(JSContextRef ctx, JSValueRef value)
{
    // Strings inside objects reach Inspector::value() instead, which quotes them.
    if (JSValueIsString(ctx, value))
        return to_text(ctx, value);
    return Inspector(ctx).value(value, 0);
}

} // namespace tessel::app
