// fenwix against LMDB and SQLite on the same workloads, each with a real flush per commit.
//
//   fenwix_bench [--n=1000000] [--batch=1000] [--singles=2000] [--dir=/tmp] [--rounds=3]
//
// Runs `rounds` rounds, each of the three engines in turn (the engine that goes first rotates
// from round to round, so that a burst of other load or a slow drift of the disk does not land
// on one engine alone). Prints, per workload, each engine's median time, the median of the
// per-round ratios fenwix/LMDB and fenwix/SQLite and their range, then the physical floor: one
// flush, and a sequential read of the fenwix file. Each engine's figures of each round are
// printed as soon as that run ends, so a long run can be read while it goes and an interrupted
// one still leaves the rounds it finished.
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/common/rounds.h"
#include "fenwix/tx.h"

namespace fw = vellicor::fenwix;

namespace {

// `n` is the size of the sequential and the random key set alike, `batch` the puts per commit,
// `singles` the extra one-key commits made after the random load.
struct Config {
  size_t n = 1000000;
  size_t batch = 1000;
  size_t singles = 2000;
  std::string dir = "/tmp";
  int rounds = 3;
};

using Clock = std::chrono::steady_clock;

// Everything inside `fn` is timed, so callers keep set-up outside it and bring results out through
// captured references.
double Seconds(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Exits the process on the spot, which is why callers carry on without handling a failure. Locals
// of the callers are not destroyed, so a run that dies midway leaves its database in `dir`.
void Die(const std::string& what) {
  std::fprintf(stderr, "fenwix_bench: %s\n", what.c_str());
  std::exit(1);
}

// Zero padding makes byte order equal to numeric order: padded, 9 sorts before 10, while the bare
// text "10" would sort before "9". That is what makes these puts appends.
std::vector<std::string> SequentialKeys(size_t n) {
  std::vector<std::string> keys(n);
  for (size_t i = 0; i < n; ++i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%032zu", i);
    keys[i] = std::string(buf, 32);
  }
  return keys;
}

// The fixed seed gives the same keys in every run. Four 8-byte draws fill a key, and any byte may
// be zero, so keys must be passed with their length and not as C strings.
std::vector<std::string> RandomKeys(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys(n, std::string(32, '\0'));
  for (auto& k : keys) {
    for (size_t i = 0; i < 32; i += 8) {
      uint64_t v = rng();
      std::memcpy(k.data() + i, &v, 8);
    }
  }
  return keys;
}

// The scans of all three engines compare value sizes with a literal 100, so a change of this
// length has to be made there too.
const std::string kValue(100, 'v');

// A directory, as LMDB uses, counts as the sum of its entries; a path that does not exist counts
// as 0.
uint64_t FileSize(const std::string& path) {
  uint64_t total = 0;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    for (auto& e : std::filesystem::directory_iterator(path)) total += e.file_size();
  } else if (std::filesystem::exists(path, ec)) {
    total = std::filesystem::file_size(path);
  }
  return total;
}

// One engine under test.
class Store {
 public:
  virtual ~Store() = default;
  // Comes before any put, get or scan, and may be called again after Close: RunStore opens the
  // same object twice per round.
  virtual void Open(const std::string& path) = 0;
  virtual void Close() = 0;
  // Puts keys[from, to) in one committed transaction.
  virtual void PutBatch(const std::vector<std::string>& keys, size_t from, size_t to) = 0;
  // Gets each key once inside one read transaction; returns the number found.
  virtual size_t GetAll(const std::vector<std::string>& keys) = 0;
  // Walks every entry in key order; returns the count.
  virtual size_t Scan() = 0;
  virtual std::string Path(const std::string& base) = 0;
};

class FenwixStore : public Store {
 public:
  // Fill fraction of the bucket's split nodes; 0.5 unless a run asks for full pages.
  double fill = 0.5;
  void Open(const std::string& path) override {
    auto db = fw::DB::Open(path, 0600, nullptr);
    if (!db) Die("fenwix open: " + db.error().Text());
    db_ = std::move(*db);
    // The bucket is made here so that the later transactions can look up "b" and use it directly.
    Check(db_->Update([](fw::Tx& tx) {
      auto b = tx.CreateBucketIfNotExists("b");
      return b ? fw::Error() : b.error();
    }));
  }
  void Close() override { Check(db_->Close()); }
  void PutBatch(const std::vector<std::string>& keys, size_t from, size_t to) override {
    Check(db_->Update([&](fw::Tx& tx) -> fw::Error {
      fw::Bucket* b = tx.Bucket("b");
      // The bucket is looked up anew in each transaction, so the fraction is set again each time,
      // before the first put.
      b->FillPercent = fill;
      for (size_t i = from; i < to; ++i) {
        if (fw::Error e = b->Put(keys[i], kValue)) return e;
      }
      return fw::Error();
    }));
  }
  size_t GetAll(const std::vector<std::string>& keys) override {
    size_t found = 0;
    Check(db_->View([&](fw::Tx& tx) {
      fw::Bucket* b = tx.Bucket("b");
      for (const auto& k : keys) found += b->Get(k).has_value();
      return fw::Error();
    }));
    return found;
  }
  size_t Scan() override {
    size_t n = 0;
    Check(db_->View([&](fw::Tx& tx) {
      fw::Cursor c = tx.Bucket("b")->Cursor();
      // Counting only entries with a 100-byte value makes the scan look at the values; one of
      // another size leaves the count short, and RunStore stops on that.
      for (fw::Item it = c.First(); it; it = c.Next()) n += it.value->size() == 100;
      return fw::Error();
    }));
    return n;
  }
  std::string Path(const std::string& base) override { return base + ".fenwix"; }

