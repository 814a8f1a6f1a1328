// One suite for every receipt store (filesystem, SQLite, PostgreSQL): the same
// receipts and queries give the same answers, hostile text is only ever a value,
// batches are all or nothing, concurrent writers lose nothing. The PostgreSQL cases
// run against the server named by QM_TEST_PG_URL (scripts/test.sh starts one) and
// are skipped only when that variable is absent.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "codec/rfc3339.h"
#include "receipts/json_adapter.h"
#include "storage/filesystem_store.h"
#include "storage/open_store.h"
#include "storage/postgres_store.h"
#include "storage/rid_prefix.h"
#include "storage/sqlite_store.h"
#include "test_support.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;

enum class Kind { Filesystem, Sqlite, Postgres };

const char* pg_url() {
  const char* url = std::getenv("QM_TEST_PG_URL");
  return url != nullptr && *url != '\0' ? url : nullptr;
}

// Runs one statement on the test server; the test fails on an error.
void pg_exec(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  PGresult* r = PQexec(conn, sql.c_str());
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(conn);
}

// A private schema on the test server, so that tests running at once never see
// each other's receipts; url() selects it through the connection's search_path.
class PgSchema {
 public:
  PgSchema() {
    static std::atomic<int> counter{0};
    name_ = "qm_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    pg_exec(pg_url(), "CREATE SCHEMA " + name_);
    const std::string base = pg_url();
    url_ = base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           name_;
  }
  ~PgSchema() { pg_exec(pg_url(), "DROP SCHEMA " + name_ + " CASCADE"); }
  const std::string& url() const { return url_; }

 private:
  std::string name_;
  std::string url_;
};

class StoreTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::Postgres && pg_url() == nullptr) {
      GTEST_SKIP() << "QM_TEST_PG_URL is not set";
    }
    std::string tmpl = (fs::temp_directory_path() / "qm-stores-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    if (GetParam() == Kind::Postgres) schema_.emplace();
    store_ = open();
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    store_.reset();
    schema_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  bool is_sql() const { return GetParam() != Kind::Filesystem; }

  // Another store object over the same storage.
  std::shared_ptr<ReceiptStore> open() {
    std::expected<std::shared_ptr<ReceiptStore>, StorageError> store;
    switch (GetParam()) {
      case Kind::Filesystem:
        store = FilesystemStore::create(dir_);
        break;
      case Kind::Sqlite:
        store = SqliteStore::create(dir_ + "/receipts.db");
        break;
      case Kind::Postgres:
        store = PostgresStore::create(schema_->url());
        break;
    }
    EXPECT_TRUE(store.has_value()) << store.error().display();
    return store.value_or(nullptr);
  }

  // The exact stored text of every receipt, by rid, read around the store.
  std::map<std::string, std::string> stored_texts() {
    std::map<std::string, std::string> out;
    if (GetParam() == Kind::Filesystem) {
      for (const auto& e : fs::directory_iterator(dir_ + "/receipts")) {
        out[e.path().stem().string()] = test::read_file(e.path().string());
      }
    } else if (GetParam() == Kind::Sqlite) {
      sqlite3* db = nullptr;
      EXPECT_EQ(sqlite3_open((dir_ + "/receipts.db").c_str(), &db), SQLITE_OK);
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, "SELECT rid, body FROM qm_receipts", -1, &stmt, nullptr);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        out[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
            std::string(static_cast<const char*>(sqlite3_column_blob(stmt, 1)),
                        static_cast<size_t>(sqlite3_column_bytes(stmt, 1)));
      }
      sqlite3_finalize(stmt);
      sqlite3_close(db);
    } else {
      PGconn* conn = PQconnectdb(schema_->url().c_str());
      PGresult* r = PQexecParams(conn, "SELECT rid, body FROM qm_receipts", 0, nullptr, nullptr,
                                 nullptr, nullptr, 1);
      EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
      for (int i = 0; i < PQntuples(r); ++i) {
        out[std::string(PQgetvalue(r, i, 0), static_cast<size_t>(PQgetlength(r, i, 0)))] =
            std::string(PQgetvalue(r, i, 1), static_cast<size_t>(PQgetlength(r, i, 1)));
      }
      PQclear(r);
      PQfinish(conn);
    }
    return out;
  }

  std::string dir_;
  std::optional<PgSchema> schema_;
  std::shared_ptr<ReceiptStore> store_;
};

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::Filesystem:
      return "Filesystem";
    case Kind::Sqlite:
      return "Sqlite";
    case Kind::Postgres:
      return "Postgres";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(AllStores, StoreTest,
                         ::testing::Values(Kind::Filesystem, Kind::Sqlite, Kind::Postgres),
                         kind_name);

