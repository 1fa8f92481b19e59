/*
 * Tests which snapshots a retention policy removes, and what forgetting, deleting and tagging
 * leave on disk. The RetentionRules tests work in memory: a table of Snap entries becomes
 * SnapshotInfo records, planRetention() answers with ids, and these are turned back into readable
 * labels. The SnapshotChanges tests use a repository in a temporary directory: they open it, write
 * snapshots through the fixture, run the operations, and then inspect the snapshot files, the
 * recovery marker and the lock directory.
 */
#include "maintenance/SnapshotRetention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/WriteSession.h"
#include "core/BlobCrypto.h"
#include "core/Encoding.h"
#include "core/JsonPayload.h"
#include "core/ResticRepository.h"
#include "maintenance/MaintenanceOptions.h"
#include "tests/support/TestRepository.h"
#include "tests/support/TestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The five counts are positional and share one type, so the compiler does not notice a swap.
// policyOf(0, 0, 2, 0, 0) keeps two weeks, for example.
ForgetPolicy policyOf(int32_t last, int32_t daily, int32_t weekly, int32_t monthly,
                      int32_t yearly) {
  ForgetPolicy policy;
  policy.keepLast = last;
  policy.keepDaily = daily;
  policy.keepWeekly = weekly;
  policy.keepMonthly = monthly;
  policy.keepYearly = yearly;
  return policy;
}

// One listed snapshot, named by a label the tables refer to.
struct Snap {
  // The defaults put entries in the same host and path group without tags, so a table that gives
  // only label and time tests the time rules alone.
  Snap(std::string l, std::string t, std::string h = "desk", std::string p = "/data",
       std::string g = "")
      : label(std::move(l)), time(std::move(t)), host(std::move(h)), path(std::move(p)),
        tags(std::move(g)) {}
  std::string label;
  std::string time;
  std::string host;
  std::string path;
  std::string tags;  // the ", "-joined display text
};

SnapshotInfo infoOf(const Snap& snap) {
  SnapshotInfo info;
  // The id is derived from the label, so labels within one table must differ; two equal ones would
  // share an id and could not be told apart in the result.
  info.id = sha256Hex(test::toBytes(snap.label));
  info.time = snap.time;
  info.hostname = snap.host;
  info.tags = snap.tags;
  info.paths = snap.path;
  // The document carries the path as a one-element array, while info.paths holds display text. The
  // grouping test below changes only the array.
  info.document = {{"time", snap.time}, {"hostname", snap.host}, {"paths", {snap.path}}};
  return info;
}

// The labels of the snapshots `policy` removes, sorted.
std::vector<std::string> removedLabels(const std::vector<Snap>& snaps, const ForgetPolicy& policy,
                                       const std::string& protectTag = "protected",
                                       std::vector<std::string>* unplaced = nullptr) {
  std::vector<SnapshotInfo> infos;
  // Leads from the ids in the plan back to the labels. An id that was never passed in would come
  // out as an empty label and so fail the comparison.
  std::map<std::string, std::string> labelOf;
  for (const Snap& snap : snaps) {
    infos.push_back(infoOf(snap));
    labelOf[infos.back().id] = snap.label;
  }
  ResticResult<RetentionPlan> plan = planRetention(infos, policy, protectTag);
  // A failed plan is reported here, but the function goes on, since it must return a value.
  EXPECT_TRUE(plan.ok) << plan.error.message << " " << plan.error.detail;
  std::vector<std::string> labels;
  for (const std::string& id : plan.value.remove) labels.push_back(labelOf[id]);
  // Sorted so that the tests do not depend on the order of the plan. The expected lists therefore
  // have to be in alphabetical order too.
  std::sort(labels.begin(), labels.end());
  if (unplaced) {
    unplaced->clear();
    for (const std::string& id : plan.value.unplaced) unplaced->push_back(labelOf[id]);
    std::sort(unplaced->begin(), unplaced->end());
  }
  return labels;
}

