#ifndef TESSEL_JS_SYNC_ERRORS_HPP
#define TESSEL_JS_SYNC_ERRORS_HPP

#include <js_sync.hpp>
#include <js_tessel.hpp>
#include <jsc/jsc_class.hpp>

#include <sync/sync_config.hpp>
#include <util/event_loop_dispatcher.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

// The two script callbacks of a sync configuration that sync threads call:
// the error callback and the certificate check.
namespace tessel::js {

// A script string with every byte of `bytes`: the engine's strings are made
// from C strings, which would end at a zero byte, so text holding one goes
// through a JSON string literal instead.
inline JSValueRef script_string_of_bytes(JSContextRef ctx, const std::string& bytes)
{
    if (bytes.find('\0') == std::string::npos)
        return JSValueMakeString(ctx, String<JscTypes>(bytes));
    static const char hex[] = "0123456789abcdef";
    std::string literal = "\"";
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += c;
        }
        else if (byte < 0x20) {
            literal += "\\u00";
            literal += hex[byte >> 4];
            literal += hex[byte & 15];
        }
        else {
            literal += c;
        }
    }
    literal += '"';
    if (JSValueRef value = JSValueMakeFromJSONString(ctx, String<JscTypes>(literal)))
        return value;
    // Not UTF-8: the engine's own reading of the bytes, as for any string.
    return JSValueMakeString(ctx, String<JscTypes>(bytes));
}

// The script's "error" callback as a session's error handler: turns a session
// error into a script error object and calls the function with a Session
// object and it. Made on the script thread and wrapped in a dispatcher of
// that thread; copies may be held anywhere, but only that thread calls one.
template <typename T>
class SyncSessionErrorHandlerFunctor {
public:
    using ContextType = typename T::ContextType;
    using FunctionType = typename T::FunctionType;
    using ObjectType = typename T::ObjectType;
    using ValueType = typename T::ValueType;

    SyncSessionErrorHandlerFunctor(ContextType ctx, FunctionType callback)
        : m_held(hold_for_sync_threads(ctx, callback))
    {
    }

    // A script exception from the callback or from the error object passes
    // to the caller as Exception.
    void operator()(std::shared_ptr<SyncSession> session, SyncError error) const;

    // The very function the script configured.
    FunctionType callback() const noexcept
    {
        return m_held->function();
    }

private:
    std::shared_ptr<HeldFunction> m_held;
};

// The script's certificate check as a session's verify callback. A sync
// thread calls it and waits while the script thread runs the function; the
// script's answer is what the call returns. Made on the script thread.
// Copies share the function, the dispatcher and the wait, and each keeps its
// own answer: the copy that asks is the one the answer is written into.
template <typename T>
class SSLVerifyCallbackSyncThreadFunctor {
public:
    using ContextType = typename T::ContextType;
    using FunctionType = typename T::FunctionType;
    using ObjectType = typename T::ObjectType;
    using ValueType = typename T::ValueType;

    SSLVerifyCallbackSyncThreadFunctor(ContextType ctx, FunctionType callback)
        : m_held(hold_for_sync_threads(ctx, callback))
        , m_dispatcher(&main_loop_handler)
    {
    }
    SSLVerifyCallbackSyncThreadFunctor(const SSLVerifyCallbackSyncThreadFunctor& other)
        : m_held(other.m_held)
        , m_dispatcher(other.m_dispatcher)
        , m_mutex(other.m_mutex)
        , m_condition(other.m_condition)
    {
    }
    SSLVerifyCallbackSyncThreadFunctor& operator=(const SSLVerifyCallbackSyncThreadFunctor&) = delete;

    // Any thread; one question at a time per copy. True accepts the
    // certificate. Blocks until the script thread has answered, so that
    // thread's run loop must turn. Any failure on the way answers no.
    bool operator()(const std::string& server_address, std::uint16_t server_port, const char* pem_data,
                    std::size_t pem_size, int preverify_ok, int depth);

    // The script thread, through the dispatcher: asks the function and
    // answers `asking`. A script exception answers no and then leaves the
    // delivery, as other callbacks' exceptions do.
    static void main_loop_handler(SSLVerifyCallbackSyncThreadFunctor* asking, const std::string& server_address,
                                  std::uint16_t server_port, const std::string& pem_certificate, int preverify_ok,
                                  int depth);

private:
    bool ask(ContextType ctx, const std::string& server_address, std::uint16_t server_port,
             const std::string& pem_certificate, int preverify_ok, int depth) const;

    std::shared_ptr<HeldFunction> m_held;
    util::EventLoopDispatcher<void(SSLVerifyCallbackSyncThreadFunctor*, const std::string&, std::uint16_t,
                                   const std::string&, int, int)>
        m_dispatcher;
    // Guarded by *m_mutex.
    bool m_answered = false;
    bool m_accepted = false;
    std::shared_ptr<std::mutex> m_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::condition_variable> m_condition = std::make_shared<std::condition_variable>();
};

extern template class SyncSessionErrorHandlerFunctor<jsc::Types>;
extern template class SSLVerifyCallbackSyncThreadFunctor<jsc::Types>;

} // namespace tessel::js

#endif // TESSEL_JS_SYNC_ERRORS_HPP
