// A synchronised file this version cannot open, for the tests of moving such
// a file aside.
#ifndef TESSEL_TEST_SUPPORT_SYNCED_FILE_SUPPORT_HPP
#define TESSEL_TEST_SUPPORT_SYNCED_FILE_SUPPORT_HPP

#include <tessel/group.hpp>
#include <tessel/group_shared.hpp>
#include <tessel/sync/history.hpp>
#include <tessel/sync/object.hpp>
#include <tessel/util/file.hpp>

#include <string>

namespace tessel::test {

// A synchronised file holding one commit whose sync history is of the first
// schema, which no later version can upgrade: its top array's history
// schema slot (9) is rewritten to 0 in place.
inline void write_unupgradable_synced_file(const std::string& path)
{
    {
        auto history = sync::create_client_history(path);
        SharedGroup sg(*history);
        sync::create_table(sg.begin_write(), "class_T");
        sg.commit();
    }
    size_t slot_pos;
    size_t width;
    {
        Group group(path);
        const Array& top = group.get_top_array();
        width = top.get_width() / 8;
        slot_pos = group.get_top_ref() + 8 + 9 * width;
    }
    // Tagged 0, little-endian in the slot's width.
    std::string tagged_zero(width, '\0');
    tagged_zero[0] = 1;
    util::File file(path, util::File::access_ReadWrite);
    file.seek(slot_pos);
    file.write(tagged_zero.data(), tagged_zero.size());
}

} // namespace tessel::test

#endif // TESSEL_TEST_SUPPORT_SYNCED_FILE_SUPPORT_HPP
