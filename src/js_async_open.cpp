/*
 * Opens a synchronised Tessel for a script and reports the end through a callback. async_open
 * checks the arguments and config, puts the script's callback and schema data into a shared
 * Completion, then starts a task whose dispatcher holds that Completion. When the task ends, the
 * Completion turns an error into a script error object, or a thread-safe reference into a script
 * Tessel handle, and calls the script. Meanwhile the script has a task object, through which it
 * can watch the download or cancel.
 */
#include <js_async_open.hpp>

#include <js_sync_session.hpp>
#include <js_tessel.hpp>

#include <shared_tessel.hpp>
#include <sync/async_open_task.hpp>
#include <sync/sync_config.hpp>
#include <sync/sync_user.hpp>
#include <util/event_loop_dispatcher.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace tessel::js {

namespace async_open_detail {

// What the open's completion needs of the script: its function, the `this`
// of the call, and the schema's defaults and constructors for the handle's
// binding context. Let go on the script thread, whichever thread drops the
// last reference.
template <typename T>
struct Completion {
    // Retains the global context behind ctx, because the completion can run long after the call
    // that ctx belongs to has returned.
    Completion(typename T::ContextType ctx, typename T::FunctionType callback, typename T::ObjectType this_object,
               bool schema_given, ObjectDefaultsMap<T>&& defaults, ConstructorMap<T>&& constructors)
        : context(JSGlobalContextRetain(JSContextGetGlobalContext(ctx)))
        , callback(ctx, callback)
        , this_object(ctx, this_object)
        , schema_given(schema_given)
        , defaults(std::move(defaults))
        , constructors(std::move(constructors))
    {
    }
    ~Completion()
    {
        // Emptied by hand because members are destroyed after this body ends, when the context
        // would already be released; the script values must go while it is still held.
        defaults.clear();
        constructors.clear();
        callback = {};
        this_object = {};
        JSGlobalContextRelease(context);
    }

    static std::shared_ptr<Completion> make(typename T::ContextType ctx, typename T::FunctionType callback,
                                            typename T::ObjectType this_object, bool schema_given,
                                            ObjectDefaultsMap<T>&& defaults, ConstructorMap<T>&& constructors)
    {
        // The custom deleter hands the raw pointer to run_on_script_thread, and the destructor
        // runs there. A plain shared_ptr or make_shared would lose that hop.
        return std::shared_ptr<Completion>(new Completion(ctx, callback, this_object, schema_given,
                                                          std::move(defaults), std::move(constructors)),
                                           [](Completion* completion) {
                                               jsc::run_on_script_thread(
                                                   [](void* p) { delete static_cast<Completion*>(p); }, completion);
                                           });
    }

    // callback(undefined, {message, errorCode: 1}) with the call's `this`:
    // whatever failed, scripts see one code.
    void fail(const std::string& message) const
    {
        using Value = js::Value<T>;
        auto error = Object<T>::create_empty(context);
        Object<T>::set_property(context, error, "message", Value::from_string(context, message));
        Object<T>::set_property(context, error, "errorCode", Value::from_number(context, 1));
        typename T::ValueType arguments[] = {Value::from_undefined(context), error};
        Function<T>::call(context, callback, this_object, 2, arguments);
    }

    // Not const, unlike fail: the success path moves defaults and constructors out, so it can run
    // once per Completion. On an error the reference is left unused.
    void operator()(ThreadSafeReference<Tessel>&& reference, std::exception_ptr error)
    {
        using Value = js::Value<T>;
        if (error) {
            try {
                std::rethrow_exception(error);
            }
            catch (const std::exception& e) {
                fail(Exception<T>::message(e));
            }
            return;
        }
        auto tessel = Tessel::get_shared_tessel(std::move(reference), AbstractExecutionContextID(context));
        // Set before the handle becomes a script object, so the callback already finds the
        // schema's defaults and constructors in place. The next statement moves tessel away, which
        // also forces this order.
        TesselClass<T>::set_binding_context(context, tessel, schema_given, std::move(defaults),
                                            std::move(constructors));
        typename T::ValueType arguments[] = {TesselClass<T>::create_instance(context, std::move(tessel), true),
                                             Value::from_null(context)};
        Function<T>::call(context, callback, 2, arguments);
    }

