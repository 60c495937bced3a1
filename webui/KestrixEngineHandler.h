#pragma once

#include "platform/webengine/WebEngine.h"

// Receives the launcher window's events, on the main thread inside KestrixEngine::GiveTime (or a call of
// one of its window operations).
class KestrixEngineHandler
{
public:
    virtual void OnEngineInitializeComplete(bool ok) = 0;
    virtual void OnViewportPaint() = 0;
    virtual void OnViewportActivate(bool active) = 0;
    virtual void OnViewportVisible(bool visible) = 0;
    virtual void OnViewportResize(int width, int height) = 0;
    virtual void OnViewportClosing() = 0;
    virtual void OnViewportClosed() = 0;
    virtual void OnViewportFocus(bool focused) = 0;
    virtual void OnKeyboardEvent(const WebEngine::WebKeyboardEvent& event) = 0;
    // button: 0 left, 2 right.
    virtual void OnViewportMouseButton(int button, bool down) = 0;
    // Client coordinates.
    virtual void OnViewportMouseMove(int x, int y) = 0;
    virtual void OnViewportMouseWheel(int delta) = 0;
    virtual ~KestrixEngineHandler() = default;
};
