/*
 * Ties a uniquely named folder on disk to an object's lifetime.
 */
#include "tallywick_test/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tallywick::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tallywick-test-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Taking ec keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace tallywick::test
