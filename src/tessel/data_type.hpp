// The public type codes of columns and values, and the kinds of link. The
// numbers are stored in files and transaction logs, so they never change.
#ifndef TESSEL_DATA_TYPE_HPP
#define TESSEL_DATA_TYPE_HPP

namespace tessel {

// 3 (string enumeration) and 14 (backlink) are stored column types that the
// public interface reports as 2 and never shows; 11 is unused. Any int is a
// value of the type: changesets carry -1 for "no type" and pass on codes they
// received as they are.
enum DataType : int {
    type_Int = 0,
    type_Bool = 1,
    type_String = 2,
    type_Binary = 4,
    type_Table = 5,
    type_Mixed = 6,
    type_OldDateTime = 7,
    type_Timestamp = 8,
    type_Float = 9,
    type_Double = 10,
    type_Link = 12,
    type_LinkList = 13,
};

// Only a strong link removes its target row when the last one goes.
enum LinkType {
    link_Strong = 0,
    link_Weak = 1,
};

} // namespace tessel

#endif // TESSEL_DATA_TYPE_HPP
