// One evening of power-levelling, shared by the accounting tests: the leveller Tallyra (a manual
// "self"), three clients, an item left to the clients, a client on a fee deal and a client who has
// settled, over two sessions. Every expected figure of the tests is worked out from these lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "sample_fights.h"
#include "tallywick/storage/store.h"

namespace tallywick::test {

inline constexpr double EVENING_T = 1765800000.0;

struct Evening {
    std::int64_t first = 0;   // session "Vendredi": fights 1 and 2
    std::int64_t second = 0;  // session "Samedi": fight 3
};

// Items as cached: names with the CSV delimiter and with double quotes; 9000 is not cached.
inline constexpr std::int64_t PLUME = 1001, BAVE = 1002, LAINE = 1003, DOFUS = 2000, UNKNOWN_ITEM = 9000;

inline Evening fill_evening(storage::Store& store) {
    Evening e;
    e.first = store.start_session("Vendredi");
    // Alpha 3 plumes + 1 bave, Bravo 1 plume + 2 dofus (excluded), a monster takes the unknown item.
    store.add_fight(fight(EVENING_T + 60,
                          {player(5300000001, "Tallyra", 200), player(5300000002, "Alpha", 50, 120, {{PLUME, 3}, {BAVE, 1}}),
                           player(5300000003, "Bravo", 60, 80, {{PLUME, 1}, {DOFUS, 2}}),
                           monster(-1, 0, {{UNKNOWN_ITEM, 1}})}),
                    e.first);
    // Alpha 2 baves; Charlie, with no level, 4 laines; a monster gains kamas only.
    store.add_fight(fight(EVENING_T + 120,
                          {player(5300000001, "Tallyra", 200), player(5300000002, "Alpha", 51, 30, {{BAVE, 2}}),
                           player(5300000004, "Charlie", 0, 0, {{LAINE, 4}}), monster(-2, 15)}),
                    e.first);
    e.second = store.start_session("Samedi");
    // Alpha 1 laine; Bravo nothing.
    store.add_fight(fight(EVENING_T + 86400,
                          {player(5300000001, "Tallyra", 200), player(5300000002, "Alpha", 52, 0, {{LAINE, 1}}),
                           player(5300000003, "Bravo", 61)}),
                    e.second);

    store.upsert_items({{PLUME, "Plume; d'Arakne", "Arakne feather", 10, "Ressource", "https://img/1001.png"},
                        {BAVE, "Bave \"fraîche\"", std::nullopt, 12, "Ressource", std::nullopt},
                        {LAINE, "Laine", "Wool", 5, "Ressource", std::nullopt},
                        {DOFUS, "Dofus", "Dofus", 200, "Dofus", std::nullopt}});
    store.set_character_role("Tallyra", storage::Role::self);
    store.set_item_excluded(DOFUS);
    store.set_deal(e.first, "Alpha", storage::DealKind::both, 5000, "paid half");
    store.set_settled(e.first, "Bravo");
    return e;
}

// Headings of the sheets, as a catalogue would give them.
inline std::string evening_heading(std::string_view key) {
    static const std::map<std::string_view, std::string> texts{
        {"export.item_gid", "ID"},         {"export.item", "Objet"},
        {"export.total", "Total"},         {"export.kamas", "Kamas"},
        {"export.client", "Client"},       {"export.level", "Niveau"},
        {"export.status", "Statut"},       {"export.deal", "Accord"},
        {"export.quantity", "Qté"},        {"export.note", "Note"},
        {"export.settled", "Payé"},        {"export.awaiting", "En attente"},
        {"export.agreed_fee", "Frais convenus"}, {"export.items_owed", "Objets dus"},
        {"export.items", "Objets"},        {"export.fees_owed", "Frais dus"}};
    const auto it = texts.find(key);
    return it == texts.end() ? std::string(key) : it->second;
}

}  // namespace tallywick::test
