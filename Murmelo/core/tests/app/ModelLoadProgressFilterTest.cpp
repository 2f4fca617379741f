// The speech package's load reports made into status reports: each phase
// from 0 to 100%, never back, no download phase where nothing downloads.
#include <gtest/gtest.h>

#include "murmelo/transcriber/ModelLoadProgressFilter.hpp"

using namespace murmelo;
using Report = vocalith::DownloadUtils::DownloadProgress;
using PackagePhase = vocalith::DownloadUtils::DownloadPhase;
using Phase = ModelLoadProgress::Phase;

namespace {

Report listing() { return {0.0, PackagePhase::listing()}; }
// The counts 0 and 3 are the same in every report, so what a case expects can follow only from the
// fraction and from the order of the reports.
Report downloading(double f) { return {f, PackagePhase::downloading(0, 3)}; }
Report compiling(double f, const char* name) { return {f, PackagePhase::compiling(name)}; }

struct Case {
  const char* name;
  // How many compiles the filter is told to expect. In the first case it is 4, so each finished
  // compile is worth 0.25 of the bar; the start of "C" implies that "B" is done and shows 0.5.
  int compileSteps;
  std::vector<Report> reports;
  // Holds only the reports the filter lets through. In the download case ten reports go in and
  // seven come out: 0.2 shows as 0.4, the 0.1 after it is dropped, and 0.5 shows as 1.0.
  std::vector<ModelLoadProgress> shown;
};

TEST(ModelLoadProgressFilterTest, EachPhaseCountsUpOnce) {
  const Case cases[] = {
      {"models on disk: the package's 'found' report is no download, and two groups count as one compile",
       4,
       {downloading(0.5), compiling(0.5, "A"), compiling(1.0, ""), downloading(0.5), compiling(0.5, "B"),
        compiling(0.75, "C"), compiling(1.0, ""), downloading(0.5), compiling(0.5, "D"), compiling(1.0, "")},
       {{0.0, Phase::compiling},
        {0.25, Phase::compiling},
        {0.5, Phase::compiling},
        {0.75, Phase::compiling},
        {1.0, Phase::compiling}}},
      {"a download: its half of the scale fills the bar, and a later 'found' report is dropped",
       2,
       {listing(), downloading(0.0), downloading(0.2), downloading(0.1), downloading(0.5), compiling(0.5, "A"),
        compiling(1.0, ""), downloading(0.5), compiling(0.5, "B"), compiling(1.0, "")},
       {{0.0, Phase::listing},
        {0.0, Phase::downloading},
        {0.4, Phase::downloading},
        {1.0, Phase::downloading},
        {0.0, Phase::compiling},
        {0.5, Phase::compiling},
        {1.0, Phase::compiling}}},
      {"more compiles than foreseen stay at 100%",
       1,
       {compiling(0.5, "A"), compiling(1.0, ""), compiling(0.5, "B"), compiling(1.0, "")},
       {{0.0, Phase::compiling}, {1.0, Phase::compiling}}},
      {"a new download after a failed compile starts its phases again",
       2,
       {listing(), downloading(0.5), compiling(0.5, "A"), listing(), downloading(0.25), compiling(0.5, "A")},
       {{0.0, Phase::listing},
        {1.0, Phase::downloading},
        {0.0, Phase::compiling},
        {0.0, Phase::listing},
        {0.5, Phase::downloading},
        {0.0, Phase::compiling}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filter remembers the phase and fraction between reports, so each case needs a new one.
    ModelLoadProgressFilter filter(c.compileSteps);
    std::vector<ModelLoadProgress> shown;
    for (const Report& report : c.reports) {
      // An empty result means that the report has nothing new to show.
      if (auto next = filter(report)) shown.push_back(*next);
    }
    // Comparing the whole list also catches a report that is shown twice or comes in the wrong
    // place.
    EXPECT_EQ(shown, c.shown);
  }
}

}  // namespace
