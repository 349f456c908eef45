#ifndef TESSEL_JS_TESSEL_HPP
#define TESSEL_JS_TESSEL_HPP

#include <js_class.hpp>
#include <js_schema.hpp>
#include <jsc/jsc_class.hpp>

#include <binding_context.hpp>
#include <shared_tessel.hpp>

#include <array>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace tessel {
class List;
class Object;
class Results;
class SyncManager;
class Tessel;
struct Property;
} // namespace tessel

namespace tessel::js {

// The database's file "default.tessel" in the Documents directory, unless a
// script set another path. Process-wide; script thread only.
std::string default_path();
// An empty path makes the next read compute the default again.
void assign_default_path(std::string path);

// The type of a property as the binding's messages name it: "number?[]" for
// a nullable list of numbers, the object type's name for links.
std::string js_type_name_for_property_type(const Property& property);

// The base of databases and collections; no members of its own.
template <typename T>
struct ObservableClass : ClassDefinition<T, void> {
    ObservableClass()
    {
        this->name = "Observable";
    }
};

template <typename T>
struct CollectionClass : ClassDefinition<T, void, ObservableClass<T>> {
    CollectionClass()
    {
        this->name = "Collection";
    }
};

// Stored objects, lists and results (see js_object.hpp, js_collection.hpp,
// js_list.hpp, js_results.hpp).
template <typename T>
struct TesselObjectClass;
template <typename T>
struct ListClass;
template <typename T>
struct ResultsClass;

// A relative path is taken in the Documents directory; an empty one, or one
// starting with "/" or ".", stays as it is.
std::string resolve_tessel_path(const std::string& path);

// A script's "schemaVersion": cut toward zero, negative gives 0. All bits set
// mean "no version" to the object store, so that value and what lies above
// it are refused rather than silently taken for it.
uint64_t schema_version_from_number(double number);

// A file upgraded from a format that stored dates in seconds holds them as
// milliseconds-since-epoch seconds; this turns every single date of the
// handle's schema into seconds and nanoseconds, all in one write transaction
// so that a failure leaves every value as it was. Lists of dates are left
// alone.
void repair_dates_of_old_format(tessel::Tessel& tessel);

// Drops cached handles, removes the Documents directory's database files,
// logs every sync user out and gives the sync manager a fresh test directory.
void clear_test_state();

// The one-time setup of the process's sync manager, with `user_agent` as the
// binding's part of the user agent and its files under `base_path`.
void configure_sync_manager(const std::string& base_path, const std::string& user_agent);

// A script function held by a callback that the object store keeps: kept
// from the collector, with its global context, for as long as any copy of
// the callback lives, which may be longer than the script's own references.
// Script thread only.
class HeldFunction {
public:
    HeldFunction(JSContextRef ctx, JSObjectRef function) noexcept
        : m_context(JSGlobalContextRetain(JSContextGetGlobalContext(ctx)))
        , m_function(function)
    {
        JSValueProtect(m_context, m_function);
    }
    HeldFunction(const HeldFunction&) = delete;
    HeldFunction& operator=(const HeldFunction&) = delete;
    ~HeldFunction()
    {
        JSValueUnprotect(m_context, m_function);
        JSGlobalContextRelease(m_context);
    }

    JSGlobalContextRef context() const noexcept
    {
        return m_context;
    }
    JSObjectRef function() const noexcept
    {
        return m_function;
    }

private:
    JSGlobalContextRef m_context;
    JSObjectRef m_function;
};

// A script function held by callbacks that sync threads keep: the last copy
// may go on any thread, and the function and its context are let go on the
// script thread.
inline std::shared_ptr<HeldFunction> hold_for_sync_threads(JSContextRef ctx, JSObjectRef function)
{
    return std::shared_ptr<HeldFunction>(new HeldFunction(ctx, function), [](HeldFunction* held) {
        jsc::run_on_script_thread([](void* p) { delete static_cast<HeldFunction*>(p); }, held);
    });
}

// The binding's delegate on one handle: the handle calls it on the script
// thread, and it calls the script's listeners. It also keeps the defaults and
// constructors of the handle's script schema. Owned by the handle; script
// thread only.
template <typename T>
class TesselDelegate final : public BindingContext {
public:
    using GlobalContextType = typename T::GlobalContextType;
    using ContextType = typename T::ContextType;
    using FunctionType = typename T::FunctionType;
    using ValueType = typename T::ValueType;
    // Insertion order; each function at most once, kept from the collector.
    using Listeners = std::list<Protected<FunctionType>>;

