#ifndef TESSEL_OBJECT_STORE_SYNC_SYNC_FILE_HPP
#define TESSEL_OBJECT_STORE_SYNC_SYNC_FILE_HPP

#include <string>

namespace tessel::util {

// A file name in `directory` that no other file has at the time of the call:
// `name_template`, whose last characters are X, with those replaced. The file
// is made to claim the name and removed again. Throws util::File::AccessError
// when the directory cannot take it.
std::string reserve_unique_file_name(const std::string& directory, const std::string& name_template);

} // namespace tessel::util

#endif // TESSEL_OBJECT_STORE_SYNC_SYNC_FILE_HPP
