// Puts invented item names into a database's item cache, so a demo built from generated traffic
// shows names without asking DofusDB:
//     demo-items DATABASE examples/demo-items.json
// The file is a JSON list of {"gid", "name_fr", "name_en", "level"}.
#include <exception>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "tallywick/storage/store.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: demo-items DATABASE ITEMS.json\n";
        return 2;
    }
    try {
        std::ifstream in(argv[2]);
        if (!in) throw std::runtime_error(std::string("cannot read ") + argv[2]);
        const auto list = nlohmann::json::parse(in);
        std::vector<tallywick::storage::ItemInfo> items;
        for (const auto& entry : list) {
            tallywick::storage::ItemInfo item;
            item.gid = entry.at("gid").get<std::int64_t>();
            item.name_fr = entry.at("name_fr").get<std::string>();
            item.name_en = entry.at("name_en").get<std::string>();
            if (entry.contains("level")) item.level = entry["level"].get<std::int64_t>();
            items.push_back(std::move(item));
        }
        tallywick::storage::Store store(argv[1]);
        store.upsert_items(items);
        std::cout << items.size() << " item names loaded\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "demo-items: " << e.what() << "\n";
        return 1;
    }
}