    TesselDelegate(std::weak_ptr<tessel::Tessel> tessel, GlobalContextType ctx)
        : m_context(JSGlobalContextRetain(ctx))
        , m_tessel(std::move(tessel))
    {
    }
    ~TesselDelegate() override
    {
        m_type_names = {};
        m_defaults.clear();
        m_constructors.clear();
        m_change.clear();
        m_schema.clear();
        m_before_notify.clear();
        m_tessel.reset();
        JSGlobalContextRelease(m_context);
    }

    void before_notify() override
    {
        notify(m_before_notify, "beforenotify");
    }
    // "change" means the database moved to a newer version. The object store
    // also calls this where the version stayed (a write that begins or is
    // cancelled while collection listeners exist), which a script must not
    // take for a commit.
    void did_change(const std::vector<ObserverState>&, const std::vector<void*>&, bool version_changed) override
    {
        if (version_changed)
            notify(m_change, "change");
    }
    void schema_did_change(const tessel::Schema& schema) override
    {
        if (m_schema.empty())
            return;
        ValueType value = js::Schema<T>::object_for_schema(m_context, schema);
        notify(m_schema, "schema", value);
    }

    void append_listener(Listeners& list, FunctionType function)
    {
        for (auto& entry : list)
            if (JSValueIsStrictEqual(m_context, entry, function))
                return;
        list.emplace_back(m_context, function);
    }
    void append_schema_listener(FunctionType function)
    {
        if (auto tessel = m_tessel.lock())
            tessel->read_group();
        append_listener(m_schema, function);
    }
    static void drop_listener(ContextType ctx, Listeners& list, FunctionType function)
    {
        list.remove_if([&](const Protected<FunctionType>& entry) {
            return JSValueIsStrictEqual(ctx, entry, function);
        });
    }

    // Calls a copy of `list`, so that listeners a listener adds or removes
    // change only the next delivery. A listener that throws ends it.
    void notify(const Listeners& list, const char* name, ValueType value = nullptr);

    GlobalContextType context() const noexcept
    {
        return m_context;
    }

    // The text of the script string `value`, a type name. A script names a
    // type with the same literal, the same engine string, on every call, and
    // reading its text took a call under the engine's lock: the last few
    // names are kept by their strings, each held from the collector so that
    // the same reference is the same text. A string is kept once it comes
    // back a second time with the same text, so names made anew on each call
    // cost no more than before. Only calls in the delegate's own context use
    // the names kept: a handle shared with another context, of another engine
    // heap perhaps, must not hold that heap's strings from this one's.
    std::string type_name(ContextType ctx, ValueType value)
    {
        if (ctx != m_context)
            return js::Value<T>::to_string(ctx, value);
        for (auto& entry : m_type_names) {
            if (ValueType(entry.value) == value)
                return entry.text;
        }
        std::string text = js::Value<T>::to_string(ctx, value);
        if (value == m_type_name_candidate && text == m_type_name_candidate_text) {
            auto& entry = m_type_names[m_next_type_name++ % m_type_names.size()];
            entry.value = Protected<ValueType>(m_context, value);
            entry.text = text;
            m_type_name_candidate = nullptr;
        }
        else {
            // Not held: only ever compared, with its text read again.
            m_type_name_candidate = value;
            m_type_name_candidate_text = text;
        }
        return text;
    }

    ObjectDefaultsMap<T> m_defaults;
    ConstructorMap<T> m_constructors;
    Listeners m_change;
    Listeners m_schema;
    Listeners m_before_notify;
    // The script's openings of the handle not yet closed (TesselOpening).
    size_t m_openings = 0;
    // Why the last compact() through the handle did not compact, or null.
    const char* m_why_not_compacted = nullptr;

private:
    struct TypeName {
        Protected<ValueType> value;
        std::string text;
    };

    GlobalContextType m_context;
    std::weak_ptr<tessel::Tessel> m_tessel;
    std::array<TypeName, 4> m_type_names;
    size_t m_next_type_name = 0;
    ValueType m_type_name_candidate = nullptr;
    std::string m_type_name_candidate_text;
};

// What a script object of the class "Tessel" holds: a database handle (or
// none once a migration function it was given has returned) and whether the
// object is one of the script's openings of it. Every `new Tessel` (and every
// asynchronous open) of a path the script has open with the same settings
// gets the same handle, as another opening: each closes on its own, and the
// handle closes with the last. The other objects the binding hands out for a
// handle (a listener's database, an object's) stand for the handle itself.
// The open openings are counted on the handle's delegate. Script thread only.
template <typename T>
class TesselOpening : public std::shared_ptr<tessel::Tessel> {
public:
    TesselOpening(std::shared_ptr<tessel::Tessel> tessel, bool opening)
        : std::shared_ptr<tessel::Tessel>(std::move(tessel))
        , m_open_opening(opening)
    {
        if (auto* delegate = counting_delegate())
            ++delegate->m_openings;
    }
    TesselOpening(const TesselOpening&) = delete;
    TesselOpening& operator=(const TesselOpening&) = delete;
    // An opening the script let go of without closing it counts no more.
    ~TesselOpening()
    {
        if (auto* delegate = counting_delegate())
            --delegate->m_openings;
    }

