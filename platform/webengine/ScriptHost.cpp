/*
 * Runs one document's page script in a Duktape heap and links it to the view through ScriptClient.
 * Calls from the program pass through Enter, which guards the time limit, the fatal-error exit and
 * the value stack, and mostly on through CallInternal to a function the prelude returned. In the
 * other direction the prelude calls the Native functions, which find their host through the heap's
 * user pointer and call the client. Script errors go to ScriptConsole and leave the host usable,
 * while a fatal error or a refused allocation marks it dead for good. Timer bodies live in the
 * script heap, and the host keeps only the earliest due time so that it can skip needless entries.
 */
#include "platform/webengine/ScriptHost.h"

#include "platform/webengine/DuktapeConfig.h"
#include "platform/webengine/Utf8Text.h"

#include "duktape.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace WebEngineImpl
{

namespace
{

// The page globals, written in script over a few native primitives. It receives the primitives and the
// document's facts and returns the internal functions the host calls.
const char* const kPrelude = R"JS(
(function (native, info) {
  var g = new Function('return this')();
  var timers = {};
  var nextTimer = 1;
  var listeners = { window: {}, document: {} };
  var title = info.title;
  var readyState = 'loading';

  function report(e) {
    var line = (e && typeof e === 'object' && typeof e.lineNumber === 'number') ? e.lineNumber : 0;
    var file = (e && typeof e === 'object' && typeof e.fileName === 'string') ? e.fileName : info.url;
    native.console('Uncaught ' + String(e), line, file);
  }
  function where() {
    var lines = String(new Error().stack || '').split('\n');
    for (var i = 1; i < lines.length; i++) {
      var m = /\(([^()]*):(\d+)\)/.exec(lines[i]);
      if (m && m[1] !== 'prelude' && m[1] !== 'native') return [m[1], +m[2]];
    }
    return [info.url, 0];
  }
  function logger() {
    return function () {
      var parts = [];
      for (var i = 0; i < arguments.length; i++) parts.push(String(arguments[i]));
      var w = where();
      native.console(parts.join(' '), w[1], w[0]);
    };
  }
  g.window = g;
  g.self = g;
  g.top = g;
  g.console = { log: logger(), info: logger(), warn: logger(), error: logger(), debug: logger() };
  g.alert = function (m) { native.dialog(1, m === undefined ? '' : String(m), ''); };
  g.confirm = function (m) { return native.dialog(3, m === undefined ? '' : String(m), '')[0]; };
  g.prompt = function (m, d) {
    var r = native.dialog(7, m === undefined ? '' : String(m), d === undefined ? '' : String(d));
    return r[0] ? r[1] : null;
  };

  function addTimer(f, ms, args, repeat) {
    var id = nextTimer++;
    var delay = Number(ms);
    if (!(delay > 0)) delay = 0;
    var due = native.now() + delay;
    timers[id] = { f: f, args: args, delay: delay, due: due, repeat: repeat };
    native.timerDue(due);
    return id;
  }
  g.setTimeout = function (f, ms) { return addTimer(f, ms, Array.prototype.slice.call(arguments, 2), false); };
  g.setInterval = function (f, ms) { return addTimer(f, ms, Array.prototype.slice.call(arguments, 2), true); };
  g.clearTimeout = function (id) { delete timers[id]; };
  g.clearInterval = g.clearTimeout;

  function adder(target) {
    return function (type, fn) {
      var l = listeners[target][type] || (listeners[target][type] = []);
      if (typeof fn === 'function' && l.indexOf(fn) < 0) l.push(fn);
    };
  }
  function remover(target) {
    return function (type, fn) {
      var l = listeners[target][type] || [];
      var i = l.indexOf(fn);
      if (i >= 0) l.splice(i, 1);
    };
  }

  var parts = /^([a-zA-Z][a-zA-Z0-9+.-]*:)(\/\/([^\/?#]*))?([^?#]*)(\?[^#]*)?(#.*)?$/.exec(info.url) || [];
  var location = {
    protocol: parts[1] || '', host: parts[3] || '', hostname: (parts[3] || '').replace(/:\d+$/, ''),
    pathname: parts[4] || '', search: parts[5] || '', hash: parts[6] || '',
    assign: function (u) { native.navigate(String(u)); },
    replace: function (u) { native.navigate(String(u)); },
    reload: function () { native.navigate(info.url); },
    toString: function () { return info.url; }
  };
  Object.defineProperty(location, 'href', {
    get: function () { return info.url; }, set: function (u) { native.navigate(String(u)); }
  });
  Object.defineProperty(g, 'location', {
    get: function () { return location; }, set: function (u) { native.navigate(String(u)); }
  });

  var document = {
    URL: info.url,
    addEventListener: adder('document'),
    removeEventListener: remover('document'),
    getElementById: function () { return null; },
    querySelector: function () { return null; },
    querySelectorAll: function () { return []; },
    getElementsByTagName: function () { return []; },
    createElement: function (tag) {
      return { tagName: String(tag).toUpperCase(), style: {}, setAttribute: function () {},
               appendChild: function (c) { return c; } };
    }
  };
  Object.defineProperty(document, 'title', {
    get: function () { return title; },
    set: function (v) { title = String(v); native.title(title); }
  });
  Object.defineProperty(document, 'cookie', {
    get: function () { return native.getCookie(); },
    set: function (v) { native.setCookie(String(v)); }
  });
  Object.defineProperty(document, 'location', {
    get: function () { return location; }, set: function (u) { native.navigate(String(u)); }
  });
  Object.defineProperty(document, 'readyState', { get: function () { return readyState; } });
  g.document = document;
  g.addEventListener = adder('window');
  g.removeEventListener = remover('window');
  g.navigator = { userAgent: info.userAgent, language: info.language, languages: [info.language],
                  cookieEnabled: true, platform: 'Linux x86_64', onLine: true };
  g.open = function (u) { native.open(u === undefined ? '' : String(u)); return null; };

  function invoke(fn, self, args) {
    try { fn.apply(self, args || []); } catch (e) { report(e); }
  }
  function objectFor(name) {
    var o = g[name];
    if (o === null || (typeof o !== 'object' && typeof o !== 'function')) o = g[name] = {};
    return o;
  }
  return {
    createObject: function (name) { objectFor(name); },
    setProperty: function (o, n, v) { objectFor(o)[n] = v; },
    bind: function (o, n) {
      objectFor(o)[n] = function () { native.callback(o, n, Array.prototype.slice.call(arguments)); };
    },
    call: function (o, f, args) {
      var target = o === '' ? g : g[o];
      var fn = target === undefined || target === null ? undefined : target[f];
      if (typeof fn !== 'function') {
        report(new TypeError((o === '' ? '' : o + '.') + f + ' is not a function'));
        return;
      }
      invoke(fn, target, args);
    },
    setReadyState: function (s) { readyState = s; },
    click: function (fn, tag) {
      var el = { tagName: String(tag).toUpperCase(), style: {} };
      var ev = { type: 'click', button: 0, target: el, currentTarget: el, defaultPrevented: false,
                 preventDefault: function () { ev.defaultPrevented = true; }, stopPropagation: function () {} };
      var result;
      try { result = fn.call(el, ev); } catch (e) { report(e); }
      return result === false || ev.defaultPrevented;
    },
    fire: function (type) {
      var targets = type === 'load' ? ['window'] : ['document', 'window'];
      for (var t = 0; t < targets.length; t++) {
        var obj = targets[t] === 'window' ? g : document;
        var ev = { type: type, target: obj, preventDefault: function () {} };
        var l = (listeners[targets[t]][type] || []).slice();
        for (var i = 0; i < l.length; i++) invoke(l[i], obj, [ev]);
        if (type === 'load' && typeof g.onload === 'function') invoke(g.onload, g, [ev]);
      }
    },
    runTimers: function (now) {
      var limit = nextTimer;
      var ids = Object.keys(timers).map(Number).filter(function (id) {
        return id < limit && timers[id].due <= now;
      });
      ids.sort(function (a, b) { return (timers[a].due - timers[b].due) || (a - b); });
      for (var i = 0; i < ids.length; i++) {
        var t = timers[ids[i]];
        if (!t) continue;
        if (t.repeat) t.due = now + t.delay; else delete timers[ids[i]];
        if (typeof t.f === 'function') invoke(t.f, g, t.args);
        else invoke(function () { (0, eval)(String(t.f)); }, g, []);
      }
      var next = Infinity;
      for (var k in timers) if (timers[k].due < next) next = timers[k].due;
      native.timersLeft(next);
    },
    report: report
  };
})
)JS";

// The user pointer is the ScriptHost that the constructor gave to duk_create_heap. Reading it back
// from the heap spares the native functions any global state or pointer kept where script could
// reach it.
ScriptHost* HostOf(duk_context* ctx)
{
    duk_memory_functions functions;
    duk_get_memory_functions(ctx, &functions);
    return static_cast<ScriptHost*>(functions.udata);
}

// Uses the safe conversion, so a toString that throws yields the error's text instead of a second
// throw. The conversion happens in place: the stack slot at index holds a string afterwards. The
// length is passed along so that a zero byte does not cut the text short.
std::string StringArg(duk_context* ctx, duk_idx_t index)
{
    duk_size_t length = 0;
    const char* text = duk_safe_to_lstring(ctx, index, &length);
    return ValidUtf8(std::string(text ? text : "", length));
}

WebEngine::JSValue ValueAt(duk_context* ctx, duk_idx_t index)
{
    using WebEngine::JSValue;
    std::string text = StringArg(ctx, index);
    switch (duk_get_type(ctx, index))
    {
    case DUK_TYPE_UNDEFINED:
    case DUK_TYPE_NONE:
        return JSValue();
    case DUK_TYPE_NULL:
        return JSValue::Null();
    case DUK_TYPE_BOOLEAN:
        return JSValue(JSValue::TypeBoolean, text.c_str(), duk_get_boolean(ctx, index) ? 1 : 0);
    case DUK_TYPE_NUMBER:
        return JSValue(JSValue::TypeNumber, text.c_str(), duk_get_number(ctx, index));
    case DUK_TYPE_STRING:
        return JSValue(JSValue::TypeString, text.c_str(), 0);
    default:
        return JSValue(JSValue::TypeObject, text.c_str(), 0);
    }
}

// Pushes exactly one value, which callers count on when they state their argument count. The
// default case takes strings and everything else without a case of its own, so an object reaches
// script only as its text.
void PushValue(duk_context* ctx, const WebEngine::JSValue& value)
{
    using WebEngine::JSValue;
    switch (value.type())
    {
    case JSValue::TypeUndefined:
        duk_push_undefined(ctx);
        break;
    case JSValue::TypeNull:
        duk_push_null(ctx);
        break;
    case JSValue::TypeBoolean:
        duk_push_boolean(ctx, value.toBoolean());
        break;
    case JSValue::TypeNumber:
        duk_push_number(ctx, value.toNumber());
        break;
    default:
        duk_push_string(ctx, ValidUtf8(value.toUtf8String()).c_str());
        break;
    }
}

duk_ret_t NativeConsole(duk_context* ctx)
{
    std::string message = StringArg(ctx, 0);
    int line = duk_to_int(ctx, 1);
    std::string source = StringArg(ctx, 2);
    HostOf(ctx)->Client().ScriptConsole(message, line, source);
    return 0;
}

// Reached from the document.title setter, after the prelude has stored the new text in its own
// variable. The title given to the constructor does not pass through here.
duk_ret_t NativeTitle(duk_context* ctx)
{
    std::string title = StringArg(ctx, 0);
    HostOf(ctx)->Client().ScriptTitle(title);
    return 0;
}

// Backs alert, confirm and prompt, which differ only in flags. The result is a two-element array
// of answer and reply text: confirm reads element 0, and prompt returns element 1 if element 0 is
// true, else null.
duk_ret_t NativeDialog(duk_context* ctx)
{
    int flags = duk_to_int(ctx, 0);
    std::string message = StringArg(ctx, 1);
    std::string defaultText = StringArg(ctx, 2);
    std::string reply;
    ScriptHost* host = HostOf(ctx);
    bool ok = host->Client().ScriptDialog(flags, message, defaultText, reply);
    host->RestartTimeLimit(); // the user's time to answer is not the script's
    duk_idx_t array = duk_push_array(ctx);
    duk_push_boolean(ctx, ok);
    duk_put_prop_index(ctx, array, 0);
    duk_push_lstring(ctx, reply.data(), reply.size());
    duk_put_prop_index(ctx, array, 1);
    return 1;
}

// Shared by location.assign, replace, reload and the location setters. The text goes to the client
// as script gave it, relative or not. The time limit is not restarted afterwards, so time the
// client spends here counts as the script's.
duk_ret_t NativeNavigate(duk_context* ctx)
{
    std::string url = StringArg(ctx, 0);
    HostOf(ctx)->Client().ScriptNavigate(url);
    return 0;
}

// Backs window.open, which returns null to script whatever the client does, so a page gets no
// handle to the new window.
duk_ret_t NativeOpen(duk_context* ctx)
{
    std::string url = StringArg(ctx, 0);
    HostOf(ctx)->Client().ScriptOpen(url);
    return 0;
}

// Backs reads of document.cookie. The client is asked at each read, so no copy is kept here that
// could go stale.
duk_ret_t NativeGetCookie(duk_context* ctx)
{
    std::string cookies = HostOf(ctx)->Client().ScriptGetCookie();
    duk_push_lstring(ctx, cookies.data(), cookies.size());
    return 1;
}

duk_ret_t NativeSetCookie(duk_context* ctx)
{
    std::string text = StringArg(ctx, 0);
    HostOf(ctx)->Client().ScriptSetCookie(text);
    return 0;
}

// Target of the functions that BindCallback installs. Script gets undefined back, because
// returning 0 means no result value.
duk_ret_t NativeCallback(duk_context* ctx)
{
    std::string object = StringArg(ctx, 0);
    std::string method = StringArg(ctx, 1);
    std::vector<WebEngine::JSValue> args;
    // Anything but an array counts as no arguments.
    duk_size_t count = duk_is_array(ctx, 2) ? duk_get_length(ctx, 2) : 0;
    for (duk_size_t i = 0; i < count; ++i)
    {
        duk_get_prop_index(ctx, 2, static_cast<duk_uarridx_t>(i));
        args.push_back(ValueAt(ctx, -1));
        // Drops the element just read, so that the value stack does not grow with the number of
        // arguments.
        duk_pop(ctx);
    }
    ScriptHost* host = HostOf(ctx);
    host->Client().ScriptCallback(object, method, args);
    // The limit starts afresh after the program's callback, just as after a dialog.
    host->RestartTimeLimit();
    return 0;
}

// The prelude adds a timer's delay to this value to get its due time, so the now passed to
// RunTimers must come from the same clock.
duk_ret_t NativeNow(duk_context* ctx)
{
    duk_push_number(ctx, static_cast<double>(HostOf(ctx)->Client().ScriptNow()));
    return 1;
}

// Called by the prelude for each timer it sets, so that RunTimers can tell without entering the
// heap whether a timer may be due.
duk_ret_t NativeTimerDue(duk_context* ctx)
{
    HostOf(ctx)->TimerDue(duk_to_number(ctx, 0));
    return 0;
}

// Called at the end of the prelude's runTimers. With no timer left the value is Infinity, which
// keeps RunTimers out of the heap until a new timer is set.
duk_ret_t NativeTimersLeft(duk_context* ctx)
{
    HostOf(ctx)->TimersLeft(duk_to_number(ctx, 0));
    return 0;
}

// Duktape takes plain C function pointers, so these adapters turn the user pointer back into the
// host and forward to its methods.
void* AllocFunction(void* udata, duk_size_t size)
{
    return static_cast<ScriptHost*>(udata)->Allocate(size);
}

void* ReallocFunction(void* udata, void* ptr, duk_size_t size)
{
    return static_cast<ScriptHost*>(udata)->Reallocate(ptr, size);
}

void FreeFunction(void* udata, void* ptr)
{
    static_cast<ScriptHost*>(udata)->Release(ptr);
}

// Duktape requires that its fatal handler does not return. Fatal meets this by jumping back into
// Enter or aborting.
void FatalFunction(void* udata, const char* message)
{
    static_cast<ScriptHost*>(udata)->Fatal(message);
}

// Each block carries its size in front of it so that the heap's use can be counted.
constexpr size_t kHeader = alignof(std::max_align_t);

} // namespace

// Gives out a block with its size stored in front and returns the address behind that header. The
// header is as long as the strictest alignment, so the returned address stays aligned for any
// type. m_used counts the requested bytes only, not the headers.
void* ScriptHost::Allocate(size_t size)
{
    if (size == 0)
    {
        return nullptr;
    }
    // The limit itself may be reached: with 67108800 bytes in use a request for 64 fits the
    // 67108864 allowed, and one for 65 is refused.
    if (m_used + size > kMemoryLimit)
    {
        // Remembered even if the engine recovers by collecting garbage and asking again; Enter
        // turns it into a dead host when the entry ends.
        m_exhausted = true;
        return nullptr;
    }
    unsigned char* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (block == nullptr)
    {
        m_exhausted = true;
        return nullptr;
    }
    std::memcpy(block, &size, sizeof size);
    m_used += size;
    return block + kHeader;
}

// Follows realloc's contract: a null ptr allocates and a size of 0 frees. Otherwise the old size
// is read from the header, so that only the difference is charged. Growing a block from 100 to 150
// bytes with 1000 in use leaves 1050 in use.
void* ScriptHost::Reallocate(void* ptr, size_t size)
{
    if (ptr == nullptr)
    {
        return Allocate(size);
    }
    if (size == 0)
    {
        Release(ptr);
        return nullptr;
    }
    unsigned char* block = static_cast<unsigned char*>(ptr) - kHeader;
    size_t old;
    std::memcpy(&old, block, sizeof old);
    // The test for growth comes first because the subtraction is unsigned and would wrap for a
    // shrinking block. Shrinking is never refused by the limit.
    if (size > old && m_used + (size - old) > kMemoryLimit)
    {
        m_exhausted = true;
        return nullptr;
    }
    unsigned char* grown = static_cast<unsigned char*>(std::realloc(block, size + kHeader));
    // A failed realloc leaves the old block valid and still owned by the heap, so neither its
    // header nor m_used may change here.
    if (grown == nullptr)
    {
        m_exhausted = true;
        return nullptr;
    }
    // realloc carried the old size over with the contents, so the header must be rewritten before
    // a later Reallocate or Release reads it.
    std::memcpy(grown, &size, sizeof size);
    m_used = m_used - old + size;
    return grown + kHeader;
}

// Takes the size from the block's own header, so ptr must come from Allocate or Reallocate. Null
// is ignored, as with free.
void ScriptHost::Release(void* ptr)
{
    if (ptr == nullptr)
    {
        return;
    }
    unsigned char* block = static_cast<unsigned char*>(ptr) - kHeader;
    size_t old;
    std::memcpy(&old, block, sizeof old);
    m_used -= old;
    std::free(block);
}

// Asked by the interpreter while script runs. The clock is read only inside an entry and only
// until the limit is hit. An entry begun at 5000 has its deadline at 7000, and a check at exactly
// 7000 already answers true.
bool ScriptHost::TimedOut()
{
    // Once past the limit the answer stays true until the entry ends, so that no catch or finally block
    // of the script can keep it running.
    if (!m_timedOut && m_depth > 0 && m_client.ScriptNow() >= m_deadline)
    {
        m_timedOut = true;
    }
    return m_timedOut;
}

// Grants a full new limit, not the rest of the old one: a dialog opened 1500 ms into a script and
// answered at 60000 moves the deadline to 62000. A script that has already timed out gets no new
// time, or it could go on by opening a dialog.
void ScriptHost::RestartTimeLimit()
{
    if (!m_timedOut)
    {
        m_deadline = m_client.ScriptNow() + kTimeLimitMs;
    }
}

// Both flags are set before the jump, since nothing after it in this function runs. m_fatal also
// tells Enter and the destructor to keep away from the heap.
void ScriptHost::Fatal(const char*)
{
    m_dead = true;
    m_fatal = true;
    if (m_depth > 0)
    {
        std::longjmp(m_jump, 1);
    }
    // Outside an entry, for instance while the heap is being created, m_jump holds no target, and
    // returning to Duktape is not allowed.
    std::abort();
}

// Creates the heap, runs the prelude and stores the functions it returns. No exception signals a
// failure: m_dead is set, and later calls return false. duk_create_heap calls Allocate before it
// returns, so the accounting members rely on their initialisers in the class.
ScriptHost::ScriptHost(ScriptClient& client, const std::string& documentUrl, const std::string& title,
                       const std::string& userAgent, const std::string& language)
    : m_client(client), m_documentUrl(documentUrl)
{
    duk_context* ctx = duk_create_heap(AllocFunction, ReallocFunction, FreeFunction, this, FatalFunction);
    if (ctx == nullptr)
    {
        m_dead = true;
        return;
    }
    // Must be set before Enter, which refuses to run without a context.
    m_context = ctx;
    Enter(
        [&]
        {
            // The global stash is reachable from native code only, so page script cannot see or
            // replace the internal functions kept in it.
            duk_push_global_stash(ctx);
            duk_push_string(ctx, kPrelude);
            // The file name the engine records for the prelude. Its where function skips stack
            // frames with this name to find the page's own line for a console message, so both
            // places must agree.
            duk_push_string(ctx, "prelude");
            // Compiling as eval code makes the call return the value of the prelude's function
            // expression. That function stays on the stack, to be called below with the primitives
            // and the facts.
            if (duk_pcompile(ctx, DUK_COMPILE_EVAL) != 0 || duk_pcall(ctx, 0) != 0)
            {
                m_dead = true;
                return;
            }
            // The primitives.
            duk_idx_t native = duk_push_object(ctx);
            // The name is the property the prelude uses on its native object. args fixes the
            // argument count: Duktape fills missing arguments with undefined and drops extra ones,
            // so the functions can read their indices without checking how many were passed.
            struct Entry
            {
                const char* name;
                duk_c_function function;
                duk_idx_t args;
            };
            const Entry entries[] = {{"console", NativeConsole, 3},
                                     {"title", NativeTitle, 1},
                                     {"dialog", NativeDialog, 3},
                                     {"navigate", NativeNavigate, 1},
                                     {"open", NativeOpen, 1},
                                     {"getCookie", NativeGetCookie, 0},
                                     {"setCookie", NativeSetCookie, 1},
                                     {"callback", NativeCallback, 3},
                                     {"now", NativeNow, 0},
                                     {"timerDue", NativeTimerDue, 1},
                                     {"timersLeft", NativeTimersLeft, 1}};
            for (const Entry& e : entries)
            {
                duk_push_c_function(ctx, e.function, e.args);
                duk_put_prop_string(ctx, native, e.name);
            }
            // The prelude reads these once, as its info argument. location is split from the url
            // here, so the address script sees stays the same for the life of the host.
            duk_idx_t facts = duk_push_object(ctx);
            duk_push_lstring(ctx, documentUrl.data(), documentUrl.size());
            duk_put_prop_string(ctx, facts, "url");
            duk_push_lstring(ctx, title.data(), title.size());
            duk_put_prop_string(ctx, facts, "title");
            duk_push_lstring(ctx, userAgent.data(), userAgent.size());
            duk_put_prop_string(ctx, facts, "userAgent");
            duk_push_lstring(ctx, language.data(), language.size());
            duk_put_prop_string(ctx, facts, "language");
            // Takes the prelude's function with native and facts as its two arguments, and leaves
            // the object of internal functions in their place, directly above the stash.
            if (duk_pcall(ctx, 2) != 0)
            {
                m_dead = true;
                return;
            }
            // The stash is at -2 because the value to store is on top. CallInternal and Click look
            // it up under this name.
            duk_put_prop_string(ctx, -2, "internal");
            duk_pop(ctx); // stash
        });
}

ScriptHost::~ScriptHost()
{
    // After a fatal error the heap is in an unknown state and is left alone.
    if (m_context && !m_fatal)
    {
        // The test is on m_fatal, not m_dead: a host that died of exhausted memory still has an
        // orderly heap, which is freed here. Its blocks come back through Release, so the
        // accounting members must still exist.
        duk_destroy_heap(static_cast<duk_context*>(m_context));
    }
}

// Every use of the heap after its creation goes through here. The result says only whether the
// host is still alive; a script that threw an error still gives true.
bool ScriptHost::Enter(const std::function<void()>& body)
{
    if (m_dead || m_context == nullptr)
    {
        return false;
    }
    duk_context* ctx = static_cast<duk_context*>(m_context);
    // The stack height to return to, so that a body may leave values behind or return early
    // without cleaning up.
    duk_idx_t top = duk_get_top(ctx);
    // Only the outermost entry sets the deadline. When a client callback calls the host again, the
    // inner entry runs on the time of the outer one.
    if (m_depth == 0)
    {
        m_timedOut = false;
        m_deadline = m_client.ScriptNow() + kTimeLimitMs;
    }
    ++m_depth;
    // setjmp gives 0 on the direct pass. When Fatal jumps back it gives 1, and the rest of body is
    // skipped.
    if (setjmp(m_jump) == 0)
    {
        body();
    }
    else
    {
        m_dead = true;
    }
    --m_depth;
    if (m_depth == 0)
    {
        // TimedOut returns the flag even outside an entry, so a leftover true would also cut short
        // later heap work that no entry covers.
        m_timedOut = false;
    }
    // One refused allocation is enough, even if the script itself finished normally.
    if (m_exhausted)
    {
        m_dead = true;
    }
    // After a fatal error the heap must not be touched, not even to restore its stack.
    if (!m_fatal)
    {
        duk_set_top(ctx, top);
    }
    return !m_dead;
}

// Must run inside Enter, which supplies the fatal-error exit and clears the stack afterwards;
// nothing is popped here. The function's return value is left on the stack and ignored by the
// callers.
void ScriptHost::CallInternal(const char* name, const std::function<int()>& pushArgs)
{
    duk_context* ctx = static_cast<duk_context*>(m_context);
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, "internal");
    duk_get_prop_string(ctx, -1, name);
    // pushArgs must return exactly the number of values it pushed, because duk_pcall looks for the
    // function right below that many arguments.
    int count = pushArgs();
    if (duk_pcall(ctx, count) != 0)
    {
        // Errors are reported inside the prelude; what escapes it is reported here.
        std::string text = StringArg(ctx, -1);
        m_client.ScriptConsole("Uncaught " + text, 0, m_documentUrl);
    }
}

// Compiles and runs code as a program in the global scope, with source as the file name in errors
// and stack traces. An uncaught error is sent to the console and does not change the result.
bool ScriptHost::Run(const std::string& code, const std::string& source)
{
    return Enter(
        [&]
        {
            duk_context* ctx = static_cast<duk_context*>(m_context);
            duk_push_lstring(ctx, code.data(), code.size());
            duk_push_lstring(ctx, source.data(), source.size());
            // A failed compile skips the call. Either failure leaves the error on top of the
            // stack, so one branch reports both.
            if (duk_pcompile(ctx, 0) != 0 || duk_pcall(ctx, 0) != 0)
            {
                int line = 0;
                std::string file = source;
                if (duk_is_error(ctx, -1))
                {
                    duk_get_prop_string(ctx, -1, "lineNumber");
                    line = duk_to_int(ctx, -1);
                    // Puts the error back on top for StringArg below.
                    duk_pop(ctx);
                }
                std::string text = StringArg(ctx, -1);
                m_client.ScriptConsole("Uncaught " + text, line, file);
            }
        });
}

// Makes sure a global of this name is an object. An existing object or function keeps its
// properties, so a second call changes nothing, while a plain value such as a number is replaced
// by an empty object.
bool ScriptHost::CreateObject(const std::string& name)
{
    return Enter(
        [&]
        {
            CallInternal("createObject",
                         [&]
                         {
                             duk_push_lstring(static_cast<duk_context*>(m_context), name.data(), name.size());
                             return 1;
                         });
        });
}

// Creates the object first if there is none, so no earlier CreateObject is needed. An existing
// property of that name is overwritten.
bool ScriptHost::SetProperty(const std::string& object, const std::string& name,
                             const WebEngine::JSValue& value)
{
    return Enter(
        [&]
        {
            CallInternal("setProperty",
                         [&]
                         {
                             duk_context* ctx = static_cast<duk_context*>(m_context);
                             duk_push_lstring(ctx, object.data(), object.size());
                             duk_push_lstring(ctx, name.data(), name.size());
                             PushValue(ctx, value);
                             return 3;
                         });
        });
}

// Installs a function that passes its arguments, with these same two names, to NativeCallback and
// so to the client's ScriptCallback. Like SetProperty, it creates the object when needed.
bool ScriptHost::BindCallback(const std::string& object, const std::string& name)
{
    return Enter(
        [&]
        {
            CallInternal("bind",
                         [&]
                         {
                             duk_context* ctx = static_cast<duk_context*>(m_context);
                             duk_push_lstring(ctx, object.data(), object.size());
                             duk_push_lstring(ctx, name.data(), name.size());
                             return 2;
                         });
        });
}

// The function's return value is dropped. If app has no function go, the console gets "Uncaught
// TypeError: app.go is not a function" and the result is still true.
bool ScriptHost::CallFunction(const std::string& object, const std::string& function,
                              const std::vector<WebEngine::JSValue>& args)
{
    return Enter(
        [&]
        {
            CallInternal("call",
                         [&]
                         {
                             duk_context* ctx = static_cast<duk_context*>(m_context);
                             duk_push_lstring(ctx, object.data(), object.size());
                             duk_push_lstring(ctx, function.data(), function.size());
                             // The prelude's call takes object, function and one array, which it
                             // spreads again with apply. This keeps the count at 3 however many
                             // arguments there are.
                             duk_idx_t array = duk_push_array(ctx);
                             for (size_t i = 0; i < args.size(); ++i)
                             {
                                 PushValue(ctx, args[i]);
                                 duk_put_prop_index(ctx, array, static_cast<duk_uarridx_t>(i));
                             }
                             return 3;
                         });
        });
}

// Does not use CallInternal because the handler must be compiled between looking up click and
// calling it. An error thrown by the handler is reported by the prelude and does not by itself
// prevent the default action.
bool ScriptHost::Click(const std::string& handler, const std::string& source, const std::string& tag,
                       bool& prevented)
{
    // Set before Enter, so that a dead host, a handler that does not compile or a failed call all
    // leave it false.
    prevented = false;
    return Enter(
        [&]
        {
            duk_context* ctx = static_cast<duk_context*>(m_context);
            duk_push_global_stash(ctx);
            duk_get_prop_string(ctx, -1, "internal");
            duk_get_prop_string(ctx, -1, "click");
            // On one line with the handler's first, so that line numbers are the attribute's own.
            std::string code = "function (event) {" + handler + "\n}";
            // Text and file name are replaced on the stack by the compiled function, which thereby
            // becomes click's first argument. The line break before the closing brace keeps a
            // handler that ends in a // comment from hiding the brace.
            duk_push_lstring(ctx, code.data(), code.size());
            duk_push_lstring(ctx, source.data(), source.size());
            if (duk_pcompile(ctx, DUK_COMPILE_FUNCTION) != 0)
            {
                std::string text = StringArg(ctx, -1);
                m_client.ScriptConsole("Uncaught " + text, 0, source);
                return;
            }
            duk_push_lstring(ctx, tag.data(), tag.size());
            if (duk_pcall(ctx, 2) != 0)
            {
                std::string text = StringArg(ctx, -1);
                m_client.ScriptConsole("Uncaught " + text, 0, m_documentUrl);
                return;
            }
            // The prelude compares strictly: a handler with return false gives true here, one with
            // return 0 does not unless it also called preventDefault.
            prevented = duk_to_boolean(ctx, -1) != 0;
        });
}

// The prelude goes through a copy of the listener list, so one added during the event waits for
// the next. A listener that throws is reported and the others still run. document.readyState is
// not touched; that is SetReadyState's task.
bool ScriptHost::FireEvent(const std::string& type)
{
    return Enter(
        [&]
        {
            CallInternal("fire",
                         [&]
                         {
                             duk_push_lstring(static_cast<duk_context*>(m_context), type.data(), type.size());
                             return 1;
                         });
        });
}

// Only ever lowers the time. Clearing a timer does not raise it again, so the worst case is one
// run that finds nothing due, after which TimersLeft sets the exact value.
void ScriptHost::TimerDue(double due)
{
    if (due < m_nextTimerDue)
    {
        m_nextTimerDue = due;
    }
}

// Replaces the value outright, since the prelude has just looked through all remaining timers,
// including those set during the run.
void ScriptHost::TimersLeft(double earliestDue)
{
    m_nextTimerDue = earliestDue;
}

// With timers due at 500 and 900, a call at 400 returns at once, and a call at 600 runs the first
// and leaves 900 as the next due time. The dead check comes first so that a dead host gives false
// even when no timer is due.
bool ScriptHost::RunTimers(long long now)
{
    if (m_dead)
    {
        return false;
    }
    // Entering the script heap costs a call into the prelude's timer table; without a timer due there is
    // nothing for it to do.
    if (static_cast<double>(now) < m_nextTimerDue)
    {
        return true;
    }
    // The run reports the earliest timer it leaves; a run cut short (a script past its time limit) reports
    // nothing, and the timers are looked at again at the next call.
    m_nextTimerDue = -std::numeric_limits<double>::infinity();
    // The prelude runs due timers by due time, then by the order they were set. An interval is
    // next due its delay after now, not after its old due time, so missed rounds are not made up.
    return Enter(
        [&]
        {
            CallInternal("runTimers",
                         [&]
                         {
                             duk_push_number(static_cast<duk_context*>(m_context), static_cast<double>(now));
                             return 1;
                         });
        });
}

// Changes only what document.readyState returns, which is 'loading' until the first call; no event
// is fired. Enter's result is dropped, so callers learn of a dead host from Dead or the next call.
void ScriptHost::SetReadyState(const std::string& state)
{
    Enter(
        [&]
        {
            CallInternal("setReadyState",
                         [&]
                         {
                             duk_push_lstring(static_cast<duk_context*>(m_context), state.data(),
                                              state.size());
                             return 1;
                         });
        });
}

} // namespace WebEngineImpl

// Has C linkage so that the interpreter's C code can call it with the heap's user pointer, which
// must be a ScriptHost or null. Null answers false, so such a heap has no time limit.
extern "C" duk_bool_t WebEngineScriptTimedOut(void* udata)
{
    return udata != nullptr && static_cast<WebEngineImpl::ScriptHost*>(udata)->TimedOut();
}