TEST(RetentionRules, EachRuleKeepsTheNewestOfItsMostRecentPeriods) {
  // Periods without snapshots do not use up a count. In the daily case with a count of 2, the days
  // are 9 March and 5 March although three days lie between them; "d3-late" and "d2-late" stay as
  // the newest of each, and the other four go.
  const struct Case {
    const char* what;
    ForgetPolicy policy;
    std::vector<Snap> snaps;
    // In sorted order, as removedLabels() returns them.
    std::vector<std::string> removed;
  } cases[] = {
      {"keep-last keeps the newest N",
       policyOf(2, 0, 0, 0, 0),
       {{"a", "2024-03-01T10:00:00Z"},
        {"b", "2024-03-02T10:00:00Z"},
        {"c", "2024-03-03T10:00:00Z"},
        {"d", "2024-03-04T10:00:00Z"}},
       {"a", "b"}},
      {"daily: newest of each of the two most recent days with snapshots",
       policyOf(0, 2, 0, 0, 0),
       {{"d1", "2024-03-01T10:00:00Z"},
        {"d2-early", "2024-03-05T08:00:00Z"},
        {"d2-late", "2024-03-05T18:00:00Z"},
        {"d3-early", "2024-03-09T08:00:00Z"},
        {"d3-mid", "2024-03-09T12:00:00Z"},
        {"d3-late", "2024-03-09T23:59:59Z"}},
       {"d1", "d2-early", "d3-early", "d3-mid"}},
      // 2020-12-31 (Thu), 2021-01-01 (Fri) and 2021-01-03 (Sun) are all ISO week 2020-W53;
      // 2021-01-04 (Mon) opens 2021-W01.
      {"weekly: an ISO week runs across the year boundary",
       policyOf(0, 0, 2, 0, 0),
       {{"w53-thu", "2020-12-31T10:00:00Z"},
        {"w53-fri", "2021-01-01T10:00:00Z"},
        {"w53-sun", "2021-01-03T10:00:00Z"},
        {"w01-mon", "2021-01-04T10:00:00Z"}},
       {"w53-fri", "w53-thu"}},
      // 2024-12-30 (Mon) already belongs to ISO week 2025-W01, with 2025-01-05 (Sun).
      {"weekly: a week that starts in December belongs to the next ISO year",
       policyOf(0, 0, 1, 0, 0),
       {{"w52-sun", "2024-12-29T10:00:00Z"},
        {"w01-mon", "2024-12-30T10:00:00Z"},
        {"w01-sun", "2025-01-05T10:00:00Z"}},
       {"w01-mon", "w52-sun"}},
      {"monthly: newest of each of the two most recent months with snapshots",
       policyOf(0, 0, 0, 2, 0),
       {{"jan-a", "2024-01-10T10:00:00Z"},
        {"jan-b", "2024-01-20T10:00:00Z"},
        {"mar-a", "2024-03-01T10:00:00Z"},
        {"may-a", "2024-05-01T10:00:00Z"},
        {"may-b", "2024-05-31T10:00:00Z"}},
       {"jan-a", "jan-b", "may-a"}},
      {"yearly: five in one year keep one, another year is judged on its own",
       policyOf(0, 0, 0, 0, 2),
       {{"y23", "2023-06-01T10:00:00Z"},
        {"y24-1", "2024-01-01T10:00:00Z"},
        {"y24-2", "2024-02-01T10:00:00Z"},
        {"y24-3", "2024-03-01T10:00:00Z"},
        {"y24-4", "2024-04-01T10:00:00Z"},
        {"y24-5", "2024-05-01T10:00:00Z"},
        {"y22", "2022-06-01T10:00:00Z"}},
       {"y22", "y24-1", "y24-2", "y24-3", "y24-4"}},
      {"all counts zero remove everything",
       policyOf(0, 0, 0, 0, 0),
       {{"a", "2024-03-01T10:00:00Z"}, {"b", "2024-03-02T10:00:00Z"}},
       {"a", "b"}},
      // Kept when any rule keeps it: keep-last keeps "jul", yearly keeps "jul" and "y22".
      {"a snapshot survives when any rule keeps it",
       policyOf(1, 0, 0, 0, 2),
       {{"y22", "2022-05-01T10:00:00Z"},
        {"jan", "2023-01-01T10:00:00Z"},
        {"jun", "2023-06-01T10:00:00Z"},
        {"jul", "2023-07-01T10:00:00Z"}},
       {"jan", "jun"}},
      {"daily and monthly together keep each rule's choice",
       policyOf(0, 1, 0, 2, 0),
       {{"feb", "2024-02-10T10:00:00Z"},
        {"mar-1", "2024-03-01T10:00:00Z"},
        {"mar-2", "2024-03-02T10:00:00Z"},
        {"apr-1", "2024-04-01T10:00:00Z"},
        {"apr-1-late", "2024-04-01T20:00:00Z"}},
       {"apr-1", "feb", "mar-1"}},
      // The day is the snapshot's own local date: 23:30 at -05:00 is still 1 March there,
      // although it is later than the 2 March snapshot taken at +01:00.
      {"periods come from the snapshot's own local date",
       policyOf(0, 1, 0, 0, 0),
       {{"mar1-west", "2024-03-01T23:30:00-05:00"},
        {"mar2-east", "2024-03-02T01:00:00+01:00"}},
       {"mar1-west"}},
      // 10:00+02:00 is 08:00 UTC, earlier than 09:00Z although its text sorts later; a stamp
      // without a fraction is earlier than the same second with one.
      {"newest means the later instant, fraction included",
       policyOf(1, 0, 0, 0, 0),
       {{"east", "2024-03-01T10:00:00+02:00"}, {"utc", "2024-03-01T09:00:00Z"}},
       {"east"}},
      {"a fraction of a second decides between equal seconds",
       policyOf(1, 0, 0, 0, 0),
       {{"half", "2024-03-01T09:00:00.5000000Z"}, {"whole", "2024-03-01T09:00:00Z"}},
       {"whole"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(removedLabels(c.snaps, c.policy), c.removed) << c.what;
  }
}

TEST(RetentionRules, GroupsOfHostAndPathsAreJudgedApart) {
  // Each group gets its own keep-last 1. "laptop-data" is the oldest entry of all and still stays,
  // as the newest of its group; only "desk-data-old" has a newer one beside it.
  const std::vector<Snap> snaps = {
      {"desk-data-old", "2024-03-01T10:00:00Z", "desk", "/data"},
      {"desk-data-new", "2024-03-02T10:00:00Z", "desk", "/data"},
      {"desk-photos", "2024-01-01T10:00:00Z", "desk", "/photos"},
      {"laptop-data", "2023-01-01T10:00:00Z", "laptop", "/data"},
  };
  EXPECT_EQ(removedLabels(snaps, policyOf(1, 0, 0, 0, 0)),
            std::vector<std::string>{"desk-data-old"});

  // Paths are compared as the whole array, element by element: ["/a, /b"] is not ["/a", "/b"].
  std::vector<SnapshotInfo> infos = {infoOf({"one-path", "2024-03-01T10:00:00Z"}),
                                     infoOf({"two-paths", "2024-03-02T10:00:00Z"})};
  // info.paths is still "/data" in both records, so if the display text formed the groups,
  // "one-path" would be removed as the older of two.
  infos[0].document["paths"] = {"/a, /b"};
  infos[1].document["paths"] = {"/a", "/b"};
  ResticResult<RetentionPlan> plan = planRetention(infos, policyOf(1, 0, 0, 0, 0), "protected");
  ASSERT_TRUE(plan.ok);
  EXPECT_TRUE(plan.value.remove.empty());
}

TEST(RetentionRules, ProtectedSnapshotsAreNeverRemovedNorCounted) {
  // The tag protects wherever it occurs in the tags text, not only as a whole tag:
  // "protected-2024" and "unprotected" both contain it. That leaves three unprotected entries, of
  // which keep-last 1 keeps "other-tag".
  const std::vector<Snap> snaps = {
      {"plain-old", "2024-03-01T10:00:00Z"},
      {"plain", "2024-03-02T10:00:00Z"},
      {"exact", "2024-03-03T10:00:00Z", "desk", "/data", "protected"},
      {"prefix", "2024-03-04T10:00:00Z", "desk", "/data", "protected-2024"},
      {"suffix", "2024-03-05T10:00:00Z", "desk", "/data", "daily, unprotected"},
      {"other-tag", "2024-03-06T10:00:00Z", "desk", "/data", "daily, weekly"},
  };
  // Keep-last 1 picks the newest unprotected one; the protected ones do not use up its count.
  EXPECT_EQ(removedLabels(snaps, policyOf(1, 0, 0, 0, 0)),
            (std::vector<std::string>{"plain", "plain-old"}));
  // With all counts at zero "other-tag" goes as well, so in the call before it was the count that
  // kept it.
  EXPECT_EQ(removedLabels(snaps, policyOf(0, 0, 0, 0, 0)),
            (std::vector<std::string>{"other-tag", "plain", "plain-old"}));
  // The tag is matched case-sensitively and as given.
  EXPECT_EQ(removedLabels(snaps, policyOf(0, 0, 0, 0, 0), "daily"),
            (std::vector<std::string>{"exact", "plain", "plain-old", "prefix"}));
  // An empty protect tag is part of every tags text: it protects everything.
  EXPECT_TRUE(removedLabels(snaps, policyOf(0, 0, 0, 0, 0), "").empty());
}

TEST(RetentionRules, ASnapshotWhoseTimeCannotBeReadIsKept) {
  // Covers an empty text, a word, a time without an offset, a day that does not exist (2023 is no
  // leap year) and a date without a time. None of them can be put in a period.
  const std::vector<Snap> snaps = {
      {"empty", ""},
      {"words", "yesterday"},
      {"no-offset", "2024-03-01T10:00:00"},
      {"no-such-day", "2023-02-29T10:00:00Z"},
      {"date-only", "2024-03-01"},
      {"fine", "2024-03-01T10:00:00Z"},
  };
  // The unreadable ones are reported separately as well as kept, even under a policy that removes
  // everything it can place.
  std::vector<std::string> unplaced;
  EXPECT_EQ(removedLabels(snaps, policyOf(0, 0, 0, 0, 0), "protected", &unplaced),
            std::vector<std::string>{"fine"});
  EXPECT_EQ(unplaced, (std::vector<std::string>{"date-only", "empty", "no-offset", "no-such-day",
                                                "words"}));
}

TEST(RetentionRules, NegativeCountsAreRefused) {
  // One negative count is enough to refuse the whole policy, even with the other four at zero. The
  // detail names the field and the value given.
  const struct {
    ForgetPolicy policy;
    const char* detail;
  } cases[] = {
      {policyOf(-1, 0, 0, 0, 0), "keepLast=-1"},   {policyOf(0, -2, 0, 0, 0), "keepDaily=-2"},
      {policyOf(0, 0, -1, 0, 0), "keepWeekly=-1"}, {policyOf(0, 0, 0, -1, 0), "keepMonthly=-1"},
      {policyOf(0, 0, 0, 0, -9), "keepYearly=-9"},
  };
  const std::vector<SnapshotInfo> infos = {infoOf({"a", "2024-03-01T10:00:00Z"})};
  for (const auto& c : cases) {
    ResticResult<RetentionPlan> plan = planRetention(infos, c.policy, "protected");
    ASSERT_FALSE(plan.ok) << c.detail;
    EXPECT_EQ(plan.error.code, InvalidArgument);
    EXPECT_EQ(plan.error.message, "Invalid retention policy");
    EXPECT_EQ(plan.error.detail, c.detail);
  }
}

// One snapshot a day at noon UTC, from 2022-05-23 to 2024-06-30 (a Sunday), labelled by date.
std::vector<Snap> dailyHistory() {
  namespace chr = std::chrono;
  std::vector<Snap> snaps;
  // Counting in sys_days steps through real calendar days, so 29 February 2024 gets its snapshot.
  // Both ends are included, which makes 770 snapshots.
  const chr::sys_days first{chr::year{2022} / 5 / 23};
  const chr::sys_days last{chr::year{2024} / 6 / 30};
  for (chr::sys_days day = first; day <= last; day += chr::days{1}) {
    const chr::year_month_day date{day};
    // A date such as "2024-06-30" needs 10 characters and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  unsigned(date.month()), unsigned(date.day()));
    snaps.push_back({text, std::string(text) + "T12:00:00Z"});
  }
  return snaps;
}

// Starts from every label and takes away the removed ones, so a snapshot kept for whatever reason
// counts, an unreadable time included.
std::set<std::string> keptLabels(const std::vector<Snap>& snaps, const ForgetPolicy& policy) {
  std::set<std::string> kept;
  for (const Snap& snap : snaps) kept.insert(snap.label);
  for (const std::string& label : removedLabels(snaps, policy)) kept.erase(label);
  return kept;
}

TEST(RetentionRules, PresetsKeepTheirRecentDaysWeeksMonthsAndYears) {
  // Preset names are matched with their capital letter, and an unknown or empty name gives no
  // policy instead of a default one. The optional must be checked before it is dereferenced.
  ASSERT_FALSE(retentionPreset("standard").has_value());
  ASSERT_FALSE(retentionPreset("").has_value());
  const std::vector<Snap> history = dailyHistory();

  ASSERT_TRUE(retentionPreset("Minimal").has_value());
  EXPECT_EQ(keptLabels(history, *retentionPreset("Minimal")),
            (std::set<std::string>{"2024-06-28", "2024-06-29", "2024-06-30"}));

  ASSERT_TRUE(retentionPreset("Standard").has_value());
  // The rules overlap, and a day chosen by several appears once: 10 last days, 2 further Sundays
  // and 11 further month ends make 23. The Sundays 23 and 30 June and the end of June are already
  // among the last ten.
  EXPECT_EQ(keptLabels(history, *retentionPreset("Standard")),
            (std::set<std::string>{// the last 10, which hold the last 7 days
                                   "2024-06-21", "2024-06-22", "2024-06-23", "2024-06-24",
                                   "2024-06-25", "2024-06-26", "2024-06-27", "2024-06-28",
                                   "2024-06-29", "2024-06-30",
                                   // the Sundays of the 4 most recent weeks
                                   "2024-06-16", "2024-06-09",
                                   // the last day of the 12 most recent months (and 2 years)
                                   "2024-05-31", "2024-04-30", "2024-03-31", "2024-02-29",
                                   "2024-01-31", "2023-12-31", "2023-11-30", "2023-10-31",
                                   "2023-09-30", "2023-08-31", "2023-07-31"}));

  ASSERT_TRUE(retentionPreset("Maximum").has_value());
  const std::set<std::string> maximum = keptLabels(history, *retentionPreset("Maximum"));
  // The last 30 days, 3 more Sundays (8 weeks), 23 more month ends (24 months) and every year's
  // newest (5 years, of which the history has 3, all already kept).
  EXPECT_EQ(maximum.size(), 30u + 3u + 23u);
  // Picks the edges of each rule: 1 June is the 30th day back, 12 May the eighth Sunday and 31
  // July 2022 the 24th month end.
  for (const char* kept : {"2024-06-01", "2024-05-12", "2024-05-26", "2022-07-31", "2022-12-31",
                           "2024-05-31"}) {
    EXPECT_EQ(maximum.count(kept), 1u) << kept;
  }
  // These lie just past the edges: 5 May is the ninth Sunday back and 30 June 2022 the 25th month
  // end. 30 May is neither a Sunday nor a month end, and too old for the daily rule.
  for (const char* removed : {"2024-05-30", "2024-05-11", "2024-05-05", "2022-06-30"}) {
    EXPECT_EQ(maximum.count(removed), 0u) << removed;
  }
}

// --- the repository operations ----------------------------------------------------------------

class SnapshotChanges : public ::testing::Test {
 protected:
  // Runs before the test body, so the snapshots are written after the repository was opened. The
  // operations have to see files that appeared since then.
  void SetUp() override { opened = openRepository(); }

  // Each call gives an independent object on the same directory. The tests use a second one as a
  // competing lock holder and as a reader that does not share the cache of `opened`.
  ResticRepository openRepository() {
    ResticRepository repo;
    VoidResult result = repo.open(dir.str(), "secret");
    EXPECT_TRUE(result.ok) << result.error.message << " " << result.error.detail;
    return repo;
  }

  // Returns the new snapshot's id, which is also its file name under "snapshots". Null tags leave
  // the key out of the document altogether, which differs from a stored null, the form that
  // tagSnapshot() writes for an empty list.
  std::string addSnapshot(const std::string& time, const json& tags = nullptr) {
    json document = {{"time", time},
                     {"hostname", "desk"},
                     {"username", "ann"},
                     {"tree", std::string(64, 'b')},
                     {"paths", {"/data"}},
                     {"program_version", "brimlow 1.3.0"}};
    if (!tags.is_null()) document["tags"] = tags;
    return fixture.writeSnapshot(document);
  }

  // A set, because directory order is unspecified. Every entry is listed, so a stray extra file in
  // the directory would also fail the comparisons.
  std::set<std::string> snapshotFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path() / "snapshots")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  bool markerLeft() const { return fs::exists(recoveryMarkerPath(dir.str())); }
  // Any entry in the directory counts as a lock. The directory itself must exist, as fs::is_empty
  // throws for a missing path.
  bool lockLeft() const { return !fs::is_empty(dir.path() / "locks"); }

  test::ScopedEnv tz{"TZ", "UTC"};
  // Declaration order matters: `fixture` is initialized from dir.str(), so `dir` has to come
  // first. Destruction runs in reverse, so `opened` and `fixture` are gone before the directory
  // object is.
  test::TempDir dir;
  test::TestRepository fixture{dir.str()};
  ResticRepository opened;
};

TEST_F(SnapshotChanges, ForgetDeletesWhatNoRuleKeepsAndCountsIt) {
  const std::string oldest = addSnapshot("2024-03-01T10:00:00Z");
  const std::string middle = addSnapshot("2024-03-02T10:00:00Z");
  const std::string newest = addSnapshot("2024-03-03T10:00:00Z");
  // Older than all the others, so nothing but its tag can keep it under keep-last 1.
  const std::string guarded = addSnapshot("2024-02-01T10:00:00Z", {"protected"});

  ResticResult<int32_t> forgotten = opened.forgetSnapshots(policyOf(1, 0, 0, 0, 0), "protected");
  ASSERT_TRUE(forgotten.ok) << forgotten.error.message << " " << forgotten.error.detail;
  // Counts the deleted snapshots: `oldest` and `middle`. Neither `newest` nor the guarded one is
  // included.
  EXPECT_EQ(forgotten.value, 2);
  EXPECT_EQ(snapshotFiles(), (std::set<std::string>{newest, guarded}));
  EXPECT_FALSE(markerLeft());
  EXPECT_FALSE(lockLeft());

  // Running the same policy again finds nothing to remove, and that is a success with a count of
  // 0, not an error.
  ResticResult<int32_t> again = opened.forgetSnapshots(policyOf(1, 0, 0, 0, 0), "protected");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value, 0);

  ResticResult<int32_t> refused = opened.forgetSnapshots(policyOf(0, -1, 0, 0, 0), "protected");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.code, InvalidArgument);
  // The refused policy must not have deleted anything before the error was returned.
  EXPECT_EQ(snapshotFiles(), (std::set<std::string>{newest, guarded}));
  (void)oldest;
  (void)middle;
}

