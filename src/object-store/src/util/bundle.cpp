#include <util/bundle.hpp>

#include <mutex>

#include <pthread.h>

namespace tessel::util {
namespace {

std::mutex s_mutex;
std::string s_identifier;

// A forked child may ask for the identifier too. Held across a fork, so that
// a child never finds it held by a parent thread that is not there; a leaf:
// nothing else is locked under it.
const int s_mutex_fork_handler = [] {
    ::pthread_atfork([] { s_mutex.lock(); }, [] { s_mutex.unlock(); }, [] { s_mutex.unlock(); });
    return 0;
}();

} // unnamed namespace

std::string main_bundle_identifier()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_identifier;
}

void set_main_bundle_identifier(std::string identifier)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_identifier = std::move(identifier);
}

} // namespace tessel::util