Uuid rid_of(uint16_t n) {
  Uuid id{};
  id.fill(0x5a);
  // Scrambled, so that rid order is not storing order.
  const auto scrambled = static_cast<uint16_t>(n * 40503u);
  id[0] = static_cast<uint8_t>(scrambled >> 8);
  id[1] = static_cast<uint8_t>(scrambled);
  id[6] = 0x40;
  id[8] = 0x80;
  return id;
}

const std::string kHash = "sha256:" + std::string(64, 'c');

struct Fields {
  uint16_t id;
  std::string trace = "trace-a";
  std::string workload = "w1";
  std::string timestamp = "2025-01-02T03:04:05Z";
  std::optional<std::string> policy_ref = std::nullopt;
  std::optional<std::string> change_epoch = std::nullopt;
  std::optional<Bytes32> pac = std::nullopt;
  bool execution = true;
};

Receipt make_receipt(const Fields& f) {
  Receipt r;
  r.rid = rid_of(f.id);
  r.version = "0.1.0";
  r.dom = kHash;
  r.cod = kHash;
  r.ctx.timestamp = f.timestamp;
  r.ctx.policy_ref = f.policy_ref;
  r.hash = kHash;
  if (f.execution) {
    ExecutionPayload p;
    p.trace_id = f.trace;
    p.method_ref = {f.workload, "0.1.0", kHash};
    p.data_shape_hash = kHash;
    p.span_commitments = {kHash};
    p.roots = {kHash, kHash, kHash};
    p.change_epoch = f.change_epoch;
    p.pac = f.pac;
    r.payload = std::move(p);
  } else {
    r.payload = DataShapePayload{kHash, std::nullopt};
  }
  return r;
}

Bytes32 bytes32(uint8_t fill) {
  Bytes32 b{};
  b.fill(fill);
  return b;
}

// Texts that would change the meaning of SQL if pasted into it, or that stop C
// strings and pattern matches early.
const std::vector<std::string>& hostile_texts() {
  static const std::vector<std::string> texts = {
      "'; DROP TABLE qm_receipts; --",
      "' OR '1'='1",
      "x\" OR 1=1 --",
      std::string("nul\0inside", 10),
      std::string("\0", 1),
      "%",
      "_",
      "\\",
      "$1",
      "?1",
      "é, 漢字 and 🦀",
      "",
  };
  return texts;
}

// The receipts of the shared suite, in storing order, and what must be stored after.
std::vector<Receipt> suite_receipts() {
  std::vector<Receipt> out;
  uint16_t id = 1;
  for (const char* ts :
       {"2025-01-02T03:04:05Z", "2025-01-02T04:04:05+01:00", "2025-01-02T03:04:06.999Z",
        "2025-01-02t03:04:04.5z", "not a time", "2025-13-01T00:00:00Z", ""}) {
    out.push_back(make_receipt({.id = id++, .timestamp = ts}));
  }
  for (int i = 0; i < 5; ++i) out.push_back(make_receipt({.id = id++, .trace = "trace-b"}));
  out.push_back(make_receipt({.id = id++, .workload = "w2", .policy_ref = "pol:a/b@1.0.0"}));
  out.push_back(make_receipt({.id = id++, .policy_ref = "pol:a/b@1.0.0", .execution = false}));
  out.push_back(make_receipt({.id = id++, .change_epoch = "e1", .pac = bytes32(7)}));
  out.push_back(make_receipt({.id = id++, .change_epoch = "e2", .pac = bytes32(8)}));
  out.push_back(make_receipt({.id = id++, .execution = false}));
  for (const std::string& text : hostile_texts()) {
    out.push_back(make_receipt(
        {.id = id++, .trace = text, .workload = text, .policy_ref = text, .change_epoch = text}));
  }
  return out;
}

