#pragma once

// The native side of one script object: a table of named methods whose string arguments are converted to
// the members' declared types. Names match without regard to case. Main thread only.

#include "foundation/String.h"
#include "webui/ExternalCommandInterface.h"

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace TarnUtil
{
// White space skipped; a '-' counts only when a digit follows it and then negates the value modulo 2^64
// (otherwise the result is 0); one optional '+'; decimal digits accumulated modulo 2^64 up to the first
// other character.
uint64_t StringToUInt64(const char* text);
} // namespace TarnUtil

// How one script argument's text becomes a value of the member's declared type. A missing argument
// arrives as the empty text.
template <class T> struct ScriptArgument;

template <> struct ScriptArgument<TarnUtil::StringFixed<32>>
{
    static TarnUtil::StringFixed<32> Convert(const char* text) { return TarnUtil::StringFixed<32>(text); }
};

template <> struct ScriptArgument<int>
{
    static int Convert(const char* text) { return TarnUtil::StringToInt(text, nullptr); }
};

template <> struct ScriptArgument<unsigned int>
{
    static unsigned int Convert(const char* text)
    {
        return static_cast<unsigned int>(TarnUtil::StringToInt(text, nullptr));
    }
};

template <> struct ScriptArgument<uint64_t>
{
    static uint64_t Convert(const char* text) { return TarnUtil::StringToUInt64(text); }
};

class BaseExternalCommandProcessor
{
public:
    static constexpr const char* kLogChannel = "#ExternalCommandProcessor.log";

    // One registered method.
    class BaseMethodInvoker
    {
    public:
        virtual ~BaseMethodInvoker() = default;
        virtual void Invoke(const ScriptArgumentList& args) = 0;

        const char* GetName() const { return m_name.GetData(); }

    protected:
        explicit BaseMethodInvoker(const char* methodName);

    private:
        friend class BaseExternalCommandProcessor;

        TarnUtil::StringFixed<32> m_name;
        BaseMethodInvoker* m_chainNext = nullptr;
        int32_t m_hash = 0;
        BaseMethodInvoker* m_previous = nullptr;
        BaseMethodInvoker* m_next = nullptr;
    };

    // Calls member of processor with the arguments converted in order; items beyond the declared count are
    // ignored.
    template <class T, class... A> class TypedInvoker final : public BaseMethodInvoker
    {
    public:
        using Member = void (T::*)(const A&...);

        TypedInvoker(const char* methodName, T* processor, Member member)
            : BaseMethodInvoker(methodName), m_processor(processor), m_member(member)
        {
        }

        void Invoke(const ScriptArgumentList& args) override
        {
            const char* texts[sizeof...(A) + 1];
            const auto* node = args.GetFirst();
            for (size_t i = 0; i < sizeof...(A); ++i)
            {
                texts[i] = node ? node->value.GetData() : "";
                node = node ? node->next : nullptr;
            }
            Call(texts, std::index_sequence_for<A...>{});
        }

    private:
        template <size_t... I> void Call(const char* const* texts, std::index_sequence<I...>)
        {
            // Braced initialisation converts the arguments left to right.
            std::tuple<A...> values{ScriptArgument<A>::Convert(texts[I])...};
            (m_processor->*m_member)(std::get<I>(values)...);
        }

        T* m_processor;
        Member m_member;
    };

    explicit BaseExternalCommandProcessor(const char* objectName);
    virtual ~BaseExternalCommandProcessor();
    BaseExternalCommandProcessor(const BaseExternalCommandProcessor&) = delete;
    BaseExternalCommandProcessor& operator=(const BaseExternalCommandProcessor&) = delete;

    // Sets the object's initial properties in one view.
    virtual void BindProperties(ExternalCommandInterface& view) = 0;

    // Calls the method when it is registered, with source as the current source during the call; an
    // unregistered method does nothing. True when a method was called.
    bool InvokeMethod(ExternalCommandInterface* source, const char* methodName,
                      const ScriptArgumentList& args);
    BaseMethodInvoker* FindMethod(const char* methodName) const;
    // Appends the method names in registration order.
    void GetMethodNames(ScriptArgumentList& out) const;

    const char* GetObjectName() const { return m_objectName.GetData(); }
    // The view of the call in progress (null for calls that do not come from a view).
    ExternalCommandInterface* GetCurrentSource() const { return m_currentSource; }

protected:
    // Registers member (of the processor class T, taking its arguments as const references) under
    // methodName. Processors register their methods in their constructors.
    template <class T, class... A> void RegisterMethod(const char* methodName, void (T::*member)(const A&...))
    {
        static_assert(std::is_base_of_v<BaseExternalCommandProcessor, T>, "a member of a processor");
        static_assert(((std::is_same_v<A, TarnUtil::StringFixed<32>> || std::is_same_v<A, int> ||
                        std::is_same_v<A, unsigned int> || std::is_same_v<A, uint64_t>)&&...),
                      "arguments are strings, int, unsigned or unsigned 64-bit");
        LogRegistration(methodName);
        AddMethod(new TypedInvoker<T, A...>(methodName, static_cast<T*>(this), member));
    }
    // Takes the invoker. A name already registered (compared without regard to case) keeps its first
    // invoker and the new one is deleted; false then.
    bool AddMethod(BaseMethodInvoker* invoker);

private:
    friend class ExternalCommandManager;
    static constexpr int kMethodBuckets = 4;

    void LogRegistration(const char* methodName) const;

    // Link and hash in the manager's table.
    BaseExternalCommandProcessor* m_chainNext = nullptr;
    int32_t m_hash = 0;
    BaseMethodInvoker* m_buckets[kMethodBuckets] = {};
    BaseMethodInvoker* m_firstMethod = nullptr;
    BaseMethodInvoker* m_lastMethod = nullptr;
    ExternalCommandInterface* m_currentSource = nullptr;
    TarnUtil::StringFixed<32> m_objectName;
};