 private:
  static void Check(const fw::Error& e) {
    if (e) Die("fenwix: " + e.Text());
  }
  std::unique_ptr<fw::DB> db_;
};

class LmdbStore : public Store {
 public:
  void Open(const std::string& path) override {
    // Without MDB_NOSUBDIR, LMDB takes the path as a directory that must already exist, and keeps
    // its data and lock files in it.
    std::filesystem::create_directories(path);
    Check(mdb_env_create(&env_), "env_create");
    // The map size is the upper limit of the database: 16 GiB here, beyond which puts fail with
    // MDB_MAP_FULL and end the run. The shift is done in size_t because 16 << 30 does not fit a
    // 32-bit int.
    Check(mdb_env_set_mapsize(env_, size_t{16} << 30), "set_mapsize");
    // Flags of 0 leave out MDB_NOSYNC and its kin, so each commit is flushed, as the comparison
    // needs.
    Check(mdb_env_open(env_, path.c_str(), 0, 0644), "env_open");
    MDB_txn* txn;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    // A null name opens the unnamed main database. The handle can be used by later transactions
    // only once this one has committed.
    Check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "dbi_open");
    Check(mdb_txn_commit(txn), "commit");
  }
  void Close() override { mdb_env_close(env_); }
  void PutBatch(const std::vector<std::string>& keys, size_t from, size_t to) override {
    MDB_txn* txn;
    Check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    for (size_t i = from; i < to; ++i) {
      // MDB_val has no const form; mdb_put with these flags only reads the key and the value.
      MDB_val k{keys[i].size(), const_cast<char*>(keys[i].data())};
      MDB_val v{kValue.size(), const_cast<char*>(kValue.data())};
      Check(mdb_put(txn, dbi_, &k, &v, 0), "put");
    }
    Check(mdb_txn_commit(txn), "commit");
  }
  size_t GetAll(const std::vector<std::string>& keys) override {
    MDB_txn* txn;
    Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    size_t found = 0;
    for (const auto& key : keys) {
      MDB_val k{key.size(), const_cast<char*>(key.data())}, v;
      // Any non-zero result counts as a miss, errors included, and a miss makes RunStore stop. The
      // value found is a pointer into the map, not a copy.
      found += mdb_get(txn, dbi_, &k, &v) == 0;
    }
    // Aborting is a plain end for a read-only transaction, as it has nothing to commit.
    mdb_txn_abort(txn);
    return found;
  }
  size_t Scan() override {
    MDB_txn* txn;
    Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "txn_begin");
    MDB_cursor* c;
    Check(mdb_cursor_open(txn, dbi_, &c), "cursor_open");
    MDB_val k, v;
    size_t n = 0;
    // The loop ends on any non-zero code, normally MDB_NOTFOUND after the last entry; an error
    // midway shows up as a short count in RunStore.
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      n += v.mv_size == 100;
    }
    // LMDB does not close the cursors of a read-only transaction itself, so this has to be
    // explicit.
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
    return n;
  }
  std::string Path(const std::string& base) override { return base + ".lmdb"; }

 private:
  static void Check(int rc, const char* what) {
    if (rc != 0) Die(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
  }
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

class SqliteStore : public Store {
 public:
  void Open(const std::string& path) override {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) Die("sqlite open");
    // In WAL mode commits go to a "-wal" file beside the database, with a "-shm" index; RemoveAll
    // and the size taken in RunStore allow for these.
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");  // a flush of the log at every commit
    // WITHOUT ROWID keeps the rows in the primary key's own tree, so a put updates one tree and
    // not a table plus an index. The table must exist before the statements below are prepared,
    // since preparing checks the schema.
    Exec("CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    Prepare("INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)", &put_);
    Prepare("SELECT v FROM kv WHERE k = ?", &get_);
    Prepare("SELECT k, v FROM kv ORDER BY k", &scan_);
  }
  void Close() override {
    // Statements go first: sqlite3_close refuses with SQLITE_BUSY, and keeps the connection open,
    // while any is left unfinalized.
    sqlite3_finalize(put_);
    sqlite3_finalize(get_);
    sqlite3_finalize(scan_);
    sqlite3_close(db_);
  }
  void PutBatch(const std::vector<std::string>& keys, size_t from, size_t to) override {
    Exec("BEGIN");
    for (size_t i = from; i < to; ++i) {
      // SQLITE_STATIC makes SQLite use the caller's bytes without a copy, so they must stay put
      // until the statement has run; `keys` and `kValue` outlive the loop.
      sqlite3_bind_blob(put_, 1, keys[i].data(), static_cast<int>(keys[i].size()), SQLITE_STATIC);
      sqlite3_bind_blob(put_, 2, kValue.data(), static_cast<int>(kValue.size()), SQLITE_STATIC);
      if (sqlite3_step(put_) != SQLITE_DONE) Die(std::string("sqlite put: ") + sqlite3_errmsg(db_));
      // A stepped statement must be reset before it takes new bindings; without this the next bind
      // would fail with SQLITE_MISUSE.
      sqlite3_reset(put_);
    }
    Exec("COMMIT");
  }
  size_t GetAll(const std::vector<std::string>& keys) override {
    // One explicit transaction spans all lookups, as in the other engines; otherwise each SELECT
    // would open and end its own.
    Exec("BEGIN");
    size_t found = 0;
    for (const auto& k : keys) {
      sqlite3_bind_blob(get_, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
      found += sqlite3_step(get_) == SQLITE_ROW;
      sqlite3_reset(get_);
    }
    Exec("COMMIT");
    return found;
  }
  size_t Scan() override {
    size_t n = 0;
    while (sqlite3_step(scan_) == SQLITE_ROW) n += sqlite3_column_bytes(scan_, 1) == 100;
    // Ends the statement's read transaction and lets a later Scan start again from the first row.
    sqlite3_reset(scan_);
    return n;
  }
  std::string Path(const std::string& base) override { return base + ".sqlite"; }

 private:
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      Die(std::string("sqlite: ") + sql + ": " + (err ? err : ""));
    }
  }
  void Prepare(const char* sql, sqlite3_stmt** stmt) {
    if (sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr) != SQLITE_OK) {
      Die(std::string("sqlite prepare: ") + sqlite3_errmsg(db_));
    }
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};

