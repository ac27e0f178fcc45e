#include "ostrel/tripwire/evaluator.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <span>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "ostrel/ingest/thread.h"

namespace ostrel::tripwire {

namespace {

// `v` with exactly `decimals` digits after the point ("%.*f"), sized to fit
// whatever magnitude the observation carries.
std::string fixed_decimals(double v, int decimals) {
  const int n = std::snprintf(nullptr, 0, "%.*f", decimals, v);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, v);
  return out;
}

// Shortest text that reads back as `v`; a whole number keeps a ".0" so that
// it still reads as a coordinate rather than a count.
void append_shortest(std::string& out, double v) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view text(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  out += text;
  if (text.find_first_not_of("-0123456789") == std::string_view::npos) out += ".0";
}

// now - then without overflow; beyond the range the age saturates.
std::int64_t age_ns(std::int64_t now, std::int64_t then) {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, then, &age)) {
    return now > then ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return age;
}

// Each check returns the detail text when the condition fires. Every
// comparison is written so that NaN makes it false: NaN never fires.

std::optional<std::string> check(const WorkspaceBox& box, const ObsSnapshot& snapshot, std::int64_t) {
  if (!snapshot.ee_position) return std::nullopt;
  const std::array<double, 3>& p = *snapshot.ee_position;
  bool outside = false;
  for (std::size_t k = 0; k < p.size(); ++k) outside = outside || p[k] < box.min[k] || p[k] > box.max[k];
  if (!outside) return std::nullopt;
  std::string detail = "ee at [";
  for (std::size_t k = 0; k < p.size(); ++k) {
    if (k > 0) detail += ", ";
    append_shortest(detail, p[k]);
  }
  detail += "] outside workspace box";
  return detail;
}

std::optional<std::string> check(const JointLimitMargin& c, const ObsSnapshot& snapshot, std::int64_t) {
  const std::span<const double> positions = snapshot.joint_positions.span();
  const std::size_t n = std::min(c.limits.size(), positions.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double p = positions[i];
    if (p < c.limits[i].lo + c.margin || p > c.limits[i].hi - c.margin) {
      return "joint " + std::to_string(i) + " at " + fixed_decimals(p, 4) + " rad within limit margin";
    }
  }
  return std::nullopt;
}

std::optional<std::string> check(const ForceOver& c, const ObsSnapshot& snapshot, std::int64_t) {
  if (!snapshot.force || !(*snapshot.force > c.threshold)) return std::nullopt;
  return "force " + fixed_decimals(*snapshot.force, 1) + " N over " + fixed_decimals(c.threshold, 1) + " N";
}

std::optional<std::string> check(const ObservationStale& c, const ObsSnapshot& snapshot, std::int64_t now_ns) {
  const std::int64_t age = age_ns(now_ns, snapshot.t_ns);
  if (age <= c.max_age_ns) return std::nullopt;
  return "observation stale by " + std::to_string(age) + " ns";
}

}  // namespace

ShutdownToken::ShutdownToken() : state_(std::make_shared<State>()) {}

void ShutdownToken::shutdown() const {
  {
    // Under the mutex so that a waiter between its predicate check and its
    // sleep cannot miss the notification.
    types::MutexLock lock(state_->mu);
    // Release pairs with the acquire load in is_shutdown().
    state_->flag.store(true, std::memory_order_release);
  }
  state_->cv.notify_all();
}

bool ShutdownToken::is_shutdown() const {
  // Acquire pairs with the release store in shutdown().
  return state_->flag.load(std::memory_order_acquire);
}

bool ShutdownToken::wait_for(std::chrono::nanoseconds timeout) const {
  if (timeout <= std::chrono::nanoseconds::zero()) return is_shutdown();
  // Keeps now + timeout far from the clock's range; a longer wait just
  // returns early, which callers treat like any other wake-up.
  timeout = std::min<std::chrono::nanoseconds>(timeout, std::chrono::hours(24));
  types::MutexLock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [this] { return is_shutdown(); });
}

Evaluator::Evaluator(std::vector<Tripwire> tripwires, std::shared_ptr<const types::Clock> clock,
                     std::chrono::nanoseconds period, ShutdownToken token)
    : tripwires_(std::move(tripwires)), clock_(std::move(clock)), period_(period), token_(std::move(token)) {}

Fires Evaluator::evaluate(const ObsSnapshot& snapshot, std::int64_t now_ns) const {
  Fires fires;
  for (std::size_t i = 0; i < tripwires_.size(); ++i) {
    const Tripwire& tripwire = tripwires_[i];
    std::optional<std::string> detail =
        std::visit([&](const auto& condition) { return check(condition, snapshot, now_ns); }, tripwire.condition);
    if (detail) fires.push_back(TripwireFire{tripwire.name, std::move(*detail), tripwire.verb, now_ns, i});
  }
  return fires;
}

void Evaluator::run(ObsSource& source, TripwireSink& sink) const {
  // fired[i]: tripwire i fired at its last evaluation and was requested then.
  std::vector<bool> fired(tripwires_.size(), false);
  while (!token_.is_shutdown()) {
    // Without a snapshot nothing is evaluated and the flags keep their state.
    if (std::optional<ObsSnapshot> snapshot = source.latest()) {
      const std::int64_t now_ns = clock_->stamp_now().first;
      Fires fires = evaluate(*snapshot, now_ns);
      // Fires come in declaration order, at most one per tripwire.
      TripwireFire* next = fires.begin();
      for (std::size_t i = 0; i < tripwires_.size(); ++i) {
        if (next == fires.end() || next->tripwire != i) {
          fired[i] = false;  // cleared: re-armed for the next crossing
          continue;
        }
        if (!fired[i]) {
          fired[i] = true;
          sink.request(std::move(*next));
        }
        ++next;
      }
    }
    token_.wait_for(period_);
  }
}

std::string SpawnError::message() const { return "spawn tripwire evaluator"; }

std::expected<std::thread, SpawnError> spawn_evaluator(std::vector<Tripwire> tripwires,
                                                       std::shared_ptr<const types::Clock> clock,
                                                       std::unique_ptr<ObsSource> source,
                                                       std::unique_ptr<TripwireSink> sink,
                                                       std::chrono::nanoseconds period, ShutdownToken token) {
  auto body = [evaluator = Evaluator(std::move(tripwires), std::move(clock), period, std::move(token)),
               source = std::move(source), sink = std::move(sink)] { evaluator.run(*source, *sink); };
  try {
    return ingest::spawn_named("ostrel-tripwire", std::move(body));
  } catch (const std::system_error&) {
    return std::unexpected(SpawnError{});
  }
}

}  // namespace ostrel::tripwire
