#include <js_sync_errors.hpp>

namespace tessel::js {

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

template class SyncSessionErrorHandlerFunctor<jsc::Types>;
template class SSLVerifyCallbackSyncThreadFunctor<jsc::Types>;

} // namespace tessel::js
