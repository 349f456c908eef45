// What the internals of sessions reach inside a group.
#ifndef TESSEL_IMPL_GROUP_FRIEND_HPP
#define TESSEL_IMPL_GROUP_FRIEND_HPP

#include <tessel/group.hpp>

namespace tessel::_impl {

class GroupFriend {
public:
    static Array& get_top_array(Group& group) noexcept
    {
        return group.m_top;
    }
    static SlabAlloc& get_alloc(Group& group) noexcept
    {
        return group.m_alloc;
    }
};

} // namespace tessel::_impl

#endif // TESSEL_IMPL_GROUP_FRIEND_HPP