// Works for a file or a directory, and the error codes are ignored because a missing path is
// normal here. The two suffixes matter to SQLite only.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  std::filesystem::remove(path + "-wal", ec);
  std::filesystem::remove(path + "-shm", ec);
}

// Times are in seconds, `size` in bytes.
struct Figures {
  double seq_write = 0, rand_write = 0, singles = 0, gets = 0, scan = 0;
  uint64_t size = 0;
};

// Loads the engine twice. The sequential load is timed and thrown away; the random load starts
// from an empty database, and the single puts, gets, scan and size are all taken from that second
// one.
Figures RunStore(Store& s, const Config& cfg, const std::vector<std::string>& seq,
                 const std::vector<std::string>& rnd, const std::vector<std::string>& lookups) {
  Figures f;
  std::string base = cfg.dir + "/fenwix-bench";
  std::string path = s.Path(base);
  // The last batch may be short: 2500 keys in batches of 1000 become [0, 1000), [1000, 2000) and
  // [2000, 2500). Opening and closing are not in the time.
  auto batched = [&](const std::vector<std::string>& keys) {
    return Seconds([&] {
      for (size_t i = 0; i < keys.size(); i += cfg.batch) {
        s.PutBatch(keys, i, std::min(keys.size(), i + cfg.batch));
      }
    });
  };
  // An earlier run that was cut short may have left its database here.
  RemoveAll(path);
  s.Open(path);
  f.seq_write = batched(seq);
  s.Close();
  RemoveAll(path);

  s.Open(path);
  f.rand_write = batched(rnd);
  // The seed differs from that of `rnd`, so these are new keys and not overwrites; the scan count
  // below relies on it.
  std::vector<std::string> single_keys = RandomKeys(cfg.singles, 777);
  f.singles = Seconds([&] {
    for (size_t i = 0; i < single_keys.size(); ++i) s.PutBatch(single_keys, i, i + 1);
  });
  size_t found = 0;
  f.gets = Seconds([&] { found = s.GetAll(lookups); });
  if (found != lookups.size()) Die("lookups missed keys");
  size_t scanned = 0;
  f.scan = Seconds([&] { scanned = s.Scan(); });
  // With the defaults this is 1000000 + 2000 = 1002000 entries.
  if (scanned != rnd.size() + single_keys.size()) Die("scan count mismatch");
  s.Close();
  // Taken after Close, so that whatever the engine writes on closing is counted.
  f.size = FileSize(path);
  if (std::filesystem::exists(path + "-wal")) f.size += FileSize(path + "-wal");
  RemoveAll(path);
  return f;
}

