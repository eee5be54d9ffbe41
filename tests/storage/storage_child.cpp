// A second recorder for the process tests.
//
//   tw_storage_child store FILE SHIFT   one step per byte read from stdin: the first opens the store,
//                                       each next one stores the next sample fight (0, 1, ...) with its
//                                       end time moved by SHIFT seconds and answers "1" (stored) or "0"
//                                       (already stored) on a line; ends at end of input
//   tw_storage_child loop FILE          prints "ready", then stores sample fights 0, 1, 2, ... until killed
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "sample_fights.h"
#include "tallywick/storage/store.h"

namespace {
constexpr double T = 1700000000.0;
}

int main(int argc, char** argv) {
    using namespace tallywick;
    const std::string mode = argc > 2 ? argv[1] : "";
    try {
        if (mode == "store" && argc == 4) {
            const double shift = std::strtod(argv[3], nullptr);
            std::unique_ptr<storage::Store> store;
            for (long i = -1; std::fgetc(stdin) != EOF; ++i) {
                if (!store) {
                    store = std::make_unique<storage::Store>(argv[2]);
                    std::cout << "open" << std::endl;
                    continue;
                }
                const bool stored =
                    store->add_fight(test::sample_fight(i, T + static_cast<double>(i) + shift)).has_value();
                std::cout << (stored ? "1" : "0") << std::endl;
            }
            return 0;
        }
        if (mode == "loop" && argc == 3) {
            storage::Store store(argv[2]);
            std::cout << "ready" << std::endl;
            for (long i = 0;; ++i) store.add_fight(test::sample_fight(i, T + static_cast<double>(i)));
        }
    } catch (const std::exception& e) {
        std::cerr << "tw_storage_child: " << e.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: tw_storage_child store FILE SHIFT | loop FILE" << std::endl;
    return 2;
}
