// Builders of fight-result payloads and actor-name messages in the shapes the detectors look for:
//   result({player(5300000001, 2, 13, {group(490, {item(17123, 3)})}), monster(-1)})
// is the decoder self-test payload (field 3 = duration 5501 ms, entries in field 7; in an entry the
// rewards container is field 1 with kamas in field 2 and groups in field 3, the fighter block field 3
// with the level in field 1 and the actor id in field 4, the outcome field 4).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "tallywick/capture/wireformat.h"

namespace tallywick::test {

using capture::Bytes;

// An item pair: item id in field 1, quantity in field 4.
Bytes item(std::uint64_t gid, std::uint64_t quantity);
// A reward group: the dropping monster's id, then the item pairs in field 2.
Bytes group(std::uint64_t source, std::initializer_list<Bytes> items);
Bytes player(std::uint64_t id, std::optional<std::uint64_t> outcome, std::uint64_t kamas,
             std::initializer_list<Bytes> groups, std::optional<std::uint64_t> level = 1);
Bytes monster(std::int64_t id, std::uint64_t outcome = 0);
Bytes result(std::initializer_list<Bytes> entries, std::uint64_t duration_ms = 5501);
// The current builds' actor-name shape: field 2 { 2 = id, 9 { 3 { 2 = id, 4 { 1 = name, 2 = level } } } }.
Bytes name_message(std::uint64_t id, std::string_view name, std::optional<std::uint64_t> level);

}  // namespace tallywick::test
