// The request the launcher hands to the updater program: a record of any texts, printed as XML and put
// into the updater's command line with the items it starts from, reads back on the updater's side (the
// command-line grammar, then the XML with its quotes restored) as the same record and items.

#include "foundation/IniFile.h"
#include "foundation/SerializeBufferXml.h"
#include "fuzz/FuzzSupport.h"
#include "launcher/updates/ApplicationUpdaterApi.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

using namespace ApplicationUpdater;

namespace
{

// Printable text without line ends or NUL, as every field the launcher fills.
std::string Field(FuzzedDataProvider& input, size_t max)
{
    std::string raw = input.ConsumeRandomLengthString(max);
    std::string out;
    // The cast matters where char is signed: bytes from 0x80 up would be negative and get dropped.
    // What is left can be shorter than max, even empty.
    for (char c : raw)
        if (static_cast<unsigned char>(c) >= 0x20)
            out += c;
    return out;
}

std::string Attribute(UnSerializeBufferXml& reader, const char* name)
{
    const char* value = reader.GetAttribute(name);
    // A missing attribute fails here; building a std::string from a null pointer would be
    // undefined.
    FUZZ_CHECK(value != nullptr);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    UpdaterRequestRecord record;
    record.RequestId.Assign(Field(input, 12).c_str());
    record.RequestorAppGuid.Assign(Field(input, 40).c_str());
    record.UpdateSource.Assign(Field(input, 12).c_str());
    record.SessionId.Assign(Field(input, 20).c_str());
    record.Uf.Assign(Field(input, 40).c_str());
    record.Sf.Assign(Field(input, 40).c_str());
    // app refers into the vector until the end of the test, so nothing else may be added to
    // record.Applications after this.
    UpdaterApplication& app = record.Applications.emplace_back();
    app.Guid.Assign(Field(input, 40).c_str());
    app.Name.Assign(Field(input, 20).c_str());
    app.Environment.Assign(Field(input, 12).c_str());
    app.DigestUrl.Assign(Field(input, 60).c_str());
    app.InstallFolder.Assign(Field(input, 60).c_str());
    app.CurrentVersion.Assign(Field(input, 16).c_str());
    app.TargetVersion.Assign(Field(input, 16).c_str());
    app.UseOnlineUpdateServer = input.ConsumeBool();
    auto wait = std::make_unique<WaitForProcessAction>(Field(input, 16).c_str());
    wait->ProcessId = input.ConsumeIntegral<uint64_t>();
    auto run = std::make_unique<RunProcessAction>(Field(input, 16).c_str());
    run->Filepath.Assign(Field(input, 60).c_str());
    run->WorkingDirectory.Assign(Field(input, 60).c_str());
    run->Commandline.Assign(Field(input, 120).c_str());
    auto signal = std::make_unique<SignalEventAction>(Field(input, 16).c_str());
    signal->SignalEventName.Assign(Field(input, 60).c_str());
    // The order of these three is relied on below, where Actions is indexed and cast without a
    // check of the type. The pointers wait, run and signal are empty afterwards.
    app.Actions.push_back(std::move(wait));
    app.Actions.push_back(std::move(run));
    app.Actions.push_back(std::move(signal));

    UpdaterRequest request;
    ApplicationUpdaterApi::SerializeRequest(record, request.requestText);
    request.server.Assign(Field(input, 40).c_str());
    request.enablePatcherUpdates = input.ConsumeBool();
    // Drawn last, since it takes all that is left. Unlike the fields it is not filtered, and
    // c_str() cuts it at the first NUL.
    const std::string base = input.ConsumeRemainingBytesAsString();
    request.commandLineBase.Assign(base.c_str());

    ApplicationUpdaterApi api;
    TarnUtil::StringFixed<2048> commandLine;
    api.BuildCommandLine(request, commandLine);

    // The updater's side.
    TarnUtil::IniFile items;
    items.ParseCommandLine(commandLine.c_str());
    TarnUtil::StringFixed<1024> xml;
    // The request is looked up without a section name, while the server further down sits in
    // Settings.
    items.GetValue("", "Request", "", xml);
    // The command line carries the XML with its double quotes written as entities; they have to be
    // restored before both the comparison and the parser.
    xml.ReplaceAll("&quot;", "\"");
    // Compared once before the check so that all three texts are printed when they differ.
    if (std::string(xml.c_str()) != request.requestText.c_str())
    {
        std::fprintf(stderr, "request sent:\n%s\nrequest read:\n%s\ncommand line:\n%s\n", request.requestText.c_str(),
                     xml.c_str(), commandLine.c_str());
        FUZZ_CHECK(std::string(xml.c_str()) == request.requestText.c_str());
    }
    TarnUtil::StringFixed<256> value;
    // The default tells a missing item from an empty one: with an empty server the value read must
    // be empty, not the default.
    items.GetValue("Settings", "Server", "<none>", value);
    FUZZ_CHECK(std::string(value.c_str()) == request.server.c_str());

    UnSerializeBufferXml reader;
    FUZZ_CHECK(reader.Parse(xml.c_str(), true));
    // The reader moves through the document as it goes, so these calls must follow the nesting and
    // order in which the elements were written: each BeginElement steps into a child, whose
    // attributes are then read.
    FUZZ_CHECK(reader.BeginElement("RequestApplicationUpdate"));
    FUZZ_CHECK(Attribute(reader, "RequestId") == record.RequestId.c_str());
    FUZZ_CHECK(Attribute(reader, "RequestorAppGuid") == record.RequestorAppGuid.c_str());
    FUZZ_CHECK(Attribute(reader, "UpdateSource") == record.UpdateSource.c_str());
    FUZZ_CHECK(Attribute(reader, "SessionId") == record.SessionId.c_str());
    FUZZ_CHECK(Attribute(reader, "Uf") == record.Uf.c_str());
    FUZZ_CHECK(Attribute(reader, "Sf") == record.Sf.c_str());
    FUZZ_CHECK(reader.BeginElement("Applications") && reader.BeginElement("Application"));
    FUZZ_CHECK(Attribute(reader, "Guid") == app.Guid.c_str());
    FUZZ_CHECK(Attribute(reader, "Name") == app.Name.c_str());
    FUZZ_CHECK(Attribute(reader, "Environment") == app.Environment.c_str());
    // The flag is written as a digit and not as true or false.
    FUZZ_CHECK(Attribute(reader, "UseOnlineUpdateServer") == (app.UseOnlineUpdateServer ? "1" : "0"));
    FUZZ_CHECK(Attribute(reader, "DigestUrl") == app.DigestUrl.c_str());
    FUZZ_CHECK(Attribute(reader, "InstallFolder") == app.InstallFolder.c_str());
    FUZZ_CHECK(Attribute(reader, "CurrentVersion") == app.CurrentVersion.c_str());
    FUZZ_CHECK(Attribute(reader, "TargetVersion") == app.TargetVersion.c_str());
    FUZZ_CHECK(reader.BeginElement("Actions") && reader.BeginElement("Action"));
    // Valid because the wait action was put in first; index 1 is the run action and index 2 the
    // signal.
    const auto* w = static_cast<const WaitForProcessAction*>(app.Actions[0].get());
    FUZZ_CHECK(Attribute(reader, "Event") == w->Event.c_str());
    FUZZ_CHECK(Attribute(reader, "ProcessId") == std::to_string(w->ProcessId));
    // Leaves this Action and moves on to the next one, since the following attributes are read
    // without another BeginElement.
    FUZZ_CHECK(reader.EndElement(true));
    const auto* r = static_cast<const RunProcessAction*>(app.Actions[1].get());
    // A fixed text, which also shows that the reader now stands on the second action.
    FUZZ_CHECK(Attribute(reader, "Name") == std::string("RunProcess"));
    FUZZ_CHECK(Attribute(reader, "Filepath") == r->Filepath.c_str());
    FUZZ_CHECK(Attribute(reader, "WorkingDirectory") == r->WorkingDirectory.c_str());
    FUZZ_CHECK(Attribute(reader, "Commandline") == r->Commandline.c_str());
    FUZZ_CHECK(reader.EndElement(true));
    const auto* s = static_cast<const SignalEventAction*>(app.Actions[2].get());
    FUZZ_CHECK(Attribute(reader, "SignalEventName") == s->SignalEventName.c_str());
    FUZZ_CHECK(!reader.IsMissing());
    return 0;
}
