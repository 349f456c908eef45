#include <util/bundle.hpp>

#include <mutex>

namespace tessel::util {
namespace {

std::mutex s_mutex;
std::string s_identifier;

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
