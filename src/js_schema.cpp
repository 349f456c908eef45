#include <js_schema.hpp>

#include <tessel/util/assert.hpp>

namespace tessel::js {

void parse_property_type(std::string_view object_name, Property& property, std::string_view type)
{
    if (type.empty())
        throw std::logic_error(
            util::format("Property '%1.%2' must have a non-empty type", object_name, property.name));

    if (type.size() >= 2 && type.substr(type.size() - 2) == "[]") {
        property.type |= tessel::PropertyType::Array;
        type.remove_suffix(2);
    }
    if (!type.empty() && type.back() == '?') {
        property.type |= tessel::PropertyType::Nullable;
        type.remove_suffix(1);
    }

    struct Word {
        std::string_view text;
        tessel::PropertyType base;
    };
    static constexpr Word value_words[] = {
        {"bool", tessel::PropertyType::Bool},     {"int", tessel::PropertyType::Int},       {"float", tessel::PropertyType::Float},
        {"double", tessel::PropertyType::Double}, {"string", tessel::PropertyType::String}, {"date", tessel::PropertyType::Date},
        {"data", tessel::PropertyType::Data},
    };
    auto value_base = [](std::string_view text) -> const Word* {
        for (auto& word : value_words)
            if (word.text == text)
                return &word;
        return nullptr;
    };

    if (auto word = value_base(type)) {
        property.type |= word->base;
    }
    else if (type == "object") {
        property.type |= tessel::PropertyType::Object;
    }
    else if (type == "linkingObjects") {
        property.type |= tessel::PropertyType::LinkingObjects | tessel::PropertyType::Array;
    }
    else if (type == "list") {
        if (auto element = value_base(property.object_type)) {
            property.type |= tessel::PropertyType::Array | element->base;
            property.object_type.clear();
        }
        else if (is_nullable(property.type)) {
            throw std::logic_error(
                util::format("List property '%1.%2' cannot be optional", object_name, property.name));
        }
        else if (is_array(property.type)) {
            throw std::logic_error(
                util::format("List property '%1.%2' must have a non-list value type", object_name, property.name));
        }
        else {
            property.type |= tessel::PropertyType::Array | tessel::PropertyType::Object;
        }
    }
    else {
        property.type |= tessel::PropertyType::Object;
        property.object_type = std::string(type);
    }

    // A single link can always be empty.
    if ((property.type & ~tessel::PropertyType::Nullable) == tessel::PropertyType::Object)
        property.type |= tessel::PropertyType::Nullable;
}

const char* property_type_name(tessel::PropertyType type)
{
    tessel::PropertyType base = base_type(type);
    if (is_array(type))
        return base == tessel::PropertyType::LinkingObjects ? "linking objects" : "array";
    switch (base) {
        case tessel::PropertyType::Int:
            return "int";
        case tessel::PropertyType::Bool:
            return "bool";
        case tessel::PropertyType::String:
            return "string";
        case tessel::PropertyType::Data:
            return "data";
        case tessel::PropertyType::Date:
            return "date";
        case tessel::PropertyType::Float:
            return "float";
        case tessel::PropertyType::Double:
            return "double";
        case tessel::PropertyType::Object:
            return "object";
        case tessel::PropertyType::LinkingObjects:
            return "linking objects";
        case tessel::PropertyType::Any:
            return "any";
        default:
            TESSEL_UNREACHABLE();
    }
}

} // namespace tessel::js