    // An opening that was closed; the handle may still be open.
    bool is_closed_opening() const noexcept
    {
        return m_closed;
    }
    // Closes this opening, and the handle when no other opening is open or
    // the object stands for the handle itself.
    void close()
    {
        if (m_closed)
            return;
        if (auto* delegate = counting_delegate()) {
            m_closed = true;
            if (--delegate->m_openings > 0)
                return;
        }
        else if (m_open_opening) {
            m_closed = true;
        }
        get()->close();
    }

private:
    bool m_open_opening;
    bool m_closed = false;

    TesselDelegate<T>* counting_delegate() const noexcept
    {
        if (!m_open_opening || m_closed || !*this || get()->is_closed())
            return nullptr;
        return dynamic_cast<TesselDelegate<T>*>(get()->m_binding_context.get());
    }
};

// The global constructor "Tessel"; its instances hold a database handle as
// above.
template <typename T>
struct TesselClass : ClassDefinition<T, TesselOpening<T>, ObservableClass<T>> {
    using ContextType = typename T::ContextType;
    using ObjectType = typename T::ObjectType;
    using ValueType = typename T::ValueType;
    using FunctionType = typename T::FunctionType;
    using Args = Arguments<T>;
    using Return = ReturnValue<T>;
    using Wrap = typename T::template ObjectWrap<TesselClass<T>>;
    using SharedTessel = std::shared_ptr<tessel::Tessel>;

    TesselClass();

    // The constructor with the other classes on it, also set as the global
    // "Tessel". An engine exception while setting a property is thrown as
    // Exception; what was set stays set.
    static ObjectType create_constructor(ContextType ctx);

    // The body of `new Tessel(configuration)`.
    static void construct(ContextType ctx, ObjectType this_object, Args& args);
    // Fills `config` and the maps from the constructor's arguments; true when
    // a schema was given.
    static bool get_tessel_config(ContextType ctx, size_t argc, const ValueType arguments[],
                                  tessel::Tessel::Config& config, ObjectDefaultsMap<T>& defaults,
                                  ConstructorMap<T>& constructors);
    static SharedTessel create_shared_tessel(ContextType ctx, tessel::Tessel::Config config, bool schema_given,
                                             ObjectDefaultsMap<T>&& defaults, ConstructorMap<T>&& constructors);
    static void set_binding_context(ContextType ctx, const SharedTessel& tessel, bool schema_given,
                                    ObjectDefaultsMap<T>&& defaults, ConstructorMap<T>&& constructors);
    static tessel::Tessel::Config validate_and_normalize_config(ContextType ctx, ValueType value);

    // A script object for another reference to `tessel`; with `opening`, one
    // of the script's openings of it.
    static ObjectType create_instance(ContextType ctx, SharedTessel tessel, bool opening = false)
    {
        return Wrap::create_instance(ctx, new TesselOpening<T>(std::move(tessel), opening));
    }
    // The handle of a script object; one that has none (a migration's
    // objects after it) or whose opening was closed reads as a closed
    // database.
    static SharedTessel get_tessel(ContextType ctx, ObjectType object)
    {
        TesselOpening<T>* tessel = Wrap::get_holder(ctx, object).get();
        if (!tessel || !*tessel || tessel->is_closed_opening())
            throw ClosedTesselException();
        return *tessel;
    }
    // The handle, also of a closed opening, for what answers on a closed
    // database.
    static SharedTessel get_handle(ContextType ctx, ObjectType object)
    {
        TesselOpening<T>* tessel = Wrap::get_holder(ctx, object).get();
        if (!tessel || !*tessel)
            throw ClosedTesselException();
        return *tessel;
    }
    static TesselDelegate<T>* get_delegate(tessel::Tessel& tessel)
    {
        tessel.check_open();
        return static_cast<TesselDelegate<T>*>(tessel.m_binding_context.get());
    }

    // Static members.
    static void schema_version(ContextType, ObjectType, Args&, Return&);
    static void clear_test_state(ContextType, ObjectType, Args&, Return&);
    static void copy_bundled_tessel_files(ContextType, ObjectType, Args&, Return&);
    static void delete_file(ContextType, ObjectType, Args&, Return&);
    static void tessel_file_exists(ContextType, ObjectType, Args&, Return&);
    static void create_user_agent_description(ContextType, ObjectType, Args&, Return&);
    static void extend_query_based_schema(ContextType, ObjectType, Args&, Return&);
    static void get_default_path(ContextType, ObjectType, Return&);
    static void set_default_path(ContextType, ObjectType, ValueType);