TEST_F(SnapshotChanges, ALockHeldByAnotherWriterFailsEveryChange) {
  const std::string older = addSnapshot("2024-03-01T10:00:00Z");
  const std::string newer = addSnapshot("2024-03-02T10:00:00Z");
  ResticRepository other = openRepository();
  // The lock belongs to another object on the same directory, so the operations below must notice
  // it through the repository and not through their own state. The returned value is needed later
  // to release it.
  ResticResult<std::string> held = other.acquireExclusiveRepoLock();
  ASSERT_TRUE(held.ok) << held.error.message;

  ResticResult<int32_t> forgotten = opened.forgetSnapshots(policyOf(1, 0, 0, 0, 0), "protected");
  ASSERT_FALSE(forgotten.ok);
  EXPECT_EQ(forgotten.error.code, Locked);
  VoidResult deleted = opened.deleteSnapshot(older);
  ASSERT_FALSE(deleted.ok);
  EXPECT_EQ(deleted.error.code, Locked);
  VoidResult tagged = opened.tagSnapshot(older, {"x"});
  ASSERT_FALSE(tagged.ok);
  EXPECT_EQ(tagged.error.code, Locked);
  // Neither the files nor the marker show a trace of the three refused calls.
  EXPECT_EQ(snapshotFiles(), (std::set<std::string>{older, newer}));
  EXPECT_FALSE(markerLeft());

  ASSERT_TRUE(other.releaseRepoLock(held.value).ok);
  // The same call that failed now succeeds, so the earlier failure came from the lock alone and
  // left `opened` usable.
  ResticResult<int32_t> afterwards = opened.forgetSnapshots(policyOf(1, 0, 0, 0, 0), "protected");
  ASSERT_TRUE(afterwards.ok) << afterwards.error.message;
  EXPECT_EQ(afterwards.value, 1);
  EXPECT_EQ(snapshotFiles(), std::set<std::string>{newer});
}

