#include <js_collection.hpp>

#include <object_schema.hpp>
#include <object_store.hpp>
#include <property.hpp>
#include <schema.hpp>
#include <shared_tessel.hpp>

namespace tessel::js {

void fill_key_path_aliases(parser::KeyPathAliasMap& mapping, tessel::Tessel& tessel)
{
    mapping.set_backlink_class_prefix("class_");
    for (auto& object_schema : tessel.schema()) {
        // Looked up once, and only for a type that has an alias.
        TableRef table;
        bool looked_up = false;
        auto add = [&](const std::string& name, std::string alias) {
            if (!looked_up) {
                table = ObjectStore::table_for_object_type(tessel.read_group(), object_schema.name);
                looked_up = true;
            }
            // The first alias of a name wins; a refused one changes nothing.
            if (table)
                mapping.add_alias(table, name, std::move(alias));
        };
        for (auto& property : object_schema.persisted_properties) {
            if (!property.public_name.empty() && property.public_name != property.name)
                add(property.public_name, property.name);
        }
        for (auto& property : object_schema.computed_properties) {
            if (base_type(property.type) == tessel::PropertyType::LinkingObjects)
                add(property.name,
                    util::format("@links.%1.%2", property.object_type, property.link_origin_property_name));
        }
    }
}

} // namespace tessel::js
