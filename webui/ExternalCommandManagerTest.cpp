/*
 * Checks how script texts become typed arguments and how the manager creates, finds, calls and
 * deletes processors. The fixture sends calls through manager.OnCommand with a recording view and
 * listener, while the test processors write what they ran to the vector behind g_calls, because
 * the factory builds them without arguments. The tests compare these recordings and the captured
 * log with the expected lines. For the manager to run a method, a test must create the processor
 * and enable processing, in either order.
 */
#include "webui/ExternalCommandManager.h"

#include "webui/WebUiTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Points at the running fixture's calls vector and is null between tests.
std::vector<std::string>* g_calls = nullptr;
// Counts the destructor runs of both processor classes; SetUp resets it for each test.
int g_destroyed = 0;

void Record(const std::string& line)
{
    if (g_calls)
    {
        g_calls->push_back(line);
    }
}

// A script object with one member of each signature shape the processors use.
class TestProcessor : public BaseExternalCommandProcessor
{
public:
    TestProcessor() : BaseExternalCommandProcessor("LauncherViewport")
    {
        // GetMethodNames lists the names in this order, and the tests compare against it.
        RegisterMethod("SetSize", &TestProcessor::SetSize);
        RegisterMethod("Close", &TestProcessor::Close);
        RegisterMethod("SetTitle", &TestProcessor::SetTitle);
        RegisterMethod("Patch", &TestProcessor::Patch);
        // Same name in another case: the first registration stays.
        RegisterMethod("setsize", &TestProcessor::Close);
    }
    ~TestProcessor() override { ++g_destroyed; }

    // CreateProcessor calls this last, so the property line ends the view's recording.
    void BindProperties(ExternalCommandInterface& view) override
    {
        view.SetExternalObjectProperty(GetObjectName(), "Version", "1");
    }

    // The view name in the line shows which source was current while the method ran.
    void SetSize(const int& width, const int& height)
    {
        Record("SetSize " + std::to_string(width) + " " + std::to_string(height) + " from " + SourceName());
    }
    void Close() { Record("Close"); }
    void SetTitle(const TarnUtil::StringFixed<32>& title)
    {
        Record(std::string("SetTitle ") + title.GetData());
    }
    void Patch(const uint64_t& a, const uint64_t& b, const unsigned int& c,
               const TarnUtil::StringFixed<32>& d)
    {
        Record("Patch " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
               d.GetData());
    }

private:
    // The source is null when InvokeMethod is called without a view, which gives "none".
    std::string SourceName() const { return GetCurrentSource() ? GetCurrentSource()->GetViewName() : "none"; }
};

// A second class, so that the table can hold more than one processor when DestroyProcessors is
// tested.
class OtherProcessor : public BaseExternalCommandProcessor
{
public:
    OtherProcessor() : BaseExternalCommandProcessor("TrackingManager")
    {
        RegisterMethod("Log", &OtherProcessor::Log);
    }
    ~OtherProcessor() override { ++g_destroyed; }
    void BindProperties(ExternalCommandInterface&) override {}
    void Log(const int& id) { Record("Log " + std::to_string(id)); }
};

// A view that records what the bridge asks of it.
class RecordingView : public ExternalCommandInterface
{
public:
    explicit RecordingView(const char* name) : m_name(name) {}
    const char* GetViewName() const override { return m_name.c_str(); }
    void RegisterViewCommand(const char* objectName) override
    {
        calls.push_back(std::string("object ") + objectName);
    }
    void RegisterViewCommand(const char* objectName, const char* methodName) override
    {
        calls.push_back(std::string("method ") + objectName + "." + methodName);
    }
    void CallExternalObjectMethod(const char*, const char*, const ScriptArgumentList&) override {}
    void SetExternalObjectProperty(const char* objectName, const char* propertyName,
                                   const char* value) override
    {
        calls.push_back(std::string("property ") + objectName + "." + propertyName + "=" + value);
    }
    void GetExternalObjectProperty(const char*, const char*, TarnUtil::IString<char>&) override {}
    void ExecuteScript(const char*) override {}

    // Kept in call order, so comparing the whole vector also checks the order of registration.
    std::vector<std::string> calls;

private:
    std::string m_name;
};

class RecordingListener : public ExternalCommandCalllbackHandler
{
public:
    void OnCommand(ExternalCommandInterface*, const char* objectName, const char* methodName,
                   const ScriptArgumentList& args) override
    {
        // Only the number of arguments is kept. The names go straight into std::string, so calls
        // made with this listener set must not pass null names.
        calls.push_back(std::string(objectName) + "." + methodName + "/" + std::to_string(args.GetCount()));
    }
    std::vector<std::string> calls;
};

// The argument list of one call, built in place (lists are not copyable).
struct Args
{
    Args(const std::vector<std::string>& items)
    {
        for (const auto& item : items)
        {
            list.Add(TarnUtil::StringFixed<32>(item.c_str()));
        }
    }
    // The reference points into this object. A temporary Args lives until the end of the full
    // expression, which covers the call it is passed to but nothing that keeps the reference.
    operator const ScriptArgumentList&() const { return list; }
    ScriptArgumentList list;
};