TEST_F(SnapshotChanges, DeleteRemovesTheFileAndItsCachedDocument) {
  const std::string id = addSnapshot("2024-03-01T10:00:00Z");
  // Without this load, the failing load after the deletion would prove only that the file is gone,
  // not that the cached document was dropped with it.
  ASSERT_TRUE(opened.loadSnapshotObject(id).ok);  // now in the read cache

  VoidResult deleted = opened.deleteSnapshot(id);
  ASSERT_TRUE(deleted.ok) << deleted.error.message;
  EXPECT_TRUE(snapshotFiles().empty());
  EXPECT_FALSE(opened.loadSnapshotObject(id).ok);
  EXPECT_FALSE(markerLeft());
  EXPECT_FALSE(lockLeft());
}

TEST_F(SnapshotChanges, DeleteAndTagRefuseUnknownAndMalformedIds) {
  const std::string kept = addSnapshot("2024-03-01T10:00:00Z");
  const struct {
    std::string id;
    std::string message;
    // An id of valid form that matches no file is refused only after the recovery marker was
    // written, and the marker stays. A malformed id is refused before that.
    bool leavesMarker;
  } cases[] = {
      {std::string(64, 'c'), "Snapshot not found", true},
      {"../config", "Invalid snapshot id", false},
      {"", "Invalid snapshot id", false},
      {std::string(64, 'C'), "Invalid snapshot id", false},
      {std::string(63, 'c'), "Invalid snapshot id", false},
      {std::string(63, 'c') + "/", "Invalid snapshot id", false},
  };
  for (const auto& c : cases) {
    // The first row leaves a marker behind, which would spoil the check in the next one. Removing
    // a missing file is not an error.
    fs::remove(recoveryMarkerPath(dir.str()));
    VoidResult deleted = opened.deleteSnapshot(c.id);
    ASSERT_FALSE(deleted.ok) << c.id;
    EXPECT_EQ(deleted.error.code, InvalidArgument) << c.id;
    EXPECT_EQ(deleted.error.message, c.message) << c.id;
    EXPECT_EQ(deleted.error.detail, c.id);
    EXPECT_EQ(markerLeft(), c.leavesMarker) << c.id;
    // The lock is released in both kinds of refusal, even where the marker stays.
    EXPECT_FALSE(lockLeft()) << c.id;

    // The well-formed but unknown id is left out, since tagging answers it with a different error,
    // IoError, as the last test shows.
    if (!c.leavesMarker) {
      VoidResult tagged = opened.tagSnapshot(c.id, {"x"});
      ASSERT_FALSE(tagged.ok) << c.id;
      EXPECT_EQ(tagged.error.code, InvalidArgument) << c.id;
      EXPECT_EQ(tagged.error.message, "Invalid snapshot id") << c.id;
      EXPECT_FALSE(markerLeft()) << c.id;
    }
  }
  EXPECT_EQ(snapshotFiles(), std::set<std::string>{kept});
}

