// The sweep at the size of a lab's work: the estimate and the limit, progress for batch jobs,
// a stop that keeps what has ended, a resume, shards and their merge.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sim_process.h"

namespace {

using nlohmann::json;
using sim_test::SimProcess;

// 60 ms at 4 g, then rest.
constexpr const char* kBump =
    "time (s),x (g),y (g),z (g)\n0,0,0,1\n0.5,0,0,1\n0.5,0,0,4\n0.56,0,0,4\n0.56,0,0,1\n1,0,0,1\n";

// A last line with no newline at its end is still returned, and a newline at the very end adds no
// empty line, so the counts below are exact. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// Keeps the rows of runs only: comment lines, empty lines and the column header, known by its
// "light." start, are dropped. The count is therefore the number of runs the CSV holds, whether
// they ended or not.
std::vector<std::string> rows_of(const std::string& csv) {
  std::vector<std::string> rows;
  for (const std::string& l : lines_of(csv)) {
    if (l.empty() || l[0] == '#' || l.rfind("light.", 0) == 0) {
      continue;
    }
    rows.push_back(l);
  }
  return rows;
}

// The last cell holds the reason a run gave no result. It is empty for a run that ended, since
// such a row ends in a comma.
std::string last_cell(const std::string& row) {
  return row.substr(row.rfind(',') + 1);
}

// A sweep of 2 x 3 configurations at 2 phases over the bump: 12 runs.
std::vector<std::string> small_sweep(const SimProcess& p, std::vector<std::string> more,
                                     const char* phases = "2") {
  // The recording must stay at index 1, because the merge test below swaps it there. The extra
  // arguments go after the common ones. 2 delays x 3 thresholds x 2 phases make 12 runs; with
  // phases "1" the same grid makes 6.
  std::vector<std::string> args = {"sweep",    p.path("bump.csv"),
                                   "--set",    "light.delay=20ms,100ms",
                                   "--set",    "light.threshold=2,3,5",
                                   "--phases", phases,
                                   "--jobs",   "3"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(SweepAtScale, TheEstimateComesFirstAndASweepAboveTheLimitIsRefusedOffATerminal) {
  SimProcess p;
  p.write_file("bump.csv", kBump);
  // 11 is one below the 12 runs of the sweep, the tightest limit that must still refuse it. The
  // message also names the wall limit, which is not set here and so shows its default of 1h.
  const sim_test::Result refused =
      p.run(small_sweep(p, {"--max-runs", "11", "--csv", p.path("s.csv")}));
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_EQ(refused.err.rfind("sweep: 12 runs of ", 0), 0u) << refused.err;
  EXPECT_NE(refused.err.find(" device time, 12 to run: about "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(" of wall time on 3 jobs (the first run took "), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("not started: 12 runs"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("above the limit of 11 runs or 1h of wall time"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("give --yes to start it anyway, or raise --max-runs N or "
                             "--max-wall DURATION"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(p.read_file("s.csv"), "") << "nothing written before the answer";
  // An estimated wall time above the limit is refused the same way; --yes starts it.
  const sim_test::Result slow = p.run(small_sweep(p, {"--max-wall", "1us", "--csv", "-"}));
  // Here the run count is within its default limit of 100000, so only the wall time can cause the
  // refusal: 1us is shorter than any estimate for 12 runs.
  EXPECT_EQ(slow.status, 2) << slow.err;
  EXPECT_NE(slow.err.find("above the limit of 100000 runs or 1us of wall time"), std::string::npos)
      << slow.err;
  // The same limit that refused the sweep above, so only --yes makes the difference, and all 12
  // rows must be there.
  const sim_test::Result yes =
      p.run(small_sweep(p, {"--max-runs", "11", "--yes", "--csv", p.path("s.csv")}));
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(rows_of(p.read_file("s.csv")).size(), 12u);
}

TEST(SweepAtScale, ProgressGoesToAFileAsLinesAndAsJson) {
  SimProcess p;
  p.write_file("bump.csv", kBump);
  // An interval of 0s takes away the waiting between reports, so each ended run gives its own line
  // and the count can be checked exactly.
  const sim_test::Result text =
      p.run(small_sweep(p, {"--progress-every", "0s", "--csv", p.path("s.csv")}));
  ASSERT_EQ(text.status, 0) << text.err;
  size_t lines = 0;
  for (const std::string& l : lines_of(text.err)) {
    if (l.find(" runs done, ") != std::string::npos) {
      ++lines;
      // The counter is raised before the comparison and serves as the expected number: the first
      // match must say 1 of 12, the next 2 of 12. A skipped, repeated or swapped line fails here,
      // even with three jobs running at once.
      EXPECT_EQ(l.rfind("sweep: " + std::to_string(lines) + " of 12 runs done, ", 0), 0u) << l;
      EXPECT_NE(l.find(" runs/s, ends in about "), std::string::npos) << l;
      EXPECT_EQ(l.find('\r'), std::string::npos) << "no terminal line in a file";
    }
  }
  EXPECT_EQ(lines, 12u) << text.err;

  const sim_test::Result js = p.run(
      small_sweep(p, {"--progress-every", "0s", "--progress-json", "--csv", p.path("s.csv")}));
  ASSERT_EQ(js.status, 0) << js.err;
  std::vector<size_t> done;
  for (const std::string& l : lines_of(js.err)) {
    // Standard error can carry other text besides progress, so only lines that begin with a brace
    // are parsed.
    if (l.rfind('{', 0) == 0) {
      const json j = json::parse(l);
      EXPECT_EQ(j.at("total"), 12) << l;
      EXPECT_GE(j.at("runs_per_s").get<double>(), 0) << l;
      EXPECT_GE(j.at("remaining_s").get<double>(), 0) << l;
      done.push_back(j.at("done").get<size_t>());
    }
  }
  // One a run, and the last at the end.
  ASSERT_EQ(done.size(), 13u) << js.err;
  // The first 12 entries must count 1 to 12 and the 13th repeats 12. The size is asserted before
  // this loop because it indexes without a check.
  for (size_t k = 0; k < 12; ++k) {
    EXPECT_EQ(done[k], k + 1);
  }
  EXPECT_EQ(done.back(), 12u);
}

// A stop keeps every run that has ended, in its place, and marks the others.
TEST(SweepAtScale, AStopKeepsEveryFinishedRunAndMarksTheOthers) {
  SimProcess p;
  p.write_file("bump.csv", kBump);
  // From 1 to 15.9 in steps of 0.1 there are 150 thresholds, and at 4 phases that makes 600 runs:
  // enough that the sweep is still busy when the signal comes.
  p.start({"sweep", p.path("bump.csv"), "--set", "light.threshold=1..15.9/0.1", "--phases", "4",
           "--jobs", "2", "--progress-every", "0s", "--csv", p.path("s.csv")});
  // Waiting for this line before the signal ensures that at least 4 runs have ended, which the
  // lower bound at the end relies on.
  ASSERT_NE(p.wait_stderr_line("sweep: 4 of 600 runs done", 60000), "") << p.read_file(".stderr");
  const sim_test::Result r = p.stop(SIGINT);
  // 130 is the usual shell status for an end by SIGINT, 128 + 2.
  EXPECT_EQ(r.status, 130) << r.err;
  const std::vector<std::string> rows = rows_of(p.read_file("s.csv"));
  // The stopped sweep still writes a row for each planned run, so a row's position tells which run
  // it belongs to.
  ASSERT_EQ(rows.size(), 600u);
  size_t finished = 0;
  for (const std::string& row : rows) {
    if (last_cell(row).empty()) {
      ++finished;
    } else {
      EXPECT_EQ(last_cell(row), "not run: the sweep was stopped") << row;
    }
  }
  EXPECT_GE(finished, 4u);
  // If all 600 had ended, the stop would have come too late and the test would have shown nothing.
  EXPECT_LT(finished, 600u);
}

// --resume keeps the rows a partial CSV holds (even one cut in the middle of a row) and runs
// only the others: what it gives equals the whole sweep.
TEST(SweepAtScale, AResumeRunsOnlyWhatIsMissing) {
  SimProcess p;
  p.write_file("bump.csv", kBump);
  ASSERT_EQ(p.run(small_sweep(p, {"--csv", p.path("whole.csv")})).status, 0);
  const std::string whole = p.read_file("whole.csv");
  std::vector<std::string> lines = lines_of(whole);
  // Three lines come before the rows, so row n is at index 3 + n in all that follows.
  ASSERT_EQ(lines.size(), 3u + 12u);
  // Rows 0..7 kept, row 2 marked as not run, row 1 altered to show that it is not run again,
  // row 8 cut.
  std::string partial;
  std::vector<std::string> want = lines;
  // Copies the three leading lines and rows 0 to 7; rows 9 to 11 are left out entirely.
  for (size_t k = 0; k < 3 + 8; ++k) {
    std::string l = lines[k];
    if (k == 3 + 1) {
      l.replace(l.rfind(",0,"), 3, ",7,");  // the clipped samples
      // The altered value goes into the expected text too. If row 1 were run again, its 7 would
      // turn back into 0 and the final comparison would fail.
      want[k] = l;
    }
    if (k == 3 + 2) {
      // Only the partial file gets this marker. The expected text keeps the original row 2,
      // because a row marked as not run has to be run again.
      l = l.substr(0, l.find(",0,")) + ",0,0.000,,,,,,,,,,,,not run: the sweep was stopped";
    }
    partial += l + '\n';
  }
  // Ten characters and no newline, as when a write was broken off in the middle of a row.
  partial += lines[3 + 8].substr(0, 10);
  p.write_file("part.csv", partial);
  const sim_test::Result r =
      p.run(small_sweep(p, {"--resume", p.path("part.csv"), "--csv", p.path("again.csv")}));
  ASSERT_EQ(r.status, 0) << r.err;
  // Of the 8 whole rows the marked one does not count, which leaves 7 kept. Rows 2, 8, 9, 10 and
  // 11 are the 5 to run.
  EXPECT_NE(r.err.find(", 7 kept from " + p.path("part.csv") + ", 5 to run:"), std::string::npos)
      << r.err;
  std::string want_text;
  for (const std::string& l : want) {
    want_text += l + '\n';
  }
  // Comparing the whole text also checks the order: the new rows must take their places among the
  // kept ones, not follow them.
  EXPECT_EQ(p.read_file("again.csv"), want_text);

  // A CSV of another sweep is no base to resume from.
  const sim_test::Result other =
      p.run(small_sweep(p, {"--resume", p.path("part.csv"), "--csv", p.path("x.csv")}, "1"));
  // Only the phases differ, 1 in place of 2, and that is enough to refuse the file.
  EXPECT_EQ(other.status, 2);
  EXPECT_NE(other.err.find("the CSV of another sweep or shard"), std::string::npos) << other.err;
}

TEST(SweepAtScale, MergedShardsAreTheSingleMachineResultByteForByte) {
  SimProcess p;
  p.write_file("bump.csv", kBump);
  ASSERT_EQ(
      p.run(small_sweep(p, {"--csv", p.path("one.csv"), "--html", p.path("one.html")})).status, 0);
  for (const char* i : {"1", "2", "3", "4", "5"}) {
    const sim_test::Result r = p.run(small_sweep(
        p, {"--shard", std::string(i) + "/5", "--csv", p.path(std::string("part") + i + ".csv")}));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Every run in exactly one shard: 12 runs in shares of 3, 3, 2, 2, 2.
  EXPECT_EQ(rows_of(p.read_file("part1.csv")).size(), 3u);
  EXPECT_EQ(rows_of(p.read_file("part5.csv")).size(), 2u);
  // The parts are given out of order on purpose: the result must follow the shard numbers, not the
  // order of the arguments.
  const sim_test::Result m = p.run({"sweep", "merge", p.path("part4.csv"), p.path("part2.csv"),
                                    p.path("part5.csv"), p.path("part1.csv"), p.path("part3.csv"),
                                    "--csv", p.path("all.csv"), "--html", p.path("all.html")});
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(p.read_file("all.csv"), p.read_file("one.csv"));
  // The page too, but for the command line it names.
  auto without_command = [](std::string page) {
    // Cuts from the opening pre tag up to the closing one, which stays. A page without the opening
    // tag makes erase throw, so a missing command block cannot pass unnoticed.
    const size_t at = page.find("<pre>");
    return page.erase(at, page.find("</pre>") - at);
  };
  EXPECT_EQ(without_command(p.read_file("all.html")), without_command(p.read_file("one.html")));
}

TEST(SweepAtScale, TheMergeRefusesShardsOfDifferentSweepsAndIncompleteSets) {
  SimProcess p;
  p.write_file("bump.csv", kBump);
  // One more sample at rest, so the bump itself is the same and only the recording as a whole
  // differs.
  p.write_file("bump2.csv", std::string(kBump) + "1.5,0,0,1\n");
  for (const char* i : {"1", "2"}) {
    ASSERT_EQ(p.run(small_sweep(p, {"--shard", std::string(i) + "/2", "--csv",
                                    p.path(std::string("a") + i + ".csv")}))
                  .status,
              0);
  }
  // Each variant changes one thing against the a1 and a2 shards: the phases, the grid or the
  // simulated time.
  struct Variant {
    const char* name;
    std::vector<std::string> args;
    const char* phases;
  } variants[] = {
      {"phases.csv", {}, "3"},
      {"grid.csv", {"--set", "severe.delay=20ms"}, "2"},
      {"longer.csv", {"--for", "3s"}, "2"},
  };
  for (const Variant& v : variants) {
    std::vector<std::string> args = small_sweep(p, v.args, v.phases);
    // All are made as shard 2/2, so together with a1.csv the shard numbers form a complete set.
    // Only the difference between the sweeps can then cause the refusal.
    args.insert(args.end(), {"--shard", "2/2", "--csv", p.path(v.name)});
    ASSERT_EQ(p.run(args).status, 0) << v.name;
  }
  // The same grid over another recording.
  std::vector<std::string> args = small_sweep(p, {"--shard", "2/2", "--csv", p.path("rec.csv")});
  args[1] = p.path("bump2.csv");
  ASSERT_EQ(p.run(args).status, 0);
  const struct {
    std::vector<std::string> parts;
    const char* error;
  } cases[] = {
      {{"a1.csv", "phases.csv"}, "shards of different sweeps: "},
      {{"a1.csv", "grid.csv"}, "shards of different sweeps: "},
      {{"a1.csv", "longer.csv"}, "shards of different sweeps: "},
      {{"a1.csv", "rec.csv"}, "shards of different sweeps: "},
      {{"a1.csv", "a1.csv"}, "shard 1/2 given twice: "},
      {{"a2.csv"}, "shard 1/2 is missing"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> cmd = {"sweep", "merge"};
    for (const std::string& part : c.parts) {
      cmd.push_back(p.path(part));
    }
    cmd.insert(cmd.end(), {"--csv", p.path("all.csv")});
    const sim_test::Result r = p.run(cmd);
    // The index picks the second part where there are two (1 % 2 = 1) and the only one otherwise
    // (1 % 1 = 0), so it stays in range.
    EXPECT_EQ(r.status, 2) << c.parts[1 % c.parts.size()];
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

}  // namespace