class ExternalCommandManagerTest : public ::testing::Test
{
protected:
    // Registers the classes but creates no processor and leaves processing disabled, so each test
    // chooses both for itself.
    void SetUp() override
    {
        g_calls = &calls;
        g_destroyed = 0;
        manager.RegisterProcessorClass<TestProcessor>("LauncherViewport");
        manager.RegisterProcessorClass<OtherProcessor>("TrackingManager");
        manager.SetListener(&listener);
    }
    // Runs before the fixture's members are destroyed, so g_calls never points at a vector that is
    // gone.
    void TearDown() override { g_calls = nullptr; }

    void Call(const char* object, const char* method, const std::vector<std::string>& args)
    {
        manager.OnCommand(&view, object, method, Args(args));
    }

    // Members are destroyed in reverse order: the manager goes first, while the listener it points
    // to, the view and the log capture still exist.
    WebUiTesting::LogCapture log;
    std::vector<std::string> calls;
    RecordingListener listener;
    RecordingView view{"Main"};
    ExternalCommandManager manager;
};

} // namespace

TEST(ScriptArgumentTest, ConvertsTextsToTheDeclaredTypes)
{
    struct Case
    {
        const char* text;
        int asInt;
        unsigned int asUnsigned;
        uint64_t asUInt64;
    };
    // Leading blanks and one sign are accepted, digits are read up to the first other character,
    // and no digits give 0. Values wrap to the width of the type: -5 becomes 2^32 - 5 = 4294967291
    // or 2^64 - 5, while 4294967297 is 2^32 + 1 and so gives 1 in 32 bits but stays whole in 64.
    const Case cases[] = {
        {"800", 800, 800u, 800u},
        {"", 0, 0u, 0u},
        {"  +42abc", 42, 42u, 42u},
        {"-5", -5, 4294967291u, 18446744073709551611ull},
        {"-x", 0, 0u, 0u},
        {"- 5", 0, 0u, 0u},
        {"+-5", 0, 0u, 0u},
        {"abc", 0, 0u, 0u},
        {"\t12 34", 12, 12u, 12u},
        {"4294967297", 1, 1u, 4294967297ull},
        {"18446744073709551617", 1, 1u, 1u},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ScriptArgument<int>::Convert(c.text), c.asInt);
        EXPECT_EQ(ScriptArgument<unsigned int>::Convert(c.text), c.asUnsigned);
        EXPECT_EQ(ScriptArgument<uint64_t>::Convert(c.text), c.asUInt64);
    }
    // Longer than the 32 inline characters, so this shows that the conversion does not cut the
    // text.
    const std::string longText(70, 'x');
    EXPECT_EQ(std::string(ScriptArgument<TarnUtil::StringFixed<32>>::Convert(longText.c_str()).GetData()),
              longText);
}

TEST_F(ExternalCommandManagerTest, InvokesMembersWithConvertedArgumentsWithoutRegardToCase)
{
    manager.EnableCommandProcessing(true);
    manager.CreateProcessor("LauncherViewport", view);

    // The missing height arrives as 0.
    Call("LauncherViewport", "SetSize", {"800"});
    // Differs from the registered names in case and has one argument too many, which is dropped.
    Call("launcherviewport", "SETSIZE", {"1024", "768", "ignored"});
    Call("LauncherViewport", "Close", {"unexpected"});
    const std::string title(40, 't');
    Call("LauncherViewport", "SetTitle", {title});
    // Covers wrapping and trailing text in one call: -5 as 64 bits is 18446744073709551611, "+7z"
    // is 7, and -1 as unsigned int is 4294967295.
    Call("LauncherViewport", "Patch", {"-5", "+7z", "-1", "path"});

    EXPECT_EQ(calls, (std::vector<std::string>{"SetSize 800 0 from Main", "SetSize 1024 768 from Main",
                                               "Close", "SetTitle " + title,
                                               "Patch 18446744073709551611 7 4294967295 path"}));
    EXPECT_EQ(listener.calls.size(), 5u);
    // The log shows the names as the page spelled them, not as they were registered.
    EXPECT_TRUE(log.Has("INFO #ExternalCommandProcessor.log ProcessCommand - Invoking method on object, "
                        "objectName=launcherviewport, methodName=SETSIZE, argList=1024, 768, ignored"));
}

// Uses a processor directly, without the manager, so the processing switch plays no part.
TEST_F(ExternalCommandManagerTest, FirstRegistrationOfAMethodNameWins)
{
    TestProcessor processor;
    ScriptArgumentList names;
    processor.GetMethodNames(names);
    std::vector<std::string> got;
    for (const auto& name : names)
    {
        got.push_back(name.GetData());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"SetSize", "Close", "SetTitle", "Patch"}));
    // This spelling matches both "SetSize" and "setsize" without regard to case. Had the later
    // registration won, "Close" would be recorded instead.
    processor.InvokeMethod(nullptr, "setSize", Args({"3", "4"}));
    EXPECT_EQ(calls, (std::vector<std::string>{"SetSize 3 4 from none"}));
    EXPECT_FALSE(processor.InvokeMethod(nullptr, "Missing", Args(std::vector<std::string>{})));
    // The duplicate is logged like any other registration although it is missing from the name
    // list.
    EXPECT_TRUE(
        log.Has("INFO #ExternalCommandProcessor.log Registering command - objectName=LauncherViewport, "
                "method=setsize."));
}

