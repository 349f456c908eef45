// The type codes and attribute bits of a table's columns, as stored in a
// table's spec. The codes are part of the file format.
#ifndef TESSEL_COLUMN_TYPE_HPP
#define TESSEL_COLUMN_TYPE_HPP

namespace tessel {

enum ColumnType {
    col_type_Int = 0,
    col_type_Bool = 1,
    col_type_String = 2,
    col_type_StringEnum = 3, // a string column stored as keys and key indexes
    col_type_Binary = 4,
    col_type_Table = 5,
    col_type_Mixed = 6,
    col_type_OldDateTime = 7,
    col_type_Timestamp = 8,
    col_type_Float = 9,
    col_type_Double = 10,
    col_type_Reserved4 = 11, // unused
    col_type_Link = 12,
    col_type_LinkList = 13,
    col_type_BackLink = 14,
};

// Bits of a column's attribute word; no other bit is interpreted, and
// operations that change one bit keep the others.
enum ColumnAttr {
    col_attr_None = 0,
    col_attr_Indexed = 0x01,     // a search index root follows the column's root
    col_attr_StrongLinks = 0x08, // links whose targets go with their last strong link
    col_attr_Nullable = 0x10,
};

} // namespace tessel

#endif // TESSEL_COLUMN_TYPE_HPP