TEST_F(SnapshotChanges, TagRewritesTheDocumentUnderANewId) {
  // Empty tags are dropped, while duplicates and surrounding spaces stay as given: four tags in
  // the first row become three. A list with nothing left is stored as null, not as an empty array.
  const struct {
    std::vector<std::string> tags;
    json stored;
  } cases[] = {
      {{"daily", "", "daily", " spaced "}, {"daily", "daily", " spaced "}},
      {{}, nullptr},
      {{"", ""}, nullptr},
      {{"protected"}, {"protected"}},
  };
  // The seven-digit fraction and the offset have to survive unchanged, because the whole document
  // is compared below.
  std::string id = addSnapshot("2024-03-01T10:00:00.1234567+01:00", {"old"});
  for (const auto& c : cases) {
    ResticResult<json> before = opened.loadSnapshotObject(id);  // cached from here on
    ASSERT_TRUE(before.ok);

    VoidResult tagged = opened.tagSnapshot(id, c.tags);
    ASSERT_TRUE(tagged.ok) << tagged.error.message << " " << tagged.error.detail;
    const std::set<std::string> files = snapshotFiles();
    // Exactly one file means that the new snapshot was written and the old one removed.
    ASSERT_EQ(files.size(), 1u);
    const std::string newId = *files.begin();
    // Rows two and three both store null over otherwise equal documents and still need different
    // ids, so the id cannot depend on the document's content alone.
    EXPECT_NE(newId, id);
    EXPECT_FALSE(opened.loadSnapshotObject(id).ok) << "the old id is still served";
    EXPECT_FALSE(markerLeft());
    EXPECT_FALSE(lockLeft());

    // Read through a fresh object, so nothing comes from this object's cache.
    ResticResult<json> after = openRepository().loadSnapshotObject(newId);
    ASSERT_TRUE(after.ok);
    // The key must be present even when its value is null.
    ASSERT_TRUE(after.value.contains("tags"));
    EXPECT_EQ(after.value["tags"], c.stored);
    // Only the tags may differ from the document before the call.
    json expected = before.value;
    expected["tags"] = c.stored;
    EXPECT_EQ(after.value, expected);
    // Each row tags the result of the one before, so the loop also covers replacing and clearing
    // tags set by tagSnapshot() itself.
    id = newId;
  }
}