// Relies on processing being off by default; the processor exists, so the switch alone stops the
// calls.
TEST_F(ExternalCommandManagerTest, DisabledProcessingStillTellsTheListenerAndDropsTheCall)
{
    manager.CreateProcessor("LauncherViewport", view);

    Call("LauncherViewport", "SetSize", {});
    Call("LauncherViewport", "SetSize", {""});
    Call("LauncherViewport", "SetSize", {"a", "b"});

    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(listener.calls,
              (std::vector<std::string>{"LauncherViewport.SetSize/0", "LauncherViewport.SetSize/1",
                                        "LauncherViewport.SetSize/2"}));
    const std::string prefix =
        "INFO #ExternalCommandProcessor.log ProcessCommand - Prcessing disabled, ignroing "
        "command, objectName=LauncherViewport, methodName=SetSize, argList=";
    // No arguments leave the list empty, one empty argument leaves its bare separator, and two are
    // joined as "a, b".
    EXPECT_TRUE(log.Has(prefix));
    EXPECT_TRUE(log.Has(prefix + ", "));
    EXPECT_TRUE(log.Has(prefix + "a, b"));
}

TEST_F(ExternalCommandManagerTest, UnknownObjectsAreErrorsAndUnknownMethodsAreIgnored)
{
    manager.EnableCommandProcessing(true);
    manager.CreateProcessor("LauncherViewport", view);

    Call("NoSuchObject", "Run", {"1"});
    // The object is found, so the call gets as far as InvokeMethod; ProcessCommand does not look
    // at its false result.
    Call("LauncherViewport", "NoSuchMethod", {"1"});

    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(log.Has("ERROR #ExternalCommandProcessor.log ProcessCommand - Failed to find object, "
                        "objectName=NoSuchObject, methodName=Run, argList=1"));
}

// Both views must receive the full set of names, although the second call creates no new
// processor.
TEST_F(ExternalCommandManagerTest, OneProcessorServesEveryViewThatRegistersIt)
{
    RecordingView second("Recovery");
    BaseExternalCommandProcessor* first = manager.CreateProcessor("LauncherViewport", view);
    BaseExternalCommandProcessor* again = manager.CreateProcessor("LauncherViewport", second);

    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, again);
    const std::vector<std::string> expected = {
        "object LauncherViewport",       "method LauncherViewport.SetSize",
        "method LauncherViewport.Close", "method LauncherViewport.SetTitle",
        "method LauncherViewport.Patch", "property LauncherViewport.Version=1"};
    EXPECT_EQ(view.calls, expected);
    EXPECT_EQ(second.calls, expected);
    EXPECT_TRUE(
        log.Has("INFO #ExternalCommandProcessor.log CreateProcessor - Processor has already been created, "
                "will register, objectName=LauncherViewport."));

    // The processor answers the view that called it.
    manager.EnableCommandProcessing(true);
    // Goes to the manager directly because Call passes the fixture's own view as the source.
    manager.OnCommand(&second, "LauncherViewport", "SetSize", Args({"1", "2"}));
    EXPECT_EQ(calls, (std::vector<std::string>{"SetSize 1 2 from Recovery"}));
}

TEST_F(ExternalCommandManagerTest, NamesWithoutAClassCreateNothing)
{
    EXPECT_EQ(manager.CreateProcessor("UpdateManager", view), nullptr);
    // The factory key is case-sensitive even though lookups are not.
    EXPECT_EQ(manager.CreateProcessor("trackingmanager", view), nullptr);
    EXPECT_EQ(manager.FindProcessor("UpdateManager"), nullptr);
    // The failed attempt in the wrong case must not leave an entry that a lookup without regard to
    // case would find.
    EXPECT_EQ(manager.FindProcessor("TrackingManager"), nullptr);
    // The factory is asked before the view is touched, so a failed creation announces nothing to
    // the page.
    EXPECT_TRUE(view.calls.empty());
}

TEST_F(ExternalCommandManagerTest, DestroyProcessorsDeletesEveryProcessor)
{
    manager.CreateProcessor("LauncherViewport", view);
    manager.CreateProcessor("TrackingManager", view);
    ASSERT_NE(manager.FindProcessor("trackingMANAGER"), nullptr);

    manager.DestroyProcessors();

    // Checked while the manager still exists, so the count comes from DestroyProcessors and not
    // from the manager's destructor.
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_EQ(manager.FindProcessor("LauncherViewport"), nullptr);
    // With processing on, the call gets as far as the lookup, so an empty recording shows that the
    // processor is gone and not merely switched off.
    manager.EnableCommandProcessing(true);
    Call("TrackingManager", "Log", {"1"});
    EXPECT_TRUE(calls.empty());
}
