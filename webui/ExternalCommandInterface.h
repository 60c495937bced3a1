#pragma once

// The two sides of the script bridge: what a view offers the native command processors, and who receives
// the calls that page script makes on the view's script objects. Main thread only.

#include "foundation/List.h"
#include "foundation/String.h"

// Arguments of one script call, in call order, as UTF-8 texts (32 characters inline, longer ones on the
// heap).
using ScriptArgumentList = TarnUtil::List<TarnUtil::StringFixed<32>>;

class ExternalCommandInterface;

// Receives the calls page script makes on registered script objects.
class ExternalCommandCalllbackHandler
{
public:
    // source: the calling view (null for calls that do not come from a view). args is owned by the caller
    // for the duration of the call.
    virtual void OnCommand(ExternalCommandInterface* source, const char* objectName, const char* methodName,
                           const ScriptArgumentList& args) = 0;
    virtual ~ExternalCommandCalllbackHandler() = default;
};

// The services of one view that command processors use to answer the page.
class ExternalCommandInterface
{
public:
    // "Main", "Loading" or "Recovery".
    virtual const char* GetViewName() const = 0;
    // Creates a script object of that name in the page's global scope.
    virtual void RegisterViewCommand(const char* objectName) = 0;
    // Makes objectName.methodName(...) in the page call back into the native side.
    virtual void RegisterViewCommand(const char* objectName, const char* methodName) = 0;
    // Calls a script function of the page with string arguments.
    virtual void CallExternalObjectMethod(const char* objectName, const char* methodName,
                                          const ScriptArgumentList& args) = 0;
    // Sets a string property of a script object.
    virtual void SetExternalObjectProperty(const char* objectName, const char* propertyName,
                                           const char* value) = 0;
    // Logs the request only: value is never read back and is left untouched.
    virtual void GetExternalObjectProperty(const char* objectName, const char* propertyName,
                                           TarnUtil::IString<char>& value) = 0;
    // Runs script text in the page.
    virtual void ExecuteScript(const char* text) = 0;
    virtual ~ExternalCommandInterface() = default;
};