    // Methods.
    static void write(ContextType, ObjectType, Args&, Return&);
    static void begin_transaction(ContextType, ObjectType, Args&, Return&);
    static void commit_transaction(ContextType, ObjectType, Args&, Return&);
    static void cancel_transaction(ContextType, ObjectType, Args&, Return&);
    static void add_listener(ContextType, ObjectType, Args&, Return&);
    static void remove_listener(ContextType, ObjectType, Args&, Return&);
    static void remove_all_listeners(ContextType, ObjectType, Args&, Return&);
    static void close(ContextType, ObjectType, Args&, Return&);
    static void compact(ContextType, ObjectType, Args&, Return&);
    static void write_copy_to(ContextType, ObjectType, Args&, Return&);
    static void delete_model(ContextType, ObjectType, Args&, Return&);
    static void privileges(ContextType, ObjectType, Args&, Return&);
    static void update_schema(ContextType, ObjectType, Args&, Return&);
    static void create(ContextType, ObjectType, Args&, Return&);
    static void object_for_primary_key(ContextType, ObjectType, Args&, Return&);
    static void delete_one(ContextType, ObjectType, Args&, Return&);
    static void delete_all(ContextType, ObjectType, Args&, Return&);
    static void objects(ContextType, ObjectType, Args&, Return&);
    static void object_for_object_id(ContextType, ObjectType, Args&, Return&);
    static void get_schema_name_from_object(ContextType, ObjectType, Args&, Return&);

    // The object type a script value names: a constructor of the schema, or
    // a type name.
    static const ObjectSchema& object_schema_for_argument(ContextType ctx, tessel::Tessel& tessel, ValueType value);

    // Properties.
    static void get_empty(ContextType, ObjectType, Return&);
    static void get_path(ContextType, ObjectType, Return&);
    static void get_schema_version(ContextType, ObjectType, Return&);
    static void get_schema(ContextType, ObjectType, Return&);
    static void get_in_memory(ContextType, ObjectType, Return&);
    static void get_read_only(ContextType, ObjectType, Return&);
    static void get_is_in_transaction(ContextType, ObjectType, Return&);
    static void get_is_closed(ContextType, ObjectType, Return&);
    static void get_sync_session(ContextType, ObjectType, Return&);
    static void get_is_partial_tessel(ContextType, ObjectType, Return&);
    static void get_why_not_compacted(ContextType, ObjectType, Return&);

private:
    // The listener list an event name denotes, or none.
    static typename TesselDelegate<T>::Listeners* listeners_for(TesselDelegate<T>& delegate, const std::string& name)
    {
        if (name == "change")
            return &delegate.m_change;
        if (name == "beforenotify")
            return &delegate.m_before_notify;
        if (name == "schema")
            return &delegate.m_schema;
        return nullptr;
    }
    static void throw_unknown_event(const std::string& name, bool with_period)
    {
        std::string message = util::format(
            "Unknown event name '%1': only 'change', 'schema' and 'beforenotify' are supported", name);
        if (with_period)
            message += ".";
        throw std::runtime_error(message);
    }
};

// Throws the script object a script sees for a synchronised file that no
// longer fits (moved aside by the object store); any other failure to open
// the file is rethrown unchanged.
template <typename T>
[[noreturn]] void throw_incompatible_synced_tessel_error(typename T::ContextType ctx,
                                                         const tessel::Tessel::Config& config,
                                                         const TesselFileException& e);

// Read-only, hidden from enumeration and undeletable.
constexpr PropertyAttributes fixed_property_attributes =
    PropertyAttributes::ReadOnly | PropertyAttributes::DontEnum | PropertyAttributes::DontDelete;

// Turns off syncing database files to disk when the variable is set at all.
void apply_disable_sync_to_disk_switch();

// The once-only flag of the sync manager's set-up: taken by the first set-up
// from a script, or by the test reset, which configures the manager itself.
std::once_flag& sync_manager_setup_flag();

// The process's sync manager, set up once per process with the Documents
// directory and the user agent the global constructor describes. A failed
// set-up is tried again by the next call.
template <typename T>
SyncManager& syncManagerShared(typename T::ContextType ctx);

extern template class TesselDelegate<jsc::Types>;
extern template struct TesselClass<jsc::Types>;
extern template SyncManager& syncManagerShared<jsc::Types>(JSContextRef);
extern template void throw_incompatible_synced_tessel_error<jsc::Types>(JSContextRef, const tessel::Tessel::Config&,
                                                                        const TesselFileException&);

} // namespace tessel::js

#endif // TESSEL_JS_TESSEL_HPP