std::vector<ReceiptQuery> suite_queries() {
  const int64_t t0 = 1735787045;  // 2025-01-02T03:04:05Z
  Bytes32 near_pac = bytes32(7);
  near_pac[31] = 6;
  std::vector<ReceiptQuery> out = {
      {},
      {.trace_id = "trace-a"},
      {.trace_id = "trace-b"},
      {.trace_id = "trace-b", .limit = 2},
      {.trace_id = "nul"},
      {.trace_id = "missing"},
      {.workload_id = "w2"},
      {.workload_id = "w1", .trace_id = "trace-a"},
      {.start_time = t0},
      {.end_time = t0},
      {.start_time = t0, .end_time = t0},
      {.start_time = t0 + 1, .end_time = t0},
      {.start_time = INT64_MIN, .end_time = INT64_MAX},
      {.policy_ref = "pol:a/b@1.0.0"},
      {.change_epoch = "e1"},
      {.pac = bytes32(7)},
      {.pac = near_pac},
      {.change_epoch = "e2", .pac = bytes32(8), .limit = 1},
      {.limit = 0},
      {.limit = 1},
      {.limit = 5},
      {.limit = UINT64_MAX},
  };
  for (const std::string& text : hostile_texts()) {
    out.push_back({.trace_id = text});
    out.push_back({.workload_id = text});
    out.push_back({.policy_ref = text});
    out.push_back({.change_epoch = text});
  }
  return out;
}

// What every store must answer: the matching receipts in first-stored order.
std::vector<Receipt> expected_answer(const std::vector<Receipt>& stored, ReceiptQuery query) {
  std::vector<Receipt> out;
  for (const Receipt& r : stored) {
    if (matches_query(r, query)) out.push_back(r);
  }
  if (query.limit && *query.limit < out.size()) out.resize(*query.limit);
  return out;
}

