#ifndef TESSEL_JS_RESULTS_HPP
#define TESSEL_JS_RESULTS_HPP

#include <js_collection.hpp>

#include <sync/partial_sync.hpp>

#include <algorithm>
#include <iterator>
#include <string>

namespace tessel::js {

// The live answer to a query, or a view of a list or of other results, as the
// script sees it: the shared collection members, its query's description,
// one property set on all its objects, and subscription. Scripts cannot
// construct one. Script thread only.
template <typename T>
struct ResultsClass : ClassDefinition<T, Results<T>, CollectionClass<T>>, CollectionMethods<T, ResultsClass<T>> {
    using ContextType = typename T::ContextType;
    using ObjectType = typename T::ObjectType;
    using ValueType = typename T::ValueType;
    using Args = Arguments<T>;
    using Return = ReturnValue<T>;
    using Methods = CollectionMethods<T, ResultsClass<T>>;

    ResultsClass();

    // A new script object over `results`, with no listeners.
    static ObjectType create_instance(ContextType ctx, tessel::Results results)
    {
        return T::template ObjectWrap<ResultsClass<T>>::create_instance(ctx, new Results<T>(std::move(results)));
    }

    static void description(ContextType, ObjectType, Args&, Return&);
    static void update(ContextType, ObjectType, Args&, Return&);
    static void subscribe(ContextType, ObjectType, Args&, Return&);

    // The options of `subscribe(nameOrOptions)` over `results`.
    static partial_sync::SubscriptionOptions subscription_options(ContextType ctx, tessel::Results& results,
                                                                 ValueType value);
};

extern template struct CollectionMethods<jsc::Types, ResultsClass<jsc::Types>>;
extern template struct ResultsClass<jsc::Types>;

} // namespace tessel::js

#endif // TESSEL_JS_RESULTS_HPP
