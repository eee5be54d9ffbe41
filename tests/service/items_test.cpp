#include "tallywick/service/items.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fake_dofusdb.h"

namespace tallywick::service {
namespace {

using namespace std::chrono_literals;
using storage::ItemInfo;
using test::json;

// Targets are compared as whole strings, so the percent-encoding (%24 for $, %5B%5D for []) and
// the order of the fields must match the request exactly.
const std::string ITEM_FIELDS =
    "&%24select%5B%5D=id&%24select%5B%5D=name&%24select%5B%5D=level&%24select%5B%5D=img&%24select%5B%5D=iconId"
    "&%24select%5B%5D=typeId";

// Callers pass the ids ascending and without repeats, the form in which fetch_items has to send
// them.
std::string items_target(const std::vector<std::int64_t>& ids) { return "/items?" + test::id_params(ids) + ITEM_FIELDS; }

// Keeps the order of the items, so comparing the result checks their order too.
std::vector<std::int64_t> gids_of(const std::vector<ItemInfo>& items) {
    std::vector<std::int64_t> gids;
    for (const auto& item : items) gids.push_back(item.gid);
    return gids;
}

// A fight in which player 1 loots `gids`, so the store counts them as looted.
recognition::FightRecord looting(const std::vector<std::int64_t>& gids) {
    recognition::FighterResult player;
    player.fighter_id = 1;
    player.name = "Ana";
    player.is_player = true;
    for (const auto gid : gids) player.loot.push_back({gid, 1});
    recognition::FightRecord fight;
    fight.source_client = "test";
    fight.flow_label = "10.0.0.2:50000";
    fight.ended_at = 1000;
    // The braces copy the player, so his loot has to be complete before this line.
    fight.fighters = {player};
    return fight;
}

// Other fields keep their defaults, so a test that compares whole records sets just what it
// expects an answer to fill in.
ItemInfo named(std::int64_t gid, std::optional<std::string> name_fr = std::nullopt) {
    ItemInfo item;
    item.gid = gid;
    item.name_fr = std::move(name_fr);
    return item;
}

class Items : public testing::Test {
protected:
    test::FakeDofusDb dofusdb_;
    test::CapturedLog log_;
    service::HttpClient client_{{.connect_timeout = 1s, .transfer_timeout = 1s}};
    // The fixture is built anew for each test and an in-memory SQLite database starts empty, so no
    // loot or names carry over.
    storage::Store store_{":memory:"};
};

TEST_F(Items, ManyIdsGoInBatchesOfFiftyAscendingWithTheFieldsInOrder) {
    std::vector<std::int64_t> ids;
    // Runs from 9000 down to 9000 - 7 * 119 = 8167.
    for (std::int64_t i = 0; i < 120; ++i) ids.push_back(9000 - 7 * i);  // descending on purpose

    EXPECT_TRUE(items::fetch_items(ids, &client_).empty());

    std::vector<std::int64_t> ascending(ids.rbegin(), ids.rend());
    // 120 ids make batches of 50, 50 and 20. Sorting comes before splitting, so the first batch
    // holds the lowest ids although they were passed last.
    EXPECT_EQ(dofusdb_.targets("/items"),
              (std::vector<std::string>{items_target({ascending.begin(), ascending.begin() + 50}),
                                        items_target({ascending.begin() + 50, ascending.begin() + 100}),
                                        items_target({ascending.begin() + 100, ascending.end()})}));
}

// The limit counts distinct ids: 7, 3, 7 gives 2, not 3. Writing the target out by hand also pins
// the form that items_target builds for the other tests.
TEST_F(Items, RepeatedIdsAreAskedOnceInOrder) {
    items::fetch_items({7, 3, 7}, &client_);
    EXPECT_EQ(dofusdb_.targets("/items"),
              std::vector<std::string>{"/items?id%5B%24in%5D%5B%5D=3&id%5B%24in%5D%5B%5D=7&%24limit=2" + ITEM_FIELDS});
}

TEST_F(Items, NoIdsMakeNoRequest) {
    EXPECT_TRUE(items::fetch_items({}, &client_).empty());
    EXPECT_TRUE(dofusdb_.targets("/items").empty());
}

// Items are added as 20, 10, 30 and asked for as 30, 20, 10, but come back as 10, 20, 30: the
// result follows the answer to the sorted request, not the argument.
TEST_F(Items, EachItemBecomesARecordInTheAnswersOrder) {
    dofusdb_.add("/items", 20, {{"name", {{"fr", "Plume"}, {"en", "Feather"}, {"es", "Pluma"}}},
                                {"level", 12},
                                {"img", "https://img.example/20.png"},
                                {"type", {{"name", {{"fr", "Ressource"}}}}}});
    // An empty name object, a null level and absent keys all leave their fields unset and are no
    // reason for a warning.
    dofusdb_.add("/items", 10, {{"name", json::object()}});
    dofusdb_.add("/items", 30, {{"name", {{"en", "Only English"}}}, {"level", nullptr}});

    const auto found = items::fetch_items({30, 20, 10}, &client_);

    ItemInfo full = named(20, "Plume");
    full.name_en = "Feather";
    full.level = 12;
    full.type_name = "Ressource";
    full.image_url = "https://img.example/20.png";
    ItemInfo english = named(30);
    english.name_en = "Only English";
    EXPECT_EQ(found, (std::vector<ItemInfo>{named(10), full, english}));
    EXPECT_EQ(log_.count("WARNING"), 0);
}

// A missing data key means nothing was found. Data of the wrong type is a failure instead, as
// AFailedBatchCostsOnlyItself shows.
TEST_F(Items, AnAnswerWithoutDataIsEmptyAndNoFailure) {
    dofusdb_.misbehave("/items", -1, [](httplib::Response& res) { res.set_content(R"({"total":0})", "application/json"); });
    EXPECT_TRUE(items::fetch_items({1, 2}, &client_).empty());
    EXPECT_EQ(log_.count("WARNING"), 0);
}

TEST_F(Items, AnUnreadableItemEndsItsBatchKeepingWhatCameBefore) {
    dofusdb_.misbehave("/items", -1, [](httplib::Response& res) {
        res.set_content(R"({"data":[{"id":1},{"name":{"fr":"sans id"}},{"id":3}]})", "application/json");
    });
    // Reading stops at the second entry, which has no id: 1 is already taken and stays, 3 is not
    // reached. The warning gives the size of the batch, 3, not the number of items lost.
    EXPECT_EQ(gids_of(items::fetch_items({1, 2, 3}, &client_)), std::vector<std::int64_t>{1});
    EXPECT_EQ(log_.count("WARNING tallywick.items: DofusDB lookup failed for 3 ids: "), 1);
}

// The second of three batches fails in each of the ways an answer can fail; the other two still count.
TEST_F(Items, AFailedBatchCostsOnlyItself) {
    // The redirect leads to the fixture's own server, which would answer with an empty list. A
    // client that followed it would log no warning and fail the count below.
    const std::vector<std::pair<std::string, test::FakeDofusDb::Misbehaviour>> failures = {
        {"error status", [](httplib::Response& res) { res.status = 500; }},
        {"redirect", [this](httplib::Response& res) { res.set_redirect(dofusdb_.url("/items")); }},
        {"not JSON", [](httplib::Response& res) { res.set_content("<html>busy</html>", "text/html"); }},
        {"not an object", [](httplib::Response& res) { res.set_content("[1,2]", "application/json"); }},
        {"data not a list", [](httplib::Response& res) { res.set_content(R"({"data":{}})", "application/json"); }},
        {"time-out", [](httplib::Response& res) {
             std::this_thread::sleep_for(2500ms);  // past the client's 1 s
             res.set_content(R"({"data":[]})", "application/json");
         }},
    };
    std::vector<std::int64_t> ids;
    for (std::int64_t gid = 1; gid <= 120; ++gid) ids.push_back(gid);

    for (const auto& [name, failure] : failures) {
        SCOPED_TRACE(name);
        // A new server and log for each case, so request numbers and counts start from zero.
        test::FakeDofusDb dofusdb;
        test::CapturedLog log;
        // Destroyed before the peer, so the peer need not wait out its idle connection.
        service::HttpClient client({.connect_timeout = 1s, .transfer_timeout = 1s});
        // The batches are 1-50, 51-100 and 101-120, so 60 is the one item that the failing second
        // batch costs.
        for (const std::int64_t gid : {1, 60, 101, 120}) dofusdb.add("/items", gid, {{"name", {{"fr", "x"}}}});
        dofusdb.misbehave("/items", 1, failure);

        EXPECT_EQ(gids_of(items::fetch_items(ids, &client)), (std::vector<std::int64_t>{1, 101, 120}));
        // Three requests mean that the failed batch is not retried and does not hold back the
        // third.
        EXPECT_EQ(dofusdb.targets("/items").size(), 3u);
        EXPECT_EQ(log.count("WARNING"), 1);
        EXPECT_EQ(log.count("WARNING tallywick.items: DofusDB lookup failed for 50 ids: "), 1);
    }
}

TEST_F(Items, ResolveMissingNamesTheLootedIdsWithoutAName) {
    EXPECT_EQ(items::resolve_missing(store_, &client_), 0u);
    EXPECT_TRUE(dofusdb_.targets("/items").empty());

    store_.add_fight(looting({10, 20, 30}));
    store_.upsert_items({named(20, "connu")});
    dofusdb_.add("/items", 10, {{"name", {{"fr", "Dix"}}}});

    // Of the looted 10, 20 and 30, the store can already name 20, so 10 and 30 are asked. The
    // server knows just 10: one is resolved, and 30 stays on the missing list.
    EXPECT_EQ(items::resolve_missing(store_, &client_), 1u);
    EXPECT_EQ(dofusdb_.targets("/items"), std::vector<std::string>{items_target({10, 30})});
    EXPECT_EQ(store_.get_items({10}).at(10).name_fr, "Dix");
    EXPECT_EQ(store_.missing_item_gids(), std::vector<std::int64_t>{30});
}

// Lets the worker handle what was queued, then stops it.
void finish(ItemResolver& resolver) {
    // An expectation rather than an assertion, so the worker is stopped even if the wait runs out.
    EXPECT_TRUE(resolver.wait_idle(10s));
    resolver.stop();
}

// The resolver's callback, with what it received; read once the resolver is stopped.
struct Resolutions {
    // Guards calls while the worker is running.
    std::mutex mutex;
    std::vector<std::vector<std::int64_t>> calls;
    ItemResolver::OnResolved callback() {
        // The function keeps a pointer to this object, so a test declares its Resolutions before
        // the resolver that calls it.
        return [this](const std::vector<std::int64_t>& gids) {
            std::lock_guard lock(mutex);
            calls.push_back(gids);
        };
    }
};

TEST_F(Items, ABurstOfOneIdCostsAtMostOneRequest) {
    dofusdb_.add("/items", 42, {{"name", {{"fr", "Quarante-deux"}}}});
    Resolutions resolutions;
    ItemResolver resolver(store_, resolutions.callback(), 1s);
    resolver.start();
    // Parentheses, not braces: sixty copies of 42, which must come to one request, one callback
    // and one resolved item.
    resolver.submit(std::vector<std::int64_t>(60, 42));
    finish(resolver);

    EXPECT_EQ(dofusdb_.targets("/items"), std::vector<std::string>{items_target({42})});
    EXPECT_EQ(resolutions.calls, std::vector<std::vector<std::int64_t>>{{42}});
    EXPECT_EQ(resolver.resolved(), 1);
    EXPECT_EQ(store_.get_items({42}).at(42).name_fr, "Quarante-deux");
}

TEST_F(Items, IdsAlreadyNamedCauseNoRequest) {
    store_.upsert_items({named(1, "un"), named(2, "deux")});
    Resolutions resolutions;
    ItemResolver resolver(store_, resolutions.callback(), 1s);
    resolver.start();
    resolver.submit({1, 2, 1});
    finish(resolver);

    EXPECT_TRUE(dofusdb_.targets("/items").empty());
    EXPECT_TRUE(resolutions.calls.empty());
    EXPECT_EQ(resolver.resolved(), 0);
}

TEST_F(Items, IdsQueuedWhileStoppedWaitForTheNextStartWhichAlsoQueuesTheMissingOnes) {
    for (const std::int64_t gid : {5, 6, 7}) dofusdb_.add("/items", gid, {{"name", {{"fr", "x"}}}});
    store_.add_fight(looting({5}));
    Resolutions resolutions;
    ItemResolver resolver(store_, resolutions.callback(), 1s);

    resolver.stop();  // never started: nothing to do
    resolver.submit({6});
    resolver.start();
    resolver.start();  // already started: nothing more
    finish(resolver);
    resolver.stop();
    EXPECT_EQ(resolver.resolved(), 2);
    EXPECT_EQ(store_.get_items({5, 6}).size(), 2u);
    // Taken as a baseline, since 5 and 6 may go out in one request or in two.
    const std::size_t requests = dofusdb_.targets("/items").size();

    resolver.submit({7});
    EXPECT_EQ(dofusdb_.targets("/items").size(), requests);
    resolver.start();
    finish(resolver);
    EXPECT_EQ(resolver.resolved(), 3);
    // By the second start 5 and 6 have names, so the missing ids add nothing and 7 goes out alone.
    EXPECT_EQ(dofusdb_.targets("/items").size(), requests + 1);
    EXPECT_EQ(dofusdb_.targets("/items").back(), items_target({7}));
}

TEST_F(Items, AFailingCallbackIsLoggedAndTheWorkerGoesOn) {
    for (const std::int64_t gid : {1, 2}) dofusdb_.add("/items", gid, {{"name", {{"fr", "x"}}}});
    // Atomic because the worker increments it while the test owns it.
    std::atomic<int> calls = 0;
    ItemResolver resolver(
        store_, [&calls](const std::vector<std::int64_t>&) {
            ++calls;
            throw std::runtime_error("listener broke");
        },
        1s);
    resolver.start();
    resolver.submit({1});
    finish(resolver);
    // Stopping in between keeps 1 and 2 from sharing a batch, so the callback fails twice.
    resolver.start();
    resolver.submit({2});
    finish(resolver);

    EXPECT_EQ(calls, 2);
    // An item counts as resolved even though its callback threw.
    EXPECT_EQ(resolver.resolved(), 2);
    EXPECT_EQ(log_.count("ERROR   tallywick.items: on_resolved callback failed\nstd::runtime_error: listener broke"), 2);
}

}  // namespace
}  // namespace tallywick::service