// The physical floor: one 4 KiB write and flush, and reading a file of `size` bytes in order.
std::pair<double, double> Floor(const Config& cfg, uint64_t size) {
  std::string path = cfg.dir + "/fenwix-bench.floor";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Die("floor open");
  std::vector<char> page(4096, 'f');
  // A start value above any real flush time; the loop keeps the fastest of 20 rewrites of the same
  // page.
  double flush = 1e9;
  for (int i = 0; i < 20; ++i) {
    flush =
        std::min(flush, Seconds([&] {
                   if (::pwrite(fd, page.data(), page.size(), 0) != 4096 || ::fdatasync(fd) != 0)
                     Die("floor");
                 }));
  }
  // The file must reach `size` before the mapping is read, as touching pages past its end raises
  // SIGBUS. `size` must not be 0, which mmap rejects.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) Die("floor truncate");
  void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) Die("floor mmap");
  // The volatile store keeps the compiler from dropping the read loop as unused work.
  volatile uint64_t sum = 0;
  double read = Seconds([&] {
    const uint64_t* p = static_cast<const uint64_t*>(m);
    uint64_t s = 0;
    // The step is 512 words of 8 bytes, or 4096 bytes, so a 1 MiB file takes 256 reads.
    for (size_t i = 0; i < size / 8; i += 512) s += p[i];  // touch every page
    sum = s;
  });
  ::munmap(m, size);
  ::close(fd);
  std::filesystem::remove(path);
  return {flush, read};
}

