// The host's own wake-up floor, for benches that report a hand-off latency
// as a ratio to it: one condition-variable hand-off between two bare
// threads, each after a random 1-3 ms pause (seeded), so the waiter is
// asleep when it is rung. A path that wakes n threads in turn cannot beat n
// of these.
#ifndef OSTREL_BENCH_HOST_WAKE_H_
#define OSTREL_BENCH_HOST_WAKE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace ostrel::bench {

inline void pause_between_samples(std::mt19937& rng) {
  std::uniform_int_distribution<int> us(1000, 3000);
  std::this_thread::sleep_for(std::chrono::microseconds(us(rng)));
}

// `samples` wake-up latencies, in microseconds.
inline std::vector<double> host_wake_us(int samples) {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> rung;  // guarded by mu
  std::vector<double> us;                 // guarded by mu
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    for (int i = 0; i < samples; ++i) {
      cv.wait(lock, [&] { return rung.has_value(); });
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - *rung).count());
      rung.reset();
      cv.notify_all();
    }
  });
  std::mt19937 rng(13);
  for (int i = 0; i < samples; ++i) {
    pause_between_samples(rng);
    std::unique_lock lock(mu);
    rung = Clock::now();
    cv.notify_all();
    cv.wait(lock, [&] { return !rung.has_value(); });
  }
  waiter.join();
  return us;
}

}  // namespace ostrel::bench

#endif  // OSTREL_BENCH_HOST_WAKE_H_
