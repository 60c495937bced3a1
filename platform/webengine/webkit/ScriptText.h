// Script text that the engine hands to WebKit: literals, calls, and the document-start script that
// defines the program's global objects in every document. Every text is made valid UTF-8 first (WebKit
// drops a script whose text is not), with each ill-formed byte replaced by U+FFFD.
#pragma once

#include "platform/webengine/Utf8Text.h"
#include "platform/webengine/WebEngine.h"

#include <string>
#include <utility>
#include <vector>

namespace WebKitEngine
{

using WebEngineImpl::ValidUtf8;

// A script string literal of text (double-quoted, with every character that could end it escaped).
std::string StringLiteral(const std::string& text);
// The value as a script literal: numbers, booleans, null and undefined as such, everything else a string.
std::string ScriptLiteral(const WebEngine::JSValue& value);
// A value that came out of the page: its typeof and its text.
WebEngine::JSValue ValueOf(const std::string& type, const std::string& text);

// object.function(args...) (a global function when object is empty).
std::string CallScript(const std::string& object, const std::string& function,
                       const std::vector<std::string>& literals);
std::string DefineObjectScript(const std::string& object);
std::string SetPropertyScript(const std::string& object, const std::string& property, const std::string& literal);
std::string BindCallbackScript(const std::string& object, const std::string& callback);

struct ObjectDefinition
{
    std::string name;
    std::vector<std::pair<std::string, std::string>> properties; // name, literal
    std::vector<std::string> callbacks;
};
// Runs first in every document: the message channel to the program (console, errors, page-ready and
// text notices) and the objects with their properties and callbacks; version marks the set of objects.
std::string DocumentStartScript(const std::vector<ObjectDefinition>& objects, unsigned version);
// For a document that began before the current objects were installed (or got no user script at all):
// adds what it lacks.
std::string CatchUpScript(const std::vector<ObjectDefinition>& objects, unsigned version);

} // namespace WebKitEngine
