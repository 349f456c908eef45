#ifndef TESSEL_PLATFORM_HPP
#define TESSEL_PLATFORM_HPP

#include <string>
#include <system_error>
#include <vector>

// The binding's file operations that depend on the platform. Script thread
// only; no state but the resource directories a host sets. Each failure is a
// std::runtime_error carrying the platform's error text.
namespace tessel::js {

// $TESSEL_DOCUMENTS_DIR, else the Documents folder of the home directory.
std::string documents_directory();

// Where the application's bundled files are: the directory of the running
// program until a host sets others.
std::vector<std::string> bundle_resource_directories();
void set_bundle_resource_directories(std::vector<std::string> directories);

// Creates the directory that would hold the file at `path`, with all its
// parents, unless something exists there.
void ensure_directory_exists_for_file(const std::string& path);

std::string underlying_error_message(const std::error_code& error);

// Copies every bundled entry whose relative path contains ".tessel" into the
// Documents directory, never over an existing one; stops at the first failure.
void copy_bundled_tessel_files();

// Removes, below `directory`, every database file and its lock and
// management companions.
void remove_tessel_files_from_directory(const std::string& directory);

// Removes a file or a directory with its content; a missing one is no error.
void remove_file(const std::string& path);
void remove_directory(const std::string& path);

} // namespace tessel::js

#endif // TESSEL_PLATFORM_HPP