// One workload's figures of every round: fenwix against LMDB and against SQLite.
struct Row {
  // fenwix is the `ours` side of both, so its median can be read from either.
  vellicor::benchrounds::Rounds lmdb, sqlite;
  void Add(double f, double l, double s) {
    lmdb.Add(f, l);
    sqlite.Add(f, s);
  }
  // `format` is used for the three medians only. The ratio is the median of the rounds' ratios,
  // not the ratio of the medians: 1, 4, 3 against 2, 2, 6 gives ratios 0.5, 2, 0.5 and so 0.5,
  // where the medians 3 and 2 would give 1.5. Below 1 means fenwix took less.
  void Print(const char* name, const char* format) const {
    const std::string line =
        std::string("%-34s ") + format + " " + format + " " + format + " %9.2f %11s %9.2f %11s\n";
    std::printf(line.c_str(), name, lmdb.MedianOurs(), lmdb.MedianTheirs(), sqlite.MedianTheirs(),
                lmdb.MedianRatio(), lmdb.Range().c_str(), sqlite.MedianRatio(),
                sqlite.Range().c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Returns the text after the prefix, or null when `a` does not start with it: "--n=500" tried
    // with "--n=" gives "500". The pointer is into `a`, so it is good only within this iteration.
    auto val = [&](const char* name) -> const char* {
      size_t n = std::strlen(name);
      return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
    };
    if (auto v = val("--n="))
      cfg.n = std::strtoull(v, nullptr, 10);
    else if (auto v = val("--batch="))
      cfg.batch = std::strtoull(v, nullptr, 10);
    else if (auto v = val("--singles="))
      cfg.singles = std::strtoull(v, nullptr, 10);
    else if (auto v = val("--dir="))
      cfg.dir = v;
    else if (auto v = val("--rounds="))
      cfg.rounds = std::max(1, std::atoi(v));
    else
      Die("unknown argument " + a);
  }
  // The keys are built once, outside any timing, and shared by all engines and rounds.
  std::vector<std::string> seq = SequentialKeys(cfg.n);
  std::vector<std::string> rnd = RandomKeys(cfg.n, 1);
  // The same keys in another order, so every lookup must hit, and the gets do not follow the order
  // of insertion.
  std::vector<std::string> lookups = rnd;
  std::shuffle(lookups.begin(), lookups.end(), std::mt19937_64(2));

  // A line as soon as it is printed, also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  FenwixStore fenwix;
  LmdbStore lmdb;
  SqliteStore sqlite;
  std::printf(
      "fenwix_bench: %zu keys of 32 bytes, values of 100 bytes, batches of %zu, "
      "%zu single-put commits, dir %s, %d rounds taking turns\n",
      cfg.n, cfg.batch, cfg.singles, cfg.dir.c_str(), cfg.rounds);
  // `names` and `figures` use the same index as this array, and the code after the turns takes 0
  // as fenwix, 1 as LMDB and 2 as SQLite.
  Store* engines[3] = {&fenwix, &lmdb, &sqlite};
  const char* names[3] = {"fenwix", "lmdb", "sqlite"};
  Row seq_write, rand_write, singles, gets, scan, size;
  Figures f;  // fenwix's of the last round, for the floor
  for (int round = 0; round < cfg.rounds; ++round) {
    Figures figures[3];
    for (int turn = 0; turn < 3; ++turn) {
      // Round 0 runs 0, 1, 2; round 1 runs 1, 2, 0; round 2 runs 2, 0, 1. Storing by `e` keeps the
      // figures in place whatever the order.
      const int e = (round + turn) % 3;
      figures[e] = RunStore(*engines[e], cfg, seq, rnd, lookups);
      const Figures& r = figures[e];
      std::printf(
          "round %d %-6s | seq puts %.3f s | random puts %.3f s | single puts %.3f s | gets %.3f "
          "s | scan %.3f s | file %.1f MiB\n",
          round + 1, names[e], r.seq_write, r.rand_write, r.singles, r.gets, r.scan,
          static_cast<double>(r.size) / 1048576.0);
    }
    f = figures[0];
    const Figures& l = figures[1];
    const Figures& s = figures[2];
    seq_write.Add(f.seq_write, l.seq_write, s.seq_write);
    rand_write.Add(f.rand_write, l.rand_write, s.rand_write);
    singles.Add(f.singles, l.singles, s.singles);
    gets.Add(f.gets, l.gets, s.gets);
    scan.Add(f.scan, l.scan, s.scan);
    size.Add(f.size / 1048576.0, l.size / 1048576.0, s.size / 1048576.0);
  }

  std::printf("%-34s %10s %10s %10s %9s %11s %9s %11s\n", "workload (median seconds)", "fenwix",
              "lmdb", "sqlite", "fw/lmdb", "range", "fw/sqlite", "range");
  seq_write.Print("sequential puts, batched", "%10.3f");
  rand_write.Print("random puts, batched", "%10.3f");
  singles.Print("single puts, one commit each", "%10.3f");
  gets.Print("random point gets", "%10.3f");
  scan.Print("full cursor scan", "%10.3f");
  size.Print("file size at the end (MiB)", "%10.1f");
  // Appending in key order leaves half-full pages at the default fill; full pages show what the
  // same engine writes when a caller knows its keys arrive in order.
  FenwixStore append;
  // A separate store, run once after the rounds under its own path; its time is set against LMDB's
  // median for the sequential puts.
  append.fill = 1.0;
  double full_fill = Seconds([&] {
    std::string path = append.Path(cfg.dir + "/fenwix-bench-fill");
    RemoveAll(path);
    append.Open(path);
    for (size_t i = 0; i < seq.size(); i += cfg.batch) {
      append.PutBatch(seq, i, std::min(seq.size(), i + cfg.batch));
    }
    append.Close();
    RemoveAll(path);
  });
  std::printf("sequential puts, batched, fenwix FillPercent 1.0: %.3f s (fw/lmdb %.2f)\n",
              full_fill, full_fill / seq_write.lmdb.MedianTheirs());
  // A size of 0 is replaced by 1 MiB, since Floor cannot map an empty file.
  auto [flush, read] = Floor(cfg, f.size ? f.size : 1 << 20);
  std::printf("physical floor: one 4 KiB write+flush %.6f s; sequential read of %.1f MiB %.3f s\n",
              flush, f.size / 1048576.0, read);
  // Each median is the total for all single puts, so it is divided by their number: 4 s over 2000
  // commits is 0.002 s each.
  std::printf("per single-put commit (medians): fenwix %.6f s, lmdb %.6f s, sqlite %.6f s\n",
              singles.lmdb.MedianOurs() / cfg.singles, singles.lmdb.MedianTheirs() / cfg.singles,
              singles.sqlite.MedianTheirs() / cfg.singles);
  return 0;
}
