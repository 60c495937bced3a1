/*
 * Gives the listener callbacks empty bodies, so a derived class can be instantiated after
 * overriding just the ones it cares about. The class keeps no state and expects no order of calls.
 */
#pragma once

// A view listener that ignores every callback, for tests and benches that override the few they watch.

#include "platform/webengine/WebEngine.h"

namespace WebEngine
{

// The override on each method makes the compiler reject a signature that no longer matches the
// interface, where a plain method would become an unrelated overload that the engine never calls.
// A pure virtual callback added to WebViewListener needs an empty body here as well, or this class
// turns abstract and its users stop compiling. Derived classes should also write override: with a
// slightly different parameter list the empty body here would stay in effect and the callback
// would seem never to arrive.
class WebViewListenerStub : public WebViewListener
{
public:
    void onBeginNavigation(WebView*, const char*, const char*) override {}
    void onBeginLoading(WebView*, const char*, const char*, int, const char*) override {}
    void onFinishLoading(WebView*) override {}
    void onCallback(WebView*, const char*, const char*, const JSValue*, int) override {}
    void onReceiveTitle(WebView*, const char*, const char*) override {}
    void onTextNotice(WebView*, const char*) override {}
    void onChangeCursor(WebView*, int) override {}
    void onChangeKeyboardFocus(WebView*, bool) override {}
    void onChangeTargetURL(WebView*, const char*) override {}
    void onOpenExternalLink(WebView*, const char*, const char*) override {}
    void onRequestDownload(WebView*, const char*) override {}
    void onWebViewCrashed(WebView*) override {}
    void onPluginViewCrashed(WebView*, const char*) override {}
    void onRequestMove(WebView*, int, int) override {}
    void onGetPageContents(WebView*, const char*, const char*) override {}
    void onDOMReady(WebView*) override {}
    void onRequestFileChooser(WebView*, bool, const char*, const char*) override {}
    void onScrollMetrics(WebView*, int, int, int, int, int) override {}
    void onJScriptConsoleMessage(WebView*, const char*, int, const char*) override {}
    void onGetFindResults(WebView*, int, int, int, bool) override {}
    void onUpdateIME(WebView*, int) override {}
    void onShowContextMenu(WebView*, const char*) override {}
    void onRequestLogin(WebView*, int, const char*) override {}
    void onChangeHistory(WebView*, int, int) override {}
    void onFinishResize(WebView*, int, int) override {}
    void onShowJavascriptDialog(WebView*, int, int, const char*, const char*, const char*) override {}
};

} // namespace WebEngine
