/*
 * Makes a uniquely named directory and, on destruction, restores owner permissions throughout it
 * before deleting it.
 */
#include "support/temp_dir.hpp"

#include "os/tree.hpp"

#include <cerrno>
#include <system_error>

namespace support {

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& parent) {
    const std::string pattern = (parent / (std::string{prefix} + "XXXXXX")).string();
    path_ = os::make_private_directory(pattern);
    if (path_.empty()) throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
}

TempDir::~TempDir() {
    namespace fs = std::filesystem;
    // The destructor works with this error code throughout, because an exception from a throwing
    // overload would leave a destructor and so end the whole test program.
    std::error_code ec;
    for (fs::recursive_directory_iterator it{path_, ec}; !ec && it != fs::recursive_directory_iterator{};
         it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

}  // namespace support