std::vector<std::string> rid_texts(std::vector<Receipt> receipts, bool sorted) {
  std::vector<std::string> out;
  for (const Receipt& r : receipts) out.push_back(uuid_to_string(r.rid));
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

// Checks a store's answer against the expected one. Listing order is insertion
// order in the SQL stores and the directory's order in the filesystem store, so
// there a limited answer is any such many of the matches.
void expect_answer(bool ordered, const std::vector<Receipt>& stored, const ReceiptQuery& query,
                   const std::vector<Receipt>& got) {
  const std::vector<Receipt> want = expected_answer(stored, query);
  if (ordered || !query.limit) {
    EXPECT_EQ(rid_texts(got, !ordered), rid_texts(want, !ordered));
    if (rid_texts(got, true) == rid_texts(want, true)) {
      // Equal as sets: equal receipts too.
      std::map<std::string, Receipt> by_rid;
      for (const Receipt& r : want) by_rid.emplace(uuid_to_string(r.rid), r);
      for (const Receipt& r : got) EXPECT_TRUE(by_rid.at(uuid_to_string(r.rid)) == r);
    }
    return;
  }
  ReceiptQuery all = query;
  all.limit.reset();
  const std::vector<std::string> matches = rid_texts(expected_answer(stored, all), true);
  EXPECT_EQ(got.size(), want.size());
  for (const std::string& rid : rid_texts(got, false)) {
    EXPECT_TRUE(std::binary_search(matches.begin(), matches.end(), rid)) << rid;
  }
}

// The final state after storing `receipts` in order: an overwrite replaces the
// receipt and keeps its first position.
std::vector<Receipt> after_storing(const std::vector<Receipt>& receipts) {
  std::vector<Receipt> out;
  for (const Receipt& r : receipts) {
    auto same =
        std::find_if(out.begin(), out.end(), [&](const Receipt& o) { return o.rid == r.rid; });
    if (same != out.end()) {
      *same = r;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

TEST_P(StoreTest, SameAnswersForTheSameReceiptsAndQueries) {
  std::vector<Receipt> sequence = suite_receipts();
  // Overwrites: one moves a receipt to another trace, one changes it inside a batch.
  Receipt moved = sequence[0];
  std::get<ExecutionPayload>(moved.payload).trace_id = "trace-b";
  Receipt repoliced = sequence[2];
  repoliced.ctx.policy_ref = "pol:a/b@1.0.0";

  const size_t half = sequence.size() / 2;
  for (size_t i = 0; i < half; ++i) ASSERT_TRUE(store_->store_receipt(sequence[i]));
  std::vector<Receipt> batch(sequence.begin() + static_cast<std::ptrdiff_t>(half), sequence.end());
  batch.push_back(repoliced);
  ASSERT_TRUE(store_->store_receipts(batch));
  ASSERT_TRUE(store_->store_receipt(moved));
  sequence.push_back(repoliced);
  sequence.push_back(moved);
  const std::vector<Receipt> stored = after_storing(sequence);

  for (const ReceiptQuery& query : suite_queries()) {
    auto got = store_->query_receipts(query);
    ASSERT_TRUE(got) << got.error().display();
    SCOPED_TRACE(testing::Message()
                 << "trace " << query.trace_id.value_or("-") << " workload "
                 << query.workload_id.value_or("-") << " limit " << query.limit.value_or(99));
    expect_answer(is_sql(), stored, query, *got);
  }

  // Every receipt is stored as the JSON writer's text, byte for byte, and a new
  // store object over the same storage answers the same.
  const std::map<std::string, std::string> texts = stored_texts();
  ASSERT_EQ(texts.size(), stored.size());
  for (const Receipt& r : stored) EXPECT_EQ(texts.at(uuid_to_string(r.rid)), *receipt_to_json(r));
  auto reopened = open()->query_receipts({});
  ASSERT_TRUE(reopened);
  expect_answer(is_sql(), stored, {}, *reopened);
}

TEST_P(StoreTest, UnreadableStoredReceiptIsSkippedWithOneWarning) {
  // A NaN total is written as null, which the reader refuses for a required number.
  Receipt spend = make_receipt({.id = 900});
  SpendPayload payload;
  payload.currency = "EUR";
  payload.total_value = std::nan("");
  spend.payload = payload;
  ASSERT_TRUE(store_->store_receipt(spend));
  std::vector<Receipt> good;
  for (uint16_t id = 901; id <= 903; ++id) good.push_back(make_receipt({.id = id}));
  ASSERT_TRUE(store_->store_receipts(good));

  for (const std::optional<uint64_t> limit :
       {std::optional<uint64_t>(), std::optional<uint64_t>(2)}) {
    testing::internal::CaptureStderr();
    auto got = store_->query_receipts({.limit = limit});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got) << got.error().display();
    // The limit counts receipts returned, not rows skipped.
    expect_answer(is_sql(), good, {.limit = limit}, *got);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("Warning: Failed to parse "), std::string::npos) << err;
    EXPECT_NE(err.find(uuid_to_string(spend.rid)), std::string::npos) << err;
  }
}

TEST_P(StoreTest, BatchWithAnUnwritableReceiptFails) {
  std::vector<Receipt> batch = {make_receipt({.id = 1}), make_receipt({.id = 2})};
  // A map key that JSON cannot hold makes the writer fail.
  CborMap map;
  map.entries.push_back({GenericValue(CborBytes{}), GenericValue()});
  batch[1].attest = GenericValue(std::move(map));
  auto stored = store_->store_receipts(batch);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, StorageError::Kind::Serialization);
  if (is_sql()) {
    // All or nothing.
    auto all = store_->query_receipts({});
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
  }
}

TEST_P(StoreTest, ThreadsSharingOneStoreLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 60;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Receipt> batch;
      for (int i = 0; i < kPerThread; ++i) {
        Receipt r = make_receipt(
            {.id = static_cast<uint16_t>(t * 1000 + i), .trace = "thread-" + std::to_string(t)});
        if (i % 2 == 0) {
          if (!store_->store_receipt(r)) failed = true;
        } else {
          batch.push_back(std::move(r));
        }
        if (i % 10 == 0 && !store_->query_receipts({.trace_id = "thread-0"})) failed = true;
      }
      if (!store_->store_receipts(batch)) failed = true;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
  auto all = store_->query_receipts({});
  ASSERT_TRUE(all);
  std::vector<std::string> rids = rid_texts(*all, true);
  EXPECT_EQ(rids.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(std::unique(rids.begin(), rids.end()), rids.end());
}

// Lookup by the start of a rid gives what filtering the whole listing gives, in rid
// order, around the edges of the key range (a last digit of 9 or f, hyphen places, all f).
TEST_P(StoreTest, RidPrefixLookupMatchesFilteringTheListing) {
  std::vector<Receipt> stored;
  for (const char* rid :
       {"12345678-9abc-4def-8000-000000000001", "12345678-9abc-4def-8000-000000000000",
        "12345679-0000-4000-8000-000000000000", "1234567a-0000-4000-8000-000000000000",
        "1234567f-0000-4000-8000-000000000000", "12345680-0000-4000-8000-000000000000",
        "ffffffff-ffff-4fff-bfff-ffffffffffff", "2f000000-0000-4000-8000-000000000000"}) {
    Receipt r = make_receipt({.id = 1});
    r.rid = *parse_uuid(rid);
    stored.push_back(std::move(r));
  }
  ASSERT_TRUE(store_->store_receipts(stored));
  auto all = store_->query_receipts({});
  ASSERT_TRUE(all);
  for (const std::string prefix :
       {"1", "1234567", "12345679", "1234567f", "12345678", "123456789", "123456789abc4",
        "123456789abc4def8000000000000001", "123456789abc4def8000000000000002", "ffffffffffff", "f",
        "2", "0"}) {
    std::vector<std::string> want;
    for (const Receipt& r : *all) {
      std::string hex = uuid_to_string(r.rid);
      std::erase(hex, '-');
      if (hex.starts_with(prefix)) want.push_back(uuid_to_string(r.rid));
    }
    std::sort(want.begin(), want.end());
    auto got = store_->find_by_rid_prefix(prefix, SIZE_MAX);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(rid_texts(*got, false), want) << prefix;
    auto first = store_->find_by_rid_prefix(prefix, 1);
    ASSERT_TRUE(first);
    want.resize(std::min<size_t>(want.size(), 1));
    EXPECT_EQ(rid_texts(*first, false), want) << prefix;
  }
  for (const std::string& bad : std::vector<std::string>{
           "", "A", "1234-5678", "12345678-", "g", std::string(33, '1'), std::string("1\0", 2)}) {
    auto got = store_->find_by_rid_prefix(bad, 10);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind, StorageError::Kind::InvalidInput);
  }
}

TEST(RidPrefix, ReadFromTextAsPeopleWriteIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"12345678-9ABC-4def-8000-000000000001", "123456789abc4def8000000000000001"},
      {"123456789ABC", "123456789abc"},
      {"12345678-", "12345678"},
      {"12345678-9abc-", "123456789abc"},
      {"1234-5678", nullptr},
      {"12345678-9abc4", nullptr},
      {"123456789-", nullptr},
      {"", nullptr},
      {"xyz", nullptr},
      {"123456789abc4def80000000000000011", nullptr},
  };
  for (const auto& [text, want] : cases) {
    auto got = rid_prefix_from_text(text);
    if (want == nullptr) {
      EXPECT_FALSE(got) << text;
    } else {
      ASSERT_TRUE(got) << text << ": " << got.error();
      EXPECT_EQ(*got, want);
    }
  }
}

