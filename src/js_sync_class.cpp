#include <js_sync.hpp>
#include <js_tessel.hpp>
#include <platform.hpp>

#include <sync/sync_manager.hpp>
#include <tessel/util/logger.hpp>

#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

// The static members of the script class Sync (declared in js_sync.hpp): the
// scripts' handle on the process's sync manager.
namespace tessel::js {

namespace sync_class_detail {

// In the order of the logger's levels.
constexpr const char* log_level_names[] = {"all", "trace", "debug", "detail", "info",
                                           "warn", "error", "fatal", "off"};

// The level `text` names: exactly one name, nothing before or after it, in
// its exact case. Anything else is refused before it can change a setting.
inline util::Logger::Level parse_log_level(const std::string& text)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in.unsetf(std::ios_base::skipws);
    std::string word;
    in >> word;
    int level = -1;
    for (int i = 0; i < int(std::size(log_level_names)); ++i) {
        if (word == log_level_names[i]) {
            level = i;
            break;
        }
    }
    if (level < 0)
        in.setstate(std::ios_base::failbit);
    if (in.fail() || !in.eof())
        throw std::runtime_error("Bad log level");
    return util::Logger::Level(level);
}

} // namespace sync_class_detail

template <typename T>
SyncClass<T>::SyncClass()
{
    this->name = "Sync";
    this->static_methods = {
        {"_hasExistingSessions", wrap<&SyncClass<T>::has_existing_sessions>},
        {"initiateClientReset", wrap<&SyncClass<T>::initiate_client_reset>},
        {"reconnect", wrap<&SyncClass<T>::reconnect>},
        {"setLogLevel", wrap<&SyncClass<T>::set_log_level>},
        {"enableSessionMultiplexing", wrap<&SyncClass<T>::enable_session_multiplexing>},
        {"setUserAgent", wrap<&SyncClass<T>::set_user_agent>},
        {"_initializeSyncManager", wrap<&SyncClass<T>::initialize_sync_manager>},
    };
}

template <typename T>
void SyncClass<T>::has_existing_sessions(ContextType ctx, ObjectType, Args& args, Return& result)
{
    args.validate_count(0);
    result.set(syncManagerShared<T>(ctx).has_existing_sessions());
}

template <typename T>
void SyncClass<T>::initiate_client_reset(ContextType ctx, ObjectType, Args& args, Return&)
{
    args.validate_count(1);
    std::string path = Value<T>::validated_to_string(ctx, args[0]);
    // Not through the set-up: a manager that was never configured has no
    // action to run, which is what the refusal says.
    if (!SyncManager::shared().immediately_run_file_actions(path))
        throw std::runtime_error(util::format(
            "Tessel was not configured correctly. Client Reset could not be run for Tessel at: %1", path));
}

template <typename T>
void SyncClass<T>::reconnect(ContextType ctx, ObjectType, Args& args, Return&)
{
    args.validate_count(0);
    syncManagerShared<T>(ctx).reconnect();
}

template <typename T>
void SyncClass<T>::set_log_level(ContextType ctx, ObjectType, Args& args, Return&)
{
    args.validate_count(1);
    auto level = sync_class_detail::parse_log_level(Value<T>::validated_to_string(ctx, args[0]));
    syncManagerShared<T>(ctx).set_log_level(level);
}

template <typename T>
void SyncClass<T>::enable_session_multiplexing(ContextType ctx, ObjectType, Args& args, Return&)
{
    args.validate_count(0);
    syncManagerShared<T>(ctx).enable_session_multiplexing();
}

template <typename T>
void SyncClass<T>::set_user_agent(ContextType ctx, ObjectType, Args& args, Return&)
{
    args.validate_count(1);
    std::string text = Value<T>::validated_to_string(ctx, args[0]);
    syncManagerShared<T>(ctx).set_user_agent(std::move(text));
}

template <typename T>
void SyncClass<T>::initialize_sync_manager(ContextType ctx, ObjectType, Args& args, Return&)
{
    args.validate_count(1);
    std::string user_agent = Value<T>::validated_to_string(ctx, args[0]);
    std::string documents = documents_directory();
    ensure_directory_exists_for_file(documents);
    configure_sync_manager(documents, user_agent);
}

template struct SyncClass<jsc::Types>;

} // namespace tessel::js
