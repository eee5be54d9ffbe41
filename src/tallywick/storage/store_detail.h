// Helpers shared by the store_*.cpp files; not part of the Store's interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tallywick::storage::detail {

// The current time in seconds since the Unix epoch.
inline double now_s() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// "?, ?, ?" for an IN (...) list of n bound values.
inline std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

}  // namespace tallywick::storage::detail
