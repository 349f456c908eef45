#ifndef TESSEL_JS_ASYNC_OPEN_HPP
#define TESSEL_JS_ASYNC_OPEN_HPP

#include <js_class.hpp>
#include <js_sync.hpp>
#include <jsc/jsc_types.hpp>

#include <memory>

// `Tessel._asyncOpen` and the script class AsyncOpenTask: a synchronised
// file handed to the script only once the server's data is in it.
namespace tessel::js {

template <typename T>
struct AsyncOpenTaskClass : ClassDefinition<T, std::shared_ptr<AsyncOpenTask>> {
    using ContextType = typename T::ContextType;
    using ObjectType = typename T::ObjectType;
    using Args = Arguments<T>;
    using Return = ReturnValue<T>;

    AsyncOpenTaskClass();

    // `Tessel._asyncOpen([config,] callback)`, a static member of the Tessel
    // constructor.
    static void async_open(ContextType, ObjectType, Args&, Return&);

    static void add_download_notification(ContextType, ObjectType, Args&, Return&);
    static void cancel(ContextType, ObjectType, Args&, Return&);
};

extern template struct AsyncOpenTaskClass<jsc::Types>;

} // namespace tessel::js

#endif // TESSEL_JS_ASYNC_OPEN_HPP
