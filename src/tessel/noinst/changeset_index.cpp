#include <tessel/noinst/changeset_index.hpp>

#include <tessel/util/assert.hpp>

#include <algorithm>

namespace tessel::_impl {

void ChangesetIndex::add_instruction_at(Ranges& ranges, sync::Changeset& changeset, sync::Changeset::iterator pos)
{
    util::metered::vector<Range>& v = ranges[&changeset];
    TESSEL_ASSERT(pos != changeset.end());
    const Range range{pos, pos.next_position()};
    auto at = std::find_if(v.begin(), v.end(), [&](const Range& r) { return !(r.begin < range.begin); });
    auto new_range = v.insert(at, range);
    size_t inserted = size_t(new_range - v.begin());
    size_t i = inserted > 0 ? inserted - 1 : 0;
    while (i + 1 < v.size() && i <= inserted) {
        if (!(v[i].end < v[i + 1].begin)) {
            if (v[i].end < v[i + 1].end)
                v[i].end = v[i + 1].end;
            v.erase(v.begin() + ptrdiff_t(i + 1));
            if (inserted > i)
                inserted = i;
        }
        else {
            ++i;
        }
    }
}

} // namespace tessel::_impl