    typename T::GlobalContextType context;
    Protected<typename T::FunctionType> callback;
    Protected<typename T::ObjectType> this_object;
    bool schema_given;
    ObjectDefaultsMap<T> defaults;
    ConstructorMap<T> constructors;
};

} // namespace async_open_detail

// Sets no native constructor, so scripts cannot use new on this class; its objects come from
// async_open.
template <typename T>
AsyncOpenTaskClass<T>::AsyncOpenTaskClass()
{
    this->name = "AsyncOpenTask";
    this->methods = {
        {"addDownloadNotification", wrap<&AsyncOpenTaskClass<T>::add_download_notification>},
        {"cancel", wrap<&AsyncOpenTaskClass<T>::cancel>},
    };
}

// Failures found here go two ways: a config without sync or an incompatible file throws to the
// caller, while a user already in the error state is reported to the callback.
template <typename T>
void AsyncOpenTaskClass<T>::async_open(ContextType ctx, ObjectType this_object, Args& args, Return& result)
{
    using Completion = async_open_detail::Completion<T>;
    args.validate_maximum(2);
    // The callback is the last argument: index 1 for (config, callback), index 0 for (callback).
    // The same choice below passes 1 or 0 as the config's argument count, so the callback is not
    // taken for a config.
    auto callback = Value<T>::validated_to_function(ctx, args[args.count == 2 ? 1 : 0]);

    Tessel::Config config;
    ObjectDefaultsMap<T> defaults;
    ConstructorMap<T> constructors;
    bool schema_given = TesselClass<T>::get_tessel_config(ctx, args.count == 2 ? 1 : 0, args.values, config,
                                                          defaults, constructors);
    if (!config.sync_config)
        throw std::logic_error("_asyncOpen can only be used on a synchronized Tessel.");

    auto completion =
        Completion::make(ctx, callback, this_object, schema_given, std::move(defaults), std::move(constructors));
    // The user may be null, so it is tested before its state. Here the callback runs before
    // async_open returns, and the script gets no task object.
    if (config.sync_config->user && config.sync_config->user->state() == SyncUser::State::Error) {
        completion->fail("Cannot asynchronously open synced Tessel because the associated session previously "
                         "experienced a fatal error");
        return;
    }

    std::shared_ptr<AsyncOpenTask> task;
    try {
        task = Tessel::get_synchronized_tessel(config);
    }
    catch (const TesselFileException& e) {
        // This call has to leave by an exception: task is still null here, and the start below
        // dereferences it.
        throw_incompatible_synced_tessel_error<T>(ctx, config, e);
    }
    task->start(util::EventLoopDispatcher<void(ThreadSafeReference<Tessel>&&, std::exception_ptr)>(
        [completion](ThreadSafeReference<Tessel>&& reference, std::exception_ptr error) {
            (*completion)(std::move(reference), std::move(error));
        }));
    // The script object is given a heap-allocated shared_ptr, not the task itself, so its internal
    // pointer is dereferenced twice to reach the task, as cancel does.
    result.set(T::template ObjectWrap<AsyncOpenTaskClass<T>>::create_instance(
        ctx, new std::shared_ptr<AsyncOpenTask>(std::move(task))));
}

template <typename T>
void AsyncOpenTaskClass<T>::add_download_notification(ContextType ctx, ObjectType object, Args& args, Return&)
{
    args.validate_maximum(1);
    auto callback = Value<T>::validated_to_function(ctx, args[0]);
    auto& task = *T::template ObjectWrap<AsyncOpenTaskClass<T>>::get_internal(ctx, object);
    // Figures of a state download under way are not reliable yet and reach
    // no callback; the first reliable report is the first call.
    task->register_download_progress_notifier(util::EventLoopDispatcher<void(std::uint64_t, std::uint64_t)>(
        sync_session_detail::ProgressCallback<T>{hold_for_sync_threads(ctx, callback)}));
}

template <typename T>
void AsyncOpenTaskClass<T>::cancel(ContextType ctx, ObjectType object, Args&, Return&)
{
    (*T::template ObjectWrap<AsyncOpenTaskClass<T>>::get_internal(ctx, object))->cancel();
}

template struct AsyncOpenTaskClass<jsc::Types>;

} // namespace tessel::js
