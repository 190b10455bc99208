#pragma once
// A fresh directory (mkdtemp, mode 0700) for one test, removed with everything
// in it when the test ends, whatever happened.

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

class TempDir {
public:
    // The name is `prefix` and six random characters; the parent defaults to
    // the temporary directory.
    explicit TempDir(std::string_view prefix = "hook_chain_test",
                     const std::filesystem::path& parent = std::filesystem::temp_directory_path());
    // Gives directories back owner permissions where a test or a tove took them
    // away, so that removal cannot stop half way; never throws.
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace support
