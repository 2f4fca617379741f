// Named intervals of work under a subsystem and a category: each interval
// is bracketed by an RAII object, and its end writes the interval's name and
// duration at debug level to the process log. A Recorder lets tests see the
// intervals that ended while it exists.
//
//   static const Signposter signposter("com.vocalith.diarization", Signposter::pointsOfInterest);
//   { const auto interval = signposter.beginInterval("KMeans Clustering"); ... }
//
// Thread safety: a Signposter is immutable; intervals may begin and end on
// any thread; recorders are guarded by a process-wide lock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"

namespace vocalith {

class Signposter {
 public:
  static constexpr std::string_view pointsOfInterest = "PointsOfInterest";

  Signposter(std::string_view subsystem, std::string_view category);

  class Interval {
   public:
    Interval(const Interval&) = delete;
    Interval& operator=(const Interval&) = delete;
    Interval(Interval&& other) noexcept;
    Interval& operator=(Interval&&) = delete;
    ~Interval();
    // Ends the interval now (once; the destructor then does nothing).
    void end();

   private:
    friend class Signposter;
    Interval(const Signposter& owner, std::string name);
    const Signposter* owner_;
    std::string name_;
    std::chrono::steady_clock::time_point start_;
  };

  [[nodiscard]] Interval beginInterval(std::string_view name) const;

  const std::string& subsystem() const { return logger_.subsystem(); }
  const std::string& category() const { return logger_.category(); }

  struct Record {
    std::string subsystem;
    std::string category;
    std::string name;
    double seconds = 0;
  };

  // Collects the intervals that end while it exists (on any thread).
  class Recorder {
   public:
    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    std::vector<Record> records() const;
    // The names of the recorded intervals, in the order they ended.
    std::vector<std::string> names() const;
    void clear();

   private:
    friend class Signposter;
    void add(const Record& record);
    std::vector<Record> records_;
  };

 private:
  void finish(const std::string& name, double seconds) const;
  AppLogger logger_;
};

}  // namespace vocalith