// A path is always a directory, whatever it looks like; a URL names its kind of store, and
// its failures are named for that kind with the password masked.
TEST(OpenStore, PathsAndUrls) {
  std::string base = (fs::temp_directory_path() / "qm-open-XXXXXX").string();
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  const std::string dir = base + "/sqlite:x.db";
  auto by_path = open_store({StoreAddress::Kind::kPath, dir});
  ASSERT_TRUE(by_path) << by_path.error();
  EXPECT_NE(dynamic_cast<FilesystemStore*>(by_path->get()), nullptr);
  EXPECT_TRUE(fs::is_directory(dir + "/receipts"));
  auto by_url = open_store({StoreAddress::Kind::kUrl, "sqlite:" + base + "/s.db"});
  ASSERT_TRUE(by_url) << by_url.error();
  EXPECT_NE(dynamic_cast<SqliteStore*>(by_url->get()), nullptr);
  EXPECT_EQ(
      open_store({StoreAddress::Kind::kUrl, "mysql://x"}).error().rfind("Invalid storage_url: ", 0),
      0u);
  EXPECT_EQ(open_store({StoreAddress::Kind::kPath, std::string("a\0b", 3)})
                .error()
                .rfind("Failed to create filesystem store: I/O error: ", 0),
            0u);
  const auto pg = open_store(
      {StoreAddress::Kind::kUrl, "postgresql://u:s3cret@127.0.0.1:1/db?connect_timeout=5"});
  ASSERT_FALSE(pg);
  EXPECT_EQ(pg.error().rfind("Failed to create PostgreSQL store: ", 0), 0u);
  EXPECT_EQ(pg.error().find("s3cret"), std::string::npos) << pg.error();
  fs::remove_all(base);
}

