// Shadow updates per second on a real file: UpdateDoc (parse, read, merge, write in WAL with
// synchronous=NORMAL, the three replies) beside the raw SQLite update-or-insert loop of
// sqlite_raw_loop.h writing values of the same size, in the same run.
// Arguments: the number of things updated in turn (1 or 1,000) and the state's size (a small
// state, or one just under the 8 KiB limit).
//
// Then the same update among 10 and among 60,000 stored shadows: the table's size should not
// show in it.
//
// Then the JSON reader alone on an update body of many members (1,000, 10,000 and 30,000: the
// last 439 KB), beside nlohmann::json's own parse of the same text into its sorted object: both
// should grow in step with the text. And the service's refusal of such bodies as too large.
//
// Then the reader on names chosen to share one std::hash (computed offline, as a sender who
// knows the C++ library's hash can) beside as many ordinary names of the same length (16
// characters): the member index's keyed hash should keep the two within a small factor.
#include <sqlite3.h>

#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commons/json.h"

#include "components/shadowservice/errors.h"
#include "components/shadowservice/operations.h"
#include "components/shadowservice/store.h"
#include "sqlite_raw_loop.h"
#include "support/colliding_names.h"
#include "support/temp_dir.h"

namespace {

std::string Payload(int64_t size) {
  // The state-only form of the large state is 8,180 bytes, just under the limit.
  return size == 0 ? std::string(R"({"state":{"reported":{"temp":21.5,"on":true}}})")
                   : R"({"state":{"reported":{"pad":")" + std::string(8148, 'p') + R"(","on":true}}})";
}

std::vector<std::string> Things(int64_t n) {
  std::vector<std::string> names;
  for (int64_t i = 0; i < n; i++) names.push_back("thing-" + std::to_string(i));
  return names;
}

void BM_UpdateDoc(benchmark::State& state) {
  const auto things = Things(state.range(0));
  const std::string payload = Payload(state.range(1));
  fg::testing::TempDir dir("fg-bench-shadow");
  auto store = std::make_shared<fg::components::shadowservice::SQLiteBookKeeper>(dir / "shadow.db");
  store->Init();
  const fg::components::shadowservice::OperationContext ops{store, {}};
  // Every thing exists before the clock starts: what is measured is the update of a stored shadow.
  for (const auto& t : things) {
    if (!fg::components::shadowservice::UpdateDoc(ops, t, payload)) return state.SkipWithError("first update failed");
  }
  size_t i = 0;
  size_t stored = 0;
  for (auto _ : state) {
    auto op = fg::components::shadowservice::UpdateDoc(ops, things[i], payload);
    if (!op) return state.SkipWithError(op.error().Message().c_str());
    benchmark::DoNotOptimize(op->AcceptedDoc());
    if (++i == things.size()) i = 0;
    if (stored == 0) stored = op->ShadowDoc().InternalMarshal().value_or("").size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["stored_bytes"] = static_cast<double>(stored);
  store->Cleanup();
}

// The stored row of a small state is about 190 bytes, of the large one about 8,330.
void BM_RawUpsert(benchmark::State& state) {
  const auto things = Things(state.range(0));
  const std::string value(state.range(1) == 0 ? 190 : 8330, 'v');
  fg::testing::TempDir dir("fg-bench-shadow");
  fg::bench::RawUpsert loop(dir / "shadow.db");
  if (!loop.Ok()) return state.SkipWithError(("open: " + loop.LastError()).c_str());
  for (const auto& t : things) {
    if (!loop.Put(t, value)) return state.SkipWithError(("put: " + loop.LastError()).c_str());
  }
  size_t i = 0;
  for (auto _ : state) {
    if (!loop.Put(things[i], value)) return state.SkipWithError(("put: " + loop.LastError()).c_str());
    if (++i == things.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_UpdateDoc)->ArgNames({"things", "large"})->ArgsProduct({{1, 1000}, {0, 1}});
BENCHMARK(BM_RawUpsert)->ArgNames({"things", "large"})->ArgsProduct({{1, 1000}, {0, 1}});

// Copies the row of thing-0 to thing-1 ... thing-<n-1> in one transaction; why it failed, or empty.
std::string CopyFirstRow(const std::string& path, int64_t n) {
  sqlite3* db = nullptr;
  sqlite3_stmt* read = nullptr;
  sqlite3_stmt* insert = nullptr;
  std::string row;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK && sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
            sqlite3_prepare_v2(db, "select state from doc where name = 'thing-0'", -1, &read, nullptr) == SQLITE_OK &&
            sqlite3_step(read) == SQLITE_ROW;
  if (ok) row = reinterpret_cast<const char*>(sqlite3_column_text(read, 0));
  sqlite3_finalize(read);
  ok = ok &&
       sqlite3_prepare_v2(db, "insert into doc (zrn, state, name) values (?1, ?2, ?1)", -1, &insert, nullptr) == SQLITE_OK &&
       sqlite3_exec(db, "begin", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (int64_t i = 1; ok && i < n; i++) {
    const std::string name = "thing-" + std::to_string(i);
    sqlite3_bind_text(insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  ok = ok && sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK;
  std::string why = ok ? "" : db ? sqlite3_errmsg(db) : "out of memory";
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return why;
}

// UpdateDoc of a small state among 10 or 60,000 stored shadows: the same ten things updated in
// turn, spread over the table, so only the table's size differs. Every statement finds its row
// through the name's index, so the two should be within 2x; without it each one read the whole
// table. The shadows beyond the first are copies of the first's row, put straight into the file
// in one transaction (as many UpdateDoc calls would take minutes without the index).
void BM_UpdateDocAmong(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string payload = Payload(0);
  fg::testing::TempDir dir("fg-bench-shadow");
  const std::string path = dir / "shadow.db";
  auto store = std::make_shared<fg::components::shadowservice::SQLiteBookKeeper>(path);
  store->Init();
  const fg::components::shadowservice::OperationContext ops{store, {}};
  if (!fg::components::shadowservice::UpdateDoc(ops, "thing-0", payload)) return state.SkipWithError("first update failed");
  if (auto filled = CopyFirstRow(path, n); !filled.empty()) return state.SkipWithError(("filling the table: " + filled).c_str());
  std::vector<std::string> updated;
  for (int64_t i = 0; i < 10; i++) updated.push_back("thing-" + std::to_string(i * n / 10));
  size_t i = 0;
  for (auto _ : state) {
    auto op = fg::components::shadowservice::UpdateDoc(ops, updated[i], payload);
    if (!op) return state.SkipWithError(op.error().Message().c_str());
    benchmark::DoNotOptimize(op->AcceptedDoc());
    if (++i == updated.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  store->Cleanup();
}

BENCHMARK(BM_UpdateDocAmong)->ArgName("shadows")->Arg(10)->Arg(60000)->Unit(benchmark::kMicrosecond);

// {"state":{"reported":{"m00000":0,"m00001":1,...}}} with n members.
std::string ManyMembers(int64_t n) {
  std::string text = R"({"state":{"reported":{)";
  for (int64_t i = 0; i < n; i++) fmt::format_to(std::back_inserter(text), "{}\"m{:05}\":{}", i ? "," : "", i, i);
  return text + "}}}";
}

// The JSON reader on text, again and again.
void ParseLoop(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto doc = fg::commons::json::Parse(text);
    if (!doc) return state.SkipWithError(doc.error().Message().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

void BM_ParseManyMembers(benchmark::State& state) { ParseLoop(state, ManyMembers(state.range(0))); }

void BM_NlohmannParseManyMembers(benchmark::State& state) {
  const std::string text = ManyMembers(state.range(0));
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}

// The whole update of a body of many members, which the service refuses as too large: 9,000
// members (125 KB, within the request bound) are parsed and merged before the document bound
// refuses them; 30,000 (439 KB) are refused unread.
void BM_UpdateDocManyMembers(benchmark::State& state) {
  const std::string text = ManyMembers(state.range(0));
  fg::testing::TempDir dir("fg-bench-shadow");
  auto store = std::make_shared<fg::components::shadowservice::SQLiteBookKeeper>(dir / "shadow.db");
  store->Init();
  const fg::components::shadowservice::OperationContext ops{store, {}};
  for (auto _ : state) {
    auto op = fg::components::shadowservice::UpdateDoc(ops, "thing", text);
    if (op || !op.error().Is(fg::components::shadowservice::kPayloadTooLargeError)) {
      return state.SkipWithError("the update was not refused as too large");
    }
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
  store->Cleanup();
}

// {"state":{"reported":{...}}} with n members of 16-character names: chosen to share one std::hash,
// or ordinary ("m000000000000001"). The chosen ones take a few seconds to find, once.
std::string SixteenCharacterNames(int64_t n, bool chosen) {
  static const std::vector<std::string> kChosen = fg::testing::NamesOfOneStdHash(30000);
  std::string text = R"({"state":{"reported":{)";
  for (int64_t i = 0; i < n; i++) {
    const std::string name = chosen ? kChosen.at(static_cast<size_t>(i)) : fmt::format("m{:015}", i);
    fmt::format_to(std::back_inserter(text), "{}\"{}\":{}", i ? "," : "", name, i);
  }
  return text + "}}}";
}

void BM_ParseChosenNames(benchmark::State& state) {
  ParseLoop(state, SixteenCharacterNames(state.range(0), state.range(1) != 0));
}

BENCHMARK(BM_ParseManyMembers)->ArgName("members")->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseManyMembers)->ArgName("members")->Arg(1000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateDocManyMembers)->ArgName("members")->Arg(9000)->Arg(30000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseChosenNames)
    ->ArgNames({"members", "chosen"})
    ->ArgsProduct({{1000, 10000, 30000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
