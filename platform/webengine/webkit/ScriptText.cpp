/*
 * Builds the script source that the engine runs in a page, and turns typed text from a page back
 * into JSValue. StringLiteral and ScriptLiteral make operands, and the small helpers join them
 * into calls, assignments and callback bindings. ChannelScript installs __kx_call, which the
 * bindings call at run time to post their arguments to the program. DocumentStartScript sets up
 * channel and objects together, while CatchUpScript adds just what a page lacks. Parameters named
 * literal or literals are pasted in as they are, so they must already be valid script expressions.
 */
#include "platform/webengine/webkit/ScriptText.h"

#include "platform/webengine/Utf8Text.h"

#include <cstdio>
#include <cstdlib>

namespace WebKitEngine
{

using WebEngineImpl::ValidUtf8;

namespace
{

// Tests ASCII characters only. A name with other letters is refused and takes the quoted bracket
// form, which works for any property name.
bool IsIdentifier(const std::string& name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
    {
        return false;
    }
    for (char c : name)
    {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$'))
        {
            return false;
        }
    }
    return true;
}

// window["name"] written the way it reads best in error messages (window.name when it is an identifier).
std::string Global(const std::string& name)
{
    return IsIdentifier(name) ? name : "window[" + StringLiteral(name) + "]";
}

std::string Member(const std::string& name)
{
    return IsIdentifier(name) ? "." + name : "[" + StringLiteral(name) + "]";
}

// Makes an expression that yields the global object, creating it if needed, so an index can follow
// it directly. The null test is needed because typeof null is also 'object'. An existing object
// keeps its properties; a global of another type, even a function, is replaced by an empty object.
std::string Ensure(const std::string& object)
{
    const std::string key = StringLiteral(object);
    return "(typeof window[" + key + "] === 'object' && window[" + key + "] !== null ? window[" + key +
           "] : (window[" + key + "] = {}))";
}

// The target is a script expression, while object and callback are plain names that travel with
// the call to say what was called. Binding("o", "app", "save") gives o["save"] = function () {
// __kx_call("app", "save", arguments); };
std::string Binding(const std::string& target, const std::string& object, const std::string& callback)
{
    return target + "[" + StringLiteral(callback) + "] = function () { __kx_call(" + StringLiteral(object) +
           ", " + StringLiteral(callback) + ", arguments); };";
}

} // namespace

std::string StringLiteral(const std::string& raw)
{
    const std::string text = ValidUtf8(raw);
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Unsigned, so that bytes from 0x80 up do not count as control characters below.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c)
        {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\x3C"; break; // keeps "</script>" and "<!--" out of inline uses
        default:
            if (c < 0x20 || c == 0x7F)
            {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02X", c);
                out += escape;
            }
            else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            {
                // U+2028 and U+2029 end a line in older script grammars.
                out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                // Together with the loop's own step this passes all three bytes of the separator.
                i += 2;
            }
            else
            {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string ScriptLiteral(const WebEngine::JSValue& value)
{
    switch (value.type())
    {
    case WebEngine::JSValue::TypeUndefined: return "undefined";
    case WebEngine::JSValue::TypeNull: return "null";
    case WebEngine::JSValue::TypeBoolean: return value.toBoolean() ? "true" : "false";
    case WebEngine::JSValue::TypeNumber:
    {
        // In brackets, so that a negative number or NaN stays one operand.
        return "(" + std::string(WebEngine::JSValue::FormatNumber(value.toNumber()).text) + ")";
    }
    // Objects end up here too and are passed as a string of their text.
    default: return StringLiteral(value.toUtf8String());
    }
}

// Takes the type names that kind() in ChannelScript produces: typeof results plus "null". Types
// not listed here, such as "string" or "symbol", become strings.
WebEngine::JSValue ValueOf(const std::string& type, const std::string& raw)
{
    const std::string text = ValidUtf8(raw);
    if (type == "number")
    {
        // Keeps the page's own text beside the parsed number, so the text need not be formatted
        // again.
        return WebEngine::JSValue(WebEngine::JSValue::TypeNumber, text.c_str(), std::strtod(text.c_str(), nullptr));
    }
    if (type == "boolean")
    {
        return WebEngine::JSValue(text == "true");
    }
    if (type == "undefined")
    {
        return WebEngine::JSValue();
    }
    if (type == "null")
    {
        return WebEngine::JSValue::Null();
    }
    if (type == "object" || type == "function")
    {
        return WebEngine::JSValue(WebEngine::JSValue::TypeObject, text.c_str(), 0);
    }
    return WebEngine::JSValue(text.c_str());
}

std::string CallScript(const std::string& object, const std::string& function, const std::vector<std::string>& literals)
{
    std::string args;
    for (size_t i = 0; i < literals.size(); ++i)
    {
        args += (i ? ", " : "") + literals[i];
    }
    // Object "app", function "save" and literals 1 and "x" give app.save(1, "x"); while an empty
    // object name calls a global function. Unlike the setters below, this creates nothing, so a
    // missing object raises a script error.
    const std::string callee = object.empty() ? Global(function) : Global(object) + Member(function);
    return callee + "(" + args + ");";
}

std::string DefineObjectScript(const std::string& object)
{
    return Ensure(object) + ";";
}

std::string SetPropertyScript(const std::string& object, const std::string& property, const std::string& literal)
{
    return Ensure(object) + "[" + StringLiteral(property) + "] = " + literal + ";";
}

// The wrapping function exists for its early return: in a page without the channel neither the
// object nor the callback is made.
std::string BindCallbackScript(const std::string& object, const std::string& callback)
{
    return "(function () { if (typeof __kx_call !== 'function') return; " + Binding(Ensure(object), object, callback) +
           " })();";
}

// Posts arrays whose first item tells the kind: 'c' a bound call, 'm' a console message or
// uncaught error, 'd' the document being ready, 't' the page's text after load. Without the
// message handler it returns before defining __kx_call, which is what the other scripts test for.
// The property is defined without a writable flag, so page code cannot assign over it. A value
// whose conversion to text throws is sent as empty text, and the original console method still
// runs after the post.
std::string ChannelScript()
{
    return
        "(function () {\n"
        "var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrix;\n"
        "if (!h) return;\n"
        "var post = function (m) { try { h.postMessage(m); } catch (e) {} };\n"
        "var text = function (v) { try { return String(v); } catch (e) { return ''; } };\n"
        "var kind = function (v) { return v === null ? 'null' : typeof v; };\n"
        "var call = function (o, m, a) {\n"
        "  var list = [];\n"
        "  for (var i = 0; i < a.length; ++i) list.push([kind(a[i]), text(a[i])]);\n"
        "  post(['c', o, m, list]);\n"
        "};\n"
        "Object.defineProperty(window, '__kx_call', { value: call });\n"
        // Where a console call came from: the first frame of the stack outside this script.
        "var where = function () {\n"
        "  var lines = (new Error()).stack.split('\\n');\n"
        "  for (var i = 0; i < lines.length; ++i) {\n"
        "    var m = /@(.+):(\\d+):\\d+$/.exec(lines[i]);\n"
        "    if (m && m[1].indexOf('kestrix-objects') < 0) return [m[1], m[2]];\n"
        "  }\n"
        "  return ['', '0'];\n"
        "};\n"
        "['log', 'info', 'warn', 'error', 'debug'].forEach(function (k) {\n"
        "  var original = console[k];\n"
        "  console[k] = function () {\n"
        "    var parts = [];\n"
        "    for (var i = 0; i < arguments.length; ++i) parts.push(text(arguments[i]));\n"
        "    var w = where();\n"
        "    post(['m', parts.join(' '), w[0], w[1]]);\n"
        "    if (original) return original.apply(console, arguments);\n"
        "  };\n"
        "});\n"
        "window.addEventListener('error', function (e) {\n"
        "  if (e.target !== window) return;\n"
        "  var m = text(e.message);\n"
        "  if (m === 'Script error.') return;\n"
        "  post(['m', m.indexOf('Uncaught') === 0 ? m : 'Uncaught ' + m, text(e.filename || ''), text(e.lineno || 0)]);\n"
        "});\n"
        "document.addEventListener('DOMContentLoaded', function () { post(['d']); });\n"
        "window.addEventListener('load', function () {\n"
        "  post(['t', document.body ? document.body.innerText : '']);\n"
        "});\n"
        "})();\n";
}

// Callbacks are set after properties, so a callback wins over a property of the same name. The
// version is stored last: if a literal throws midway, the page keeps its old mark and
// CatchUpScript will run the definitions again.
std::string ObjectsScript(const std::vector<ObjectDefinition>& objects, unsigned version)
{
    std::string s;
    for (const ObjectDefinition& object : objects)
    {
        // A function for each object keeps the variable o out of the page's globals.
        s += "(function () { var o = " + Ensure(object.name) + ";\n";
        for (const auto& [name, literal] : object.properties)
        {
            s += "o[" + StringLiteral(name) + "] = " + literal + ";\n";
        }
        for (const std::string& callback : object.callbacks)
        {
            s += Binding("o", object.name, callback) + "\n";
        }
        s += "})();\n";
    }
    return s + "window.__kx_objects = " + std::to_string(version) + ";\n";
}

std::string DocumentStartScript(const std::vector<ObjectDefinition>& objects, unsigned version)
{
    // The sourceURL line names this script in stack traces. The where function in ChannelScript
    // skips frames with that name, so a console message is credited to the page's line; change
    // both together.
    return ChannelScript() + ObjectsScript(objects, version) + "//# sourceURL=kestrix-objects\n";
}

// The two guards are separate because running ChannelScript twice would wrap the console methods
// again and post each message twice, while objects may be redefined. With version 4, a page marked
// 3 gets the definitions again and is marked 4; a page already at 4 skips them.
std::string CatchUpScript(const std::vector<ObjectDefinition>& objects, unsigned version)
{
    return "if (typeof window.__kx_call !== 'function') {\n" + ChannelScript() + "}\n" +
           "if (window.__kx_objects !== " + std::to_string(version) + ") {\n" + ObjectsScript(objects, version) +
           "}\n//# sourceURL=kestrix-objects\n";
}

} // namespace WebKitEngine
