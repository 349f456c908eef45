#include <js_tessel.hpp>

#include <platform.hpp>

#include <property.hpp>
#include <tessel/disable_sync_to_disk.hpp>
#include <tessel/util/assert.hpp>

namespace tessel::js {

namespace {

// Touched from the script thread only.
std::string& stored_default_path()
{
    static std::string path;
    return path;
}

} // unnamed namespace

std::string default_path()
{
    std::string& path = stored_default_path();
    if (path.empty())
        path = documents_directory() + "/default.tessel";
    return path;
}

void assign_default_path(std::string path)
{
    stored_default_path() = std::move(path);
}

std::string js_type_name_for_property_type(const Property& property)
{
    std::string name;
    switch (uint8_t(property.type) & 0x3f) {
        case uint8_t(tessel::PropertyType::Int):
        case uint8_t(tessel::PropertyType::Float):
        case uint8_t(tessel::PropertyType::Double):
            name = "number";
            break;
        case uint8_t(tessel::PropertyType::Bool):
            name = "boolean";
            break;
        case uint8_t(tessel::PropertyType::String):
            name = "string";
            break;
        case uint8_t(tessel::PropertyType::Data):
            name = "binary";
            break;
        case uint8_t(tessel::PropertyType::Date):
            name = "date";
            break;
        case uint8_t(tessel::PropertyType::Object):
        case uint8_t(tessel::PropertyType::LinkingObjects):
            name = property.object_type;
            break;
        case uint8_t(tessel::PropertyType::Any):
            throw std::runtime_error("'Any' type is not supported");
        default:
            TESSEL_UNREACHABLE();
    }
    if (is_nullable(property.type))
        name += "?";
    if (is_array(property.type))
        name += "[]";
    return name;
}

void apply_disable_sync_to_disk_switch()
{
    // Set at all, even to nothing, turns syncing off for the process.
    if (std::getenv("TESSEL_DISABLE_SYNC_TO_DISK"))
        disable_sync_to_disk();
}

} // namespace tessel::js
