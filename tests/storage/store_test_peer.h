// The Store's private pack rules, for the tests that check them one by one.
#pragma once

#include <string>
#include <vector>

#include "tallywick/storage/store.h"

namespace tallywick::storage {

struct StoreTestPeer {
    static PackState pack_state(const std::vector<PackMovement>& movements) { return Store::_pack_state(movements); }
    static std::int64_t wins_since(Store& store, const std::string& client_name, double since) {
        return store._wins_since(client_name, since);
    }
    static PackStatus pack_status(bool tracked, std::int64_t remaining) { return Store::_pack_status(tracked, remaining); }
};

}  // namespace tallywick::storage
