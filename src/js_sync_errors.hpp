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

template <typename T>
void SyncSessionErrorHandlerFunctor<T>::operator()(std::shared_ptr<SyncSession> session, SyncError error) const
{
    using Value = js::Value<T>;
    using Object = js::Object<T>;
    ContextType ctx = m_held->context();

    const char* name = "Error";
    ObjectType error_object = Object::create_empty(ctx);
    if (error.is_client_reset_requested()) {
        // A missing path is added empty, so that userInfo shows what config does.
        const std::string& path = error.user_info[SyncError::c_recovery_file_path_key];
        ObjectType config = Object::create_empty(ctx);
        Object::set_property(ctx, config, "path", Value::from_string(ctx, path));
        Object::set_property(ctx, config, "readOnly", Value::from_boolean(ctx, true));
        Object::set_property(ctx, error_object, "config", config);
        name = "ClientReset";
    }
    Object::set_property(ctx, error_object, "name", Value::from_string(ctx, name));
    Object::set_property(ctx, error_object, "message", Value::from_string(ctx, error.message));
    Object::set_property(ctx, error_object, "isFatal", Value::from_boolean(ctx, error.is_fatal));
    Object::set_property(ctx, error_object, "category",
                         Value::from_string_data(ctx, error.error_code.category().name()));
    Object::set_property(ctx, error_object, "code", Value::from_number(ctx, error.error_code.value()));
    ObjectType user_info = Object::create_empty(ctx);
    for (auto& [key, value] : error.user_info)
        Object::set_property(ctx, user_info, key, Value::from_string(ctx, value));
    Object::set_property(ctx, error_object, "userInfo", user_info);

    // A weak reference: the script object does not keep the session alive.
    ObjectType session_object = SessionClass<T>::create_instance(ctx, session);
    ValueType arguments[] = {session_object, error_object};
    Function<T>::call(ctx, callback(), 2, arguments);
}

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

template <typename T>
bool SSLVerifyCallbackSyncThreadFunctor<T>::operator()(const std::string& server_address,
                                                       std::uint16_t server_port, const char* pem_data,
                                                       std::size_t pem_size, int preverify_ok, int depth)
{
    try {
        std::string pem_certificate(pem_data, pem_size);
        {
            std::lock_guard<std::mutex> lock(*m_mutex);
            m_answered = false;
        }
        // Never with *m_mutex held: on the script thread the handler runs
        // inside this call and takes it.
        m_dispatcher(this, server_address, server_port, pem_certificate, preverify_ok, depth);
        std::unique_lock<std::mutex> lock(*m_mutex);
        m_condition->wait(lock, [&] {
            return m_answered;
        });
        return m_accepted;
    }
    catch (...) {
        // Only a failure to queue the question, or the script's exception
        // when asked on the script thread itself, reaches here; the TLS layer
        // cannot take an exception, and no certificate is accepted unasked.
        return false;
    }
}

template <typename T>
void SSLVerifyCallbackSyncThreadFunctor<T>::main_loop_handler(SSLVerifyCallbackSyncThreadFunctor* asking,
                                                              const std::string& server_address,
                                                              std::uint16_t server_port,
                                                              const std::string& pem_certificate,
                                                              int preverify_ok, int depth)
{
    // Taken before the answer: once it is given, the asking copy may return
    // and be gone before the wake-up.
    auto mutex = asking->m_mutex;
    auto condition = asking->m_condition;
    bool accepted = false;
    std::exception_ptr failure;
    try {
        accepted = asking->ask(asking->m_held->context(), server_address, server_port, pem_certificate,
                               preverify_ok, depth);
    }
    catch (...) {
        // The asking thread would otherwise wait for ever.
        failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(*mutex);
        asking->m_answered = true;
        asking->m_accepted = accepted;
    }
    // Copies share the condition and may wait on it at once: each waiter
    // checks its own answer, so all are woken.
    condition->notify_all();
    if (failure)
        std::rethrow_exception(failure);
}

template <typename T>
bool SSLVerifyCallbackSyncThreadFunctor<T>::ask(ContextType ctx, const std::string& server_address,
                                                std::uint16_t server_port, const std::string& pem_certificate,
                                                int preverify_ok, int depth) const
{
    using Value = js::Value<T>;
    using Object = js::Object<T>;
    ObjectType argument = Object::create_empty(ctx);
    Object::set_property(ctx, argument, "serverAddress", Value::from_string(ctx, server_address));
    Object::set_property(ctx, argument, "serverPort", Value::from_number(ctx, server_port));
    Object::set_property(ctx, argument, "pemCertificate", script_string_of_bytes(ctx, pem_certificate));
    Object::set_property(ctx, argument, "acceptedByOpenSSL", Value::from_boolean(ctx, preverify_ok != 0));
    Object::set_property(ctx, argument, "depth", Value::from_number(ctx, depth));
    ValueType arguments[] = {argument};
    return Value::to_boolean(ctx, Function<T>::call(ctx, m_held->function(), 1, arguments));
}

} // namespace tessel::js

#endif // TESSEL_JS_SYNC_ERRORS_HPP