TEST_F(SnapshotChanges, TagFailuresLeaveTheSnapshotInPlace) {
  // Random bytes under an object-id name: not a snapshot this key can open.
  const Bytes junk = test::noiseBytes(96, 7);
  // The file is named by the hash of its own bytes, so the name gives no reason for refusal and
  // the error has to come from opening the content.
  const std::string junkId = sha256Hex(junk);
  test::writeFile(dir.path() / "snapshots" / junkId, junk);
  const struct {
    std::string id;
    int code;
  } cases[] = {
      {junkId, CorruptData},
      {std::string(64, 'd'), IoError},  // no such file
  };
  for (const auto& c : cases) {
    VoidResult tagged = opened.tagSnapshot(c.id, {"x"});
    ASSERT_FALSE(tagged.ok) << c.id;
    EXPECT_EQ(tagged.error.code, c.code) << tagged.error.message;
    // A failure while reading the snapshot must still release the lock, or later writers would be
    // shut out.
    EXPECT_FALSE(lockLeft());
  }
  EXPECT_EQ(snapshotFiles(), std::set<std::string>{junkId});

  // The bytes ff fe are not valid UTF-8, which JSON text requires. The same id gave CorruptData
  // with a valid tag, so getting InvalidArgument here shows that the tags are checked before the
  // snapshot is read.
  VoidResult invalidTag = opened.tagSnapshot(junkId, {std::string("\xff\xfe")});
  ASSERT_FALSE(invalidTag.ok);
  EXPECT_EQ(invalidTag.error.code, InvalidArgument);
}

}  // namespace
}  // namespace brimlow