// ---- Opening failures: the client's own message as a Database error ----

// The filters written out one by one from the receipt, beside the matcher and the SQL
// text that the one list of filters builds.
bool matches_by_hand(const Receipt& r, const ReceiptQuery& q) {
  const auto* exec = std::get_if<ExecutionPayload>(&r.payload);
  const std::optional<int64_t> s = parse_rfc3339_seconds(r.ctx.timestamp);
  return (!q.trace_id || (exec && exec->trace_id == *q.trace_id)) &&
         (!q.workload_id || (exec && exec->method_ref.method_id == *q.workload_id)) &&
         (!q.start_time || (s && *s >= *q.start_time)) &&
         (!q.end_time || (s && *s <= *q.end_time)) &&
         (!q.policy_ref || r.ctx.policy_ref == q.policy_ref) &&
         (!q.change_epoch || (exec && exec->change_epoch == q.change_epoch)) &&
         (!q.pac || (exec && exec->pac == q.pac));
}

TEST(QueryFilters, MatcherAndStatementFollowEachFilter) {
  for (const Receipt& r : suite_receipts()) {
    for (const ReceiptQuery& q : suite_queries()) {
      EXPECT_EQ(matches_query(r, q), matches_by_hand(r, q)) << receipt_to_json(r).value_or("");
    }
  }
  const ReceiptQuery q{.trace_id = "t", .end_time = 5, .pac = bytes32(1), .limit = 3};
  EXPECT_EQ(sql::select_statement(sql::Dialect::Sqlite, sql::query_shape(q)),
            "SELECT rid, body FROM qm_receipts WHERE (" +
                sql::shown_text(sql::Dialect::Sqlite, "trace_id") + ") = (" +
                sql::shown_text(sql::Dialect::Sqlite, "?1") +
                ") AND timestamp_s <= ?2 AND pac = ?3 ORDER BY seq LIMIT ?4 OFFSET ?5");
  const std::vector<sql::Param> params = sql::filter_params(q);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].bytes, "t");
  EXPECT_EQ(params[1].integer, 5);
  EXPECT_EQ(params[2].bytes, std::string(32, '\x01'));
}

TEST(SqliteStore, OpenFailuresCarrySqliteMessages) {
  std::string tmpl = (fs::temp_directory_path() / "qm-sqlite-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  std::ofstream(dir + "/not-a-db") << std::string(4096, 'x');

  auto missing_dir = SqliteStore::create(dir + "/no/such/dir.db");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().display(), "Database error: unable to open database file");
  auto not_db = SqliteStore::create(dir + "/not-a-db");
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error().display(), "Database error: file is not a database");
  auto nul = SqliteStore::create(dir + std::string("/a\0b.db", 7));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, StorageError::Kind::InvalidInput);

  // Tables of a later layout are refused rather than misread.
  ASSERT_TRUE(SqliteStore::create(dir + "/v.db"));
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/v.db").c_str(), &db);
  sqlite3_exec(db, "UPDATE qm_schema_version SET version = 99", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto newer = SqliteStore::create(dir + "/v.db");
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().display(),
            "Database error: receipt tables have schema version 99, newer than this library's " +
                std::to_string(sql::kSchemaVersion));
  fs::remove_all(dir);
}

TEST(PostgresStore, ConnectionFailureCarriesLibpqMessage) {
  auto store = PostgresStore::create("postgresql://nobody@/db?host=/nonexistent-qm-dir&port=1");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, StorageError::Kind::Database);
  EXPECT_NE(store.error().text.find("/nonexistent-qm-dir/.s.PGSQL.1"), std::string::npos)
      << store.error().text;
  EXPECT_NE(store.error().text.back(), '\n');
}

}  // namespace
}  // namespace quillmere
