/*
 * Checks the progress texts of a backup as plain functions, then runs whole jobs on folders the
 * tests create and compares what the jobs report with what the repository ends up holding. A test
 * puts its sources into AppSettings, hands the work to a JobRun and reads the steps, the last line
 * or the error from it. The preset tests run one job after another against one repository, so they
 * find the snapshot of the latest run by the id in its result line and list its files with
 * filesOf.
 */
#include "service/BackupJob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "maintenance/ResticRepositoryAccessor.h"
#include "tests/service/JobTestSupport.h"

namespace brimlow {
namespace {

namespace fs = std::filesystem;
using test::JobFixture;
using test::JobRun;

TEST(BackupProgressTest, PercentAndLine) {
  // 1.2 * 1024^3 is 1288490188.8, rounded up to a whole byte.
  const uint64_t gib12 = 1288490189;  // 1.2 GiB
  struct Case {
    uint64_t files, total, bytes;
    int64_t elapsed;
    int percent;
    std::string line;
  };
  // The percents fit 5 + 85 * files / total, cut to a whole number: 120 of 500 gives 5 + 20.4, so
  // 25. Zero elapsed seconds leave out the elapsed part, and minutes do not roll over into hours,
  // so 3725 seconds read 62:05. One byte short of a GiB still prints as 1024.0 MB, because the
  // unit follows the byte count and not the rounded figure.
  const std::vector<Case> cases = {
      {120, 500, 36909875, 65, 25, "120 / 500 files, 35.2 MB  elapsed 1:05"},
      {120, 500, 36909875, 0, 25, "120 / 500 files, 35.2 MB"},
      {0, 1, 0, 9, 5, "0 / 1 files, 0.0 MB  elapsed 0:09"},
      {400, 400, gib12, 3725, 90, "400 / 400 files, 1.2 GB  elapsed 62:05"},
      // More files than counted: the bar stays at 90.
      {1000, 400, 1073741823, 1, 90, "1000 / 400 files, 1024.0 MB  elapsed 0:01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backupProgressPercent(c.files, c.total), c.percent) << c.line;
    EXPECT_EQ(backupProgressLine(c.files, c.total, c.bytes, c.elapsed), c.line);
  }
  EXPECT_EQ(statusSizeText(gib12), "1.2 GB");
  EXPECT_EQ(statusSizeText(1048575), "1.0 MB");
}

class BackupJobTest : public JobFixture {
 protected:
  // Leaves sourceExcludes empty, which makes the job use the Standard preset; a test that needs
  // another one sets it afterwards.
  AppSettings settings(const QStringList& sources) const {
    AppSettings s;
    s.repoPath = QString::fromStdString(repoPath_);
    s.password = QStringLiteral("secret");
    s.sources = sources;
    return s;
  }
  // Returns paths relative to the source root with a leading slash, such as "/notes.txt", without
  // the folder entries. A failed listing is recorded with EXPECT because ASSERT cannot be used in
  // a function that returns a value.
  std::set<std::string> filesOf(const std::string& snapshotId) {
    auto listed = ResticRepositoryAccessor(vault_).listSnapshotFiles(config_, snapshotId, {}, {});
    EXPECT_TRUE(listed.ok) << listed.error.message;
    std::set<std::string> paths;
    for (const SnapshotFileInfo& file : listed.value) {
      if (file.type == "file") paths.insert(file.path);
    }
    return paths;
  }
};

TEST_F(BackupJobTest, TwoSourcesRunTheSequenceEachAndStoreThePassword) {
  const std::string first = makeSource("first", 3);
  const std::string second = makeSource("second", 2);
  auto vault = emptyVault();  // the job stores the settings' password itself
  JobRun run;
  // The RepositoryConfig is passed with its defaults, so the repository path and the password have
  // to come from the settings.
  ASSERT_TRUE(run.run(backupAllSourcesWork(
      vault, RepositoryConfig{}, settings({QString::fromStdString(first), QString::fromStdString(second)}))))
      << run.error();
  EXPECT_EQ(run.percent(), 100);
  EXPECT_TRUE(vault->getPassword("tray:" + repoPath_).ok);
  ASSERT_EQ(snapshotIds().size(), 2u);

  // Per source: scan, count, the engine's lines (after each chunk and each file), result.
  const std::regex result(R"(Snapshot [0-9a-f]{8} - (\d+) files, 0\.0 MB \| (\d+) new, 0 changed)");
  const std::vector<test::JobStep>& steps = run.steps();
  // Runs on across both sources, since their steps lie one after the other in a single list.
  size_t at = 0;
  for (const auto& [source, files] : {std::pair{first, 3}, std::pair{second, 2}}) {
    // At least four steps must be left for a source: scan, count, one progress line and the
    // result.
    ASSERT_LT(at + 3, steps.size());
    EXPECT_EQ(steps[at], (test::JobStep{1, "Scanning source: " + source}));
    EXPECT_EQ(steps[at + 1], (test::JobStep{3, std::to_string(files) + " files to back up"}));
    at += 2;
    // 5 is the percent for no files done. It starts afresh for each source, because the bar falls
    // back to 1 when the next scan begins.
    int lastPercent = 5;
    std::string lastLine;
    // Stops at the first step that reaches 100, which must be this source's result line.
    for (; at < steps.size() && steps[at].percent < 100; ++at) {
      EXPECT_GE(steps[at].percent, lastPercent) << steps[at].line;
      EXPECT_LE(steps[at].percent, 90);
      lastPercent = steps[at].percent;
      lastLine = steps[at].line;
    }
    // rfind with position 0 tests for a prefix, so an elapsed time may follow. For the first
    // source the line has to begin "3 / 3 files, 0.0 MB".
    EXPECT_EQ(lastLine.rfind(std::to_string(files) + " / " + std::to_string(files) + " files, 0.0 MB", 0), 0u)
        << lastLine;
    EXPECT_EQ(lastPercent, 90);
    ASSERT_LT(at, steps.size());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(steps[at].line, match, result)) << steps[at].line;
    EXPECT_EQ(match[1], std::to_string(files));
    EXPECT_EQ(match[2], std::to_string(files));
    ++at;
  }
  // No step may follow the second result.
  EXPECT_EQ(at, steps.size());
  EXPECT_EQ(run.line(), steps.back().line);
}

// The count step never reads less than 1, even with no files, while the result line gives the true
// 0.
TEST_F(BackupJobTest, EmptySourceCountsOneAndReportsNothing) {
  const std::string empty = makeSource("empty", 0);
  JobRun run;
  ASSERT_TRUE(run.run(backupAllSourcesWork(vault_, config_, settings({QString::fromStdString(empty)}))))
      << run.error();
  EXPECT_EQ(run.steps()[1].line, "1 files to back up");
  EXPECT_TRUE(std::regex_match(run.line(), std::regex(R"(Snapshot [0-9a-f]{8} - 0 files, 0\.0 MB \| 0 new, 0 changed)")))
      << run.line();
}

TEST_F(BackupJobTest, FailuresCarryTheEnginesMessage) {
  const std::string good = makeSource("good", 1);
  const QString missing = QString::fromStdString((root_.path() / "missing").string());
  struct Case {
    const char* label;
    AppSettings settings;
    std::string error;
  };
  AppSettings wrongPassword = settings({QString::fromStdString(good)});
  wrongPassword.password = QStringLiteral("not the password");
  AppSettings noRepository = settings({QString::fromStdString(good)});
  noRepository.repoPath.clear();
  // The wrong password case fixes only the prefix; the size check in the loop then requires that
  // some message follows it.
  const std::vector<Case> cases = {
      // The second source is not attempted after the first fails.
      {"missing source first", settings({missing, QString::fromStdString(good)}),
       "Backup failed: Source path not found"},
      {"wrong password", wrongPassword, "Backup failed: "},
      {"no repository", noRepository, "Backup failed: No repository configured"},
  };
  for (const Case& c : cases) {
    JobRun run;
    // Each case asks for an empty vault, so a password stored by one job cannot help the next.
    EXPECT_FALSE(run.run(backupAllSourcesWork(emptyVault(), config_, c.settings))) << c.label;
    EXPECT_EQ(run.error().rfind(c.error, 0), 0u) << c.label << ": " << run.error();
    EXPECT_GT(run.error().size(), std::string("Backup failed: ").size()) << c.label;
    // In the first case this also proves that the good second source was skipped, as it would have
    // left a snapshot.
    EXPECT_TRUE(snapshotIds().empty()) << c.label;
  }
  // A missing source still gets its count step.
  JobRun run;
  // The outcome is ignored here, since the cases above already cover the failure; only the steps
  // matter.
  run.run(backupAllSourcesWork(vault_, config_, settings({missing})));
  EXPECT_EQ(run.steps()[1].line, "1 files to back up");
}

// A cancelled job counts as a success: run returns true and there is no snapshot. The job for all
// sources stores the password before it looks at the cancel flag and reports no step at all.
TEST_F(BackupJobTest, CancelBeforeTheStartStoresOnlyThePassword) {
  auto vault = emptyVault();
  JobRun run;
  run.setCancel();
  ASSERT_TRUE(run.run(backupAllSourcesWork(vault, config_, settings({QString::fromStdString(makeSource("s", 2))}))));
  EXPECT_EQ(run.percent(), 0);
  EXPECT_EQ(run.line(), "");
  EXPECT_TRUE(vault->getPassword("tray:" + repoPath_).ok);
  EXPECT_TRUE(snapshotIds().empty());

  // The single-source item, cancelled after its count.
  BackupParams params;
  // Unlike the job for all sources, this one reports the cancellation as a step of its own, with
  // percent 0.
  params.sourcePath = makeSource("t", 1);
  JobRun single;
  single.setCancel();
  ASSERT_TRUE(single.run(makeBackupWork(vault_, config_, params)));
  EXPECT_EQ(single.steps().back(), (test::JobStep{0, "Backup cancelled"}));
  EXPECT_TRUE(snapshotIds().empty());
}

// A source inside folders that the presets name ("build", "tmp") keeps its ordinary files
// under every preset, and each preset leaves out only its own kind of file.
TEST_F(BackupJobTest, EveryPresetBacksUpASourceUnderBuildAndTmp) {
  // Developer drops "/app/build/out.o" by its folder. If patterns were matched against the full
  // path instead of the path inside the source, the "build" above the source would drop every file
  // here.
  const fs::path source = root_.path() / "build" / "tmp";
  const std::vector<std::string> ordinary = {"/notes.txt", "/docs/report.odt"};
  const std::map<std::string, std::string> special = {
      {"Standard", "/Thumbs.db"},
      {"Temp only", "/docs/draft.tmp"},
      {"Developer", "/app/build/out.o"},
      {"Media", "/music/song.mp3"},
  };
  for (const std::string& file : ordinary) {
    // The leading slash has to go: joining a path with an absolute one discards the left side, and
    // the file would land outside the source.
    fs::create_directories((source / file.substr(1)).parent_path());
    test::writeFile(source / file.substr(1), "plain");
  }
  for (const auto& [preset, file] : special) {
    fs::create_directories((source / file.substr(1)).parent_path());
    test::writeFile(source / file.substr(1), "special");
  }
  // Developer has a second file to leave out, and the map holds just one per preset, so this one
  // is written and checked separately.
  fs::create_directories(source / "web" / "node_modules");
  test::writeFile(source / "web" / "node_modules" / "lib.js", "dependency");

  struct Case {
    QStringList presets;  // the settings' list for the one source
    std::set<std::string> excluded;
  };
  const std::vector<Case> cases = {
      {{QStringLiteral("None")}, {}},
      {{QStringLiteral("Standard")}, {"/Thumbs.db"}},
      {{}, {"/Thumbs.db"}},         // no entry: Standard
      {{QString()}, {"/Thumbs.db"}},  // empty entry: Standard
      {{QStringLiteral("Temp only")}, {"/docs/draft.tmp"}},
      {{QStringLiteral("Developer")}, {"/app/build/out.o", "/web/node_modules/lib.js"}},
      {{QStringLiteral("Media")}, {"/music/song.mp3"}},
  };
  for (const Case& c : cases) {
    const std::string label = c.presets.isEmpty() ? "<none>" : c.presets.front().toStdString();
    AppSettings s = settings({QString::fromStdString(source.string())});
    s.sourceExcludes = c.presets;
    JobRun run;
    ASSERT_TRUE(run.run(backupAllSourcesWork(vault_, config_, s))) << label << ": " << run.error();
    const std::vector<std::string> ids = snapshotIds();
    std::string newest;
    // Earlier cases leave their snapshots in the repository, so the right one is picked by id.
    // "Snapshot " takes 9 characters, and the 8 after it are the start of the id.
    for (const std::string& id : ids) {
      if (id.compare(0, 8, run.line().substr(9, 8)) == 0) newest = id;
    }
    const std::set<std::string> files = filesOf(newest);
    for (const std::string& file : ordinary) EXPECT_TRUE(files.count(file)) << label << " " << file;
    for (const auto& [preset, file] : special) {
      // Compares two truths, so it fails both when a file that should be excluded was stored and
      // when one that should be kept is absent. Under Media, "/music/song.mp3" gives true on both
      // sides and "/Thumbs.db" false on both.
      EXPECT_EQ(files.count(file) == 0, c.excluded.count(file) == 1) << label << " " << file;
    }
    EXPECT_EQ(files.count("/web/node_modules/lib.js") == 0,
              c.excluded.count("/web/node_modules/lib.js") == 1)
        << label;
  }
  // An unknown preset name gives no patterns at all, unlike an empty entry, which falls back to
  // Standard.
  EXPECT_FALSE(excludePresetPatterns(QStringLiteral("Everything")).has_value());
}

// Every preset leaves out only entries whose whole name (or folder) it names: names that merely
// contain a preset's word stay in the backup. One source holds the look-alikes and the real
// entries of every preset; each preset must drop exactly its own real entries.
TEST_F(BackupJobTest, PresetsMatchWholeNamesOnly) {
  struct Case {
    const char* preset;
    std::vector<std::string> dropped;  // the preset's real entries; every other file is kept
  };
  // Some entries are dropped for their own name and others for a folder above them, such as
  // "/$RECYCLE.BIN/x". The capitals in "/music/song.MP3" require the extension to match in either
  // case.
  const std::vector<Case> cases = {
      {"None", {}},
      {"Standard",
       {"/Thumbs.db", "/photos/desktop.ini", "/.directory", "/photos/.DS_Store", "/._resume.odt",
        "/.thumbnails/normal/a.png", "/.cache/thumbnails/large/b.png",
        "/.local/share/Trash/files/old.txt", "/.Trash-1000/files/gone.txt", "/$RECYCLE.BIN/x"}},
      {"Temp only",
       {"/draft.tmp", "/notes.swp", "/letter.txt~", "/~$report.docx", "/video.part",
        "/.~lock.budget.ods#"}},
      {"Developer",
       {"/web/node_modules/lib.js", "/tool/__pycache__/m.cpython.pyc", "/tool/m.pyc",
        "/src/main.o", "/.gradle/caches/c.bin", "/.venv/bin/python", "/build/bin/app",
        "/app/build/out.bin", "/core/target/A.class", "/cmake-build-debug/CMakeCache.txt"}},
      {"Media", {"/music/song.MP3", "/clips/clip.mkv", "/voice.m4a"}},
  };
  // Look-alikes: a preset's word inside a longer name, or a name inside a longer path.
  const std::vector<std::string> lookAlikes = {
      "/My.directory.txt", "/Thumbs.db.txt", "/desktop.ini.bak", "/old.DS_Store.zip",
      "/my.thumbnails/c.png", "/.local/share/Trashcan.txt", "/x.Trash-1000.txt",
      "/draft.tmp.txt", "/notes.swp.bak", "/part.txt", "/build.gradle", "/settings.gradle",
      "/app/build.gradle.kts", "/my_node_modules.txt", "/docs/venv.md", "/builder/out.txt",
      "/target.txt", "/src/main.obj.txt", "/song.mp3.txt", "/mp3/list.txt", "/readme.mkv.md",
  };
  const fs::path source = root_.path() / "home";
  // Every preset runs over the union of all lists, so the real entries of the other presets also
  // serve as files to keep: "/app/build/out.bin" must stay under Media.
  std::set<std::string> all(lookAlikes.begin(), lookAlikes.end());
  for (const Case& c : cases) all.insert(c.dropped.begin(), c.dropped.end());
  for (const std::string& file : all) {
    fs::create_directories((source / file.substr(1)).parent_path());
    test::writeFile(source / file.substr(1), "content of " + file);
  }

  for (const Case& c : cases) {
    AppSettings s = settings({QString::fromStdString(source.string())});
    s.sourceExcludes = {QString::fromLatin1(c.preset)};
    JobRun run;
    ASSERT_TRUE(run.run(backupAllSourcesWork(vault_, config_, s))) << c.preset << ": " << run.error();
    std::string newest;
    for (const std::string& id : snapshotIds()) {
      if (id.compare(0, 8, run.line().substr(9, 8)) == 0) newest = id;
    }
    const std::set<std::string> files = filesOf(newest);
    const std::set<std::string> dropped(c.dropped.begin(), c.dropped.end());
    for (const std::string& file : all) {
      // Kept must equal not listed as dropped. Under Temp only, "/draft.tmp" gives false on both
      // sides and "/draft.tmp.txt" true on both.
      EXPECT_EQ(files.count(file) == 1, dropped.count(file) == 0) << c.preset << " " << file;
    }
  }
}

}  // namespace
}  // namespace brimlow
